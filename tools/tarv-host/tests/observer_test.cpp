#include "observer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::host {
namespace {

using ::testing::ElementsAre;

// A log from (time, value, prepare confirmed) rows.
std::vector<FlagCall> log(std::initializer_list<std::tuple<double, bool, bool>> rows) {
  std::vector<FlagCall> heard;
  for (const auto& [at, value, confirmed] : rows) heard.push_back({at, value, confirmed, {}});
  return heard;
}

TEST(ObserverTest, ThePreparePassIsTheLastCallBeforeTheConfirmation) {
  EXPECT_EQ(preparePassIndex({}), std::nullopt);
  EXPECT_EQ(preparePassIndex(log({{1, false, false}})), 0u);
  EXPECT_EQ(preparePassIndex(log({{1, false, false}, {2, true, true}})), 0u);
  // Changes heard before the prepare step come first.
  EXPECT_EQ(preparePassIndex(
                log({{1, true, false}, {2, false, false}, {3, false, false}, {4, true, true}})),
            2u);
  // Subscribed after the prepare step: no pass.
  EXPECT_EQ(preparePassIndex(log({{5, true, true}, {6, false, true}})), std::nullopt);
}

TEST(ObserverTest, TheObserverRecordsAndStopsAskingOnceConfirmed) {
  double clock = 10;
  int asked = 0;
  bool confirmed = false;
  std::vector<bool> live;
  HostObserver observer("panel", {[&] { return clock; },
                                  [&] {
                                    ++asked;
                                    return confirmed;
                                  },
                                  [&](const HostObserver& who, const FlagCall& heard) {
                                    EXPECT_EQ(who.name(), "panel");
                                    live.push_back(heard.value);
                                  }});
  observer.onMaintenanceFlag(false);
  confirmed = true;
  clock = 11;
  observer.onMaintenanceFlag(true);
  confirmed = false;  // cannot happen; shows the answer is kept
  observer.onMaintenanceFlag(false);

  const std::vector<FlagCall> heard = observer.heard();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_FALSE(heard[0].prepareConfirmed);
  EXPECT_TRUE(heard[1].prepareConfirmed);
  EXPECT_TRUE(heard[2].prepareConfirmed);
  EXPECT_EQ(heard[1].atMs, 11);
  EXPECT_EQ(heard[0].thread, std::this_thread::get_id());
  EXPECT_EQ(asked, 2);
  EXPECT_THAT(live, ElementsAre(false, true, false));
  EXPECT_EQ(observer.count(), 3u);
}

TEST(ObserverTest, TheLatestSendOfTheHeardValueBeforeTheCallIsTheCause) {
  SendLog sends;
  sends.add(1, true);
  sends.add(2, false);
  sends.addAll({{3, true}, {2.5, true}, {4, false}});  // two threads' sends, interleaved
  EXPECT_EQ(sends.latestBefore(true, 0.5), std::nullopt);
  EXPECT_EQ(sends.latestBefore(true, 2.7), 2.5);
  EXPECT_EQ(sends.latestBefore(true, 3), 3);  // a send at the very moment counts
  EXPECT_EQ(sends.latestBefore(false, 3.9), 2);
  EXPECT_EQ(sends.latestBefore(false, 100), 4);
}

TEST(ObserverTest, DelaysLeaveThePreparePassOut) {
  SendLog sends;
  sends.add(10, true);
  sends.add(20, false);
  // The prepare pass at 5 (nothing sent before it either), on at 10.5, off at 21.
  const ObserverLog first{"first", log({{5, false, false}, {10.5, true, true}, {21, false, true}}),
                          1};
  const ObserverLog second{"second", log({{10.25, true, true}, {23, false, true}}), 6};
  const DelaySummary delays = eventToObserverDelays(sends, {first, second});
  // Call by call: none for the pass, then the send of each one's cause.
  EXPECT_THAT(callCauses(sends, first), ElementsAre(std::nullopt, 10.0, 20.0));
  EXPECT_THAT(callCauses(sends, second), ElementsAre(10.0, 20.0));
  EXPECT_EQ(delays.samples, 4u);
  EXPECT_DOUBLE_EQ(delays.medianMs, 0.75);  // of 0.25, 0.5, 1 and 3
  EXPECT_DOUBLE_EQ(delays.worstMs, 3);
}

TEST(ObserverTest, UnderLoadEachChangeIsTracedToTheEventAfterThePreviousCause) {
  // Five events sent quickly, handled slowly: the worker's queue holds them for a while.
  SendLog sends;
  sends.addAll({{1, true}, {1.5, false}, {2, true}, {2.5, false}, {3, true}});
  const ObserverLog queued{
      "queued",
      log({{4, true, true}, {5, false, true}, {6, true, true}, {7, false, true}, {8, true, true}}),
      0};
  const DelaySummary delays = eventToObserverDelays(sends, {queued});
  EXPECT_EQ(delays.samples, 5u);
  EXPECT_DOUBLE_EQ(delays.medianMs, 4);  // of 3, 3.5, 4, 4.5 and 5, not the latest sends' 1..5
  EXPECT_DOUBLE_EQ(delays.worstMs, 5);
}

TEST(ObserverTest, AChangeOfAnEventSentBeforeTheSubscriptionFallsBackToTheLatestSend) {
  SendLog sends;
  sends.add(9, true);
  const ObserverLog late{"late", log({{11, true, true}}), 10};
  const DelaySummary delays = eventToObserverDelays(sends, {late});
  EXPECT_EQ(delays.samples, 1u);
  EXPECT_DOUBLE_EQ(delays.worstMs, 2);
  EXPECT_EQ(sends.earliestAfter(true, 10, 11), std::nullopt);
  EXPECT_EQ(sends.earliestAfter(true, 8, 11), 9);
  EXPECT_EQ(sends.earliestAfter(true, 8, 8.5), std::nullopt);  // not sent before the call
}

TEST(ObserverTest, MedianOfOddAndEvenCounts) {
  std::vector<double> odd{3, 1, 2};
  EXPECT_DOUBLE_EQ(summarizeDelays(odd).medianMs, 2);
  std::vector<double> even{4, 1, 3, 2};
  const DelaySummary summary = summarizeDelays(even);
  EXPECT_DOUBLE_EQ(summary.medianMs, 2.5);
  EXPECT_DOUBLE_EQ(summary.worstMs, 4);
  std::vector<double> none;
  EXPECT_EQ(summarizeDelays(none).samples, 0u);
}

}  // namespace
}  // namespace kiv::host
