#include "stress_profile.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace kiv::host {
namespace {

TEST(StressProfileTest, APercentileIsTheNearestRank) {
  const std::vector<double> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    std::vector<double> sorted;
    double share;
    double value;
  };
  const Case cases[] = {
      {ten, 0.5, 5}, {ten, 0.9, 9}, {ten, 0.99, 10}, {ten, 1.0, 10},
      {ten, 0.0, 1}, {{7}, 0.5, 7}, {{}, 0.5, 0},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(percentile(row.sorted, row.share), row.value)
        << row.share << " of " << row.sorted.size();
  }
}

FlagCall call(double atMs, bool value) { return {atMs, value, true, {}}; }

// Two engine threads from 1 to 4 ms; the observers heard on at 1.5, off at 2.5 and on at 3.9,
// nothing between 2.5 and 3.9 while an event sent at 3.0 waited.
struct ProfiledRun {
  std::vector<ProfileThread> threads = {{"engine-1", {1.0, 3.0}, 3.95},
                                        {"engine-2", {2.0, 4.0}, std::nullopt}};
  std::vector<FlagCall> changes = {call(1.5, true), call(2.5, false), call(3.9, true)};
  SendLog sends;
  ProfiledRun() {
    sends.add(1.0, true);
    sends.add(2.0, false);
    sends.add(3.0, true);
    sends.add(4.0, false);
  }
};

TEST(StressProfileTest, EverySendFallsInItsThreadsBinAndEveryChangeInTheBinOfItsCall) {
  ProfiledRun run;
  const std::vector<ProfileObserver> observers = {
      {"observer-1", [&run] { return run.changes; }, 0},
      {"observer-2",
       [] {
         return std::vector<FlagCall>{call(1.6, true), call(2.7, false)};
       },
       0}};
  const StressProfile profile =
      profileStress(1.0, 4.0, run.threads, run.changes, 0, observers, run.sends);

  ASSERT_EQ(profile.bins.size(), kStressProfileBins);
  EXPECT_DOUBLE_EQ(profile.bins.front().fromMs, 1.0);
  EXPECT_DOUBLE_EQ(profile.bins.back().toMs, 4.0);
  for (std::size_t k = 1; k < profile.bins.size(); ++k) {
    EXPECT_DOUBLE_EQ(profile.bins[k].fromMs, profile.bins[k - 1].toMs) << k;
  }
  ASSERT_EQ(profile.threads.size(), 2u);
  struct Sent {
    std::size_t thread;
    std::size_t bin;  // where each send lies: 0.03 ms a bin
  };
  // The first moment in the first bin, the last (4.0, the run's end) in the last.
  for (const Sent& sent : {Sent{0, 0}, Sent{0, 66}, Sent{1, 33}, Sent{1, 99}}) {
    EXPECT_EQ(profile.threads[sent.thread].sentPerBin[sent.bin], 1u)
        << sent.thread << " " << sent.bin;
  }
  for (const StressProfile::Thread& thread : profile.threads) {
    EXPECT_EQ(std::accumulate(thread.sentPerBin.begin(), thread.sentPerBin.end(), std::size_t{0}),
              2u);
    EXPECT_EQ(thread.events, 2u);
  }
  EXPECT_EQ(profile.threads[0].handledByMs, 3.95);
  EXPECT_EQ(profile.threads[1].lastSentMs, 4.0);

  // Each change in its bin with its delay since its cause.
  std::size_t heard = 0;
  for (const ProfileBin& bin : profile.bins) heard += bin.heard;
  EXPECT_EQ(heard, 3u);
  EXPECT_EQ(profile.bins[16].heard, 1u);  // 1.5 ms
  ASSERT_EQ(profile.bins[16].delays.size(), 1u);
  EXPECT_NEAR(profile.bins[16].delays[0], 0.5, 1e-9);
  ASSERT_EQ(profile.bins[96].delays.size(), 1u);  // 3.9 ms, caused by the send at 3.0
  EXPECT_NEAR(profile.bins[96].delays[0], 0.9, 1e-9);

  ASSERT_EQ(profile.observers.size(), 2u);
  EXPECT_EQ(profile.observers[0].heard, 3u);
  ASSERT_EQ(profile.observers[0].delays.size(), 3u);
  EXPECT_NEAR(profile.observers[0].delays.back(), 0.9, 1e-9);
  EXPECT_EQ(profile.observers[1].heard, 2u);
  ASSERT_EQ(profile.observers[1].delays.size(), 2u);
  EXPECT_NEAR(profile.observers[1].delays[0], 0.6, 1e-9);
  EXPECT_NEAR(profile.observers[1].delays[1], 0.7, 1e-9);

  // The stall: from the send at 3.0 that waited to the change heard at 3.9.
  ASSERT_TRUE(profile.stall);
  EXPECT_DOUBLE_EQ(profile.stall->fromMs, 3.0);
  EXPECT_DOUBLE_EQ(profile.stall->toMs, 3.9);
  EXPECT_EQ(profile.stall->eventsSent, 1u);
}

