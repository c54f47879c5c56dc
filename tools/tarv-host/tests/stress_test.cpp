/*
 * Checks that stressEvent repeats its result for the same arguments and mixes three kinds of
 * event, and that progressLine words three stages of a run differently.
 */
#include "stress.h"

#include <gtest/gtest.h>

#include <map>

namespace kiv::host {
namespace {

TEST(StressTest, TheEventMixIsTheSameForEverySeedAndHasAllThreeKinds) {
  std::map<kiv::tuifi::EventKind, int> kinds;
  for (std::size_t i = 0; i < 3000; ++i) {
    const kiv::tuifi::Event event = stressEvent(7, i);
    const kiv::tuifi::Event again = stressEvent(7, i);
    EXPECT_EQ(event.kind, again.kind);
    EXPECT_EQ(event.value, again.value);
    ++kinds[event.kind];
  }
  // A kind that never came up has no entry, so the loop below could not notice it; this count
  // does.
  ASSERT_EQ(kinds.size(), 3u);
  for (const auto& [kind, count] : kinds) {
    EXPECT_GT(count, 800) << kiv::tuifi::eventName(kind);  // about a third each
  }
}

TEST(StressTest, TheProgressLineSaysHowFarTheRunIs) {
  struct Case {
    std::size_t sent;
    bool caughtUp;
    const char* line;
  };
  // The total and the changes heard stay fixed, so only the sent count and caughtUp vary; the last
  // two rows differ in caughtUp alone.
  const Case cases[] = {
      {250000, false, "tarv-host: 250000 of 1000000 events sent, 83000 changes heard"},
      {1000000, false,
       "tarv-host: all 1000000 events sent, the module's worker still at them, 83000 changes "
       "heard"},
      {1000000, true,
       "tarv-host: all 1000000 events sent and handled by the module's worker, 83000 changes "
       "heard"},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(progressLine(row.sent, 1000000, 83000, row.caughtUp), row.line);
  }
}

}  // namespace
}  // namespace kiv::host
