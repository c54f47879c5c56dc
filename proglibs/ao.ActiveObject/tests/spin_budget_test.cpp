// The worker's spin budget: long while posts come at short gaps, short while they come at long
// ones, and quick to follow a change of pace either way.
#include "spin_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace kiv::testing {
namespace {

using kiv::iface::ao::SpinBudget;
using std::chrono::microseconds;

TEST(SpinBudgetTest, ANewWorkerSpinsBriefly) {
  // No gap is observed here, so this pins the value a budget has before its first observe().
  const SpinBudget budget;
  EXPECT_EQ(budget.budget(), SpinBudget::kShortSpin);
}

// Each case replays a list of gaps into a budget of its own and checks only where it ends up, so a
// case about a change of pace has to spell out the whole run leading to it.
TEST(SpinBudgetTest, TheBudgetFollowsTheGapsSeen) {
  struct Case {
    const char* what;
    std::vector<SpinBudget::Duration> gaps;  // in the order seen
    // Setting least equal to most demands an exact value; a range leaves room for an average that
    // has not fully settled.
    SpinBudget::Duration least;              // the budget after the last gap, at least
    SpinBudget::Duration most;               // and at most
  };
  using Gaps = std::vector<SpinBudget::Duration>;
  // `count` gaps of `gap` after `before`.
  const auto then = [](Gaps before, int count, SpinBudget::Duration gap) {
    // The count must not be negative, as the cast would turn it into a huge size. Since `before`
    // is a copy, `busy` can start several cases unchanged.
    before.insert(before.end(), static_cast<std::size_t>(count), gap);
    return before;
  };
  const auto us = [](int count) { return SpinBudget::Duration(microseconds(count)); };
  const Gaps busy = then({}, 30, us(10));
  // Nested calls read from the inside out: then(then(busy, 1, us(1000)), 5, us(10)) is 30 gaps of
  // 10 us, one of 1000 us and five of 10 us, with the check after the 36th.
  const Case cases[] = {
      {"10 us gaps (100k posts/s): twice the gap", busy, us(19), us(21)},
      {"20 us gaps: twice the gap", then({}, 30, us(20)), us(39), us(41)},
      {"back-to-back posts: the busy minimum", then({}, 30, us(0)), SpinBudget::kBusySpin,
       SpinBudget::kBusySpin},
      {"100 us gaps (10k posts/s): parks almost at once", then({}, 30, us(100)),
       SpinBudget::kShortSpin, SpinBudget::kShortSpin},
      {"1 ms gaps (1k posts/s)", then({}, 30, us(1000)), SpinBudget::kShortSpin,
       SpinBudget::kShortSpin},
      {"30 us gaps, above the limit", then({}, 30, us(30)), SpinBudget::kShortSpin,
       SpinBudget::kShortSpin},
      {"24 us gaps, below it: the longest spin", then({}, 30, us(24)), us(47),
       SpinBudget::kLongestSpin},
      {"a long gap in a busy run: parks after it", then(busy, 1, us(1000)), SpinBudget::kShortSpin,
       SpinBudget::kShortSpin},
      {"busy again five short gaps later", then(then(busy, 1, us(1000)), 5, us(10)),
       SpinBudget::kBusySpin, SpinBudget::kLongestSpin},
      {"an hour idle is forgotten as fast as 200 us",
       then(then(busy, 1, std::chrono::hours(1)), 5, us(10)), SpinBudget::kBusySpin,
       SpinBudget::kLongestSpin},
      {"a new worker turns busy within ten short gaps", then({}, 10, us(10)), SpinBudget::kBusySpin,
       SpinBudget::kLongestSpin},
      {"and idle again within three long ones", then(busy, 3, us(100)), SpinBudget::kShortSpin,
       SpinBudget::kShortSpin},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.what);
    // Made anew for each case, so that no average carries over from the one before.
    SpinBudget budget;
    for (const SpinBudget::Duration gap : entry.gaps) budget.observe(gap);
    // A failed bound does not end the test: the other bound and the remaining cases are still
    // checked.
    EXPECT_GE(budget.budget(), entry.least)
        << "average gap " << budget.averageGap().count() << " ns";
    EXPECT_LE(budget.budget(), entry.most)
        << "average gap " << budget.averageGap().count() << " ns";
  }
}

}  // namespace
}  // namespace kiv::testing