// The worst delay is 0.9 ms, on at 3.9 ms since the send at 3.0 ms, engine-1's second; with the
// threads' sends as events 0, 2, ... and 1, 3, ..., that is event 2. A send at the same moment
// that sets the other value is no cause.
TEST(StressProfileTest, TheWorstDelayIsTracedToTheEventThatCausedIt) {
  ProfiledRun run;
  run.threads[0].indexStep = 2;
  run.threads[1].firstIndex = 1;
  run.threads[1].indexStep = 2;
  run.threads[1].sentMs = {2.0, 3.0};  // event 3 at 3.0 sets off
  for (ProfileThread& thread : run.threads) {
    thread.sets = [](std::size_t index) { return index % 2 == 0; };  // even events set on
  }
  std::swap(run.threads[0], run.threads[1]);  // engine-2's tie comes first in the threads' order
  const StressProfile profile = profileStress(1.0, 4.0, run.threads, run.changes, 0, {}, run.sends);
  ASSERT_TRUE(profile.worst.has_value());
  EXPECT_EQ(profile.worst->change, 2u);
  EXPECT_DOUBLE_EQ(profile.worst->sentMs, 3.0);
  EXPECT_DOUBLE_EQ(profile.worst->heardMs, 3.9);
  EXPECT_EQ(profile.worst->thread, 1u);
  EXPECT_EQ(profile.worst->position, 1u);
  EXPECT_EQ(profile.worst->index, 2u);
  // Without changes, or without causes, there is none.
  EXPECT_FALSE(profileStress(1.0, 4.0, run.threads, {}, 0, {}, run.sends).worst.has_value());
  EXPECT_FALSE(
      profileStress(1.0, 4.0, run.threads, run.changes, 0, {}, SendLog()).worst.has_value());
}

TEST(StressProfileTest, ARunWithoutSendsOrTimeHasNoStallAndOneMomentInItsFirstBin) {
  const std::vector<ProfileThread> threads = {{"engine", {2.0}, 2.0}};
  SendLog sends;
  sends.add(2.0, true);
  const StressProfile idle = profileStress(2.0, 2.0, threads, {}, 0, {}, sends);
  ASSERT_EQ(idle.bins.size(), kStressProfileBins);
  EXPECT_GT(idle.bins.back().toMs, idle.bins.front().fromMs);
  EXPECT_EQ(idle.threads[0].sentPerBin[0], 1u);
  // The one send waited until the run's end and nobody heard anything.
  ASSERT_TRUE(idle.stall);
  EXPECT_EQ(idle.stall->eventsSent, 1u);
  const StressProfile none = profileStress(2.0, 3.0, {{"engine-1", {}, std::nullopt}},
                                           {call(2.5, true)}, 0, {}, SendLog());
  EXPECT_FALSE(none.stall);
  EXPECT_EQ(none.threads[0].events, 0u);
}

}  // namespace
}  // namespace kiv::host
