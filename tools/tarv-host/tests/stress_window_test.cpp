#include "stress_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "timeline.h"

namespace kiv::host {
namespace {

constexpr std::size_t kEdge = kTimelineEdgeEvents;

TEST(StressWindowTest, EachThreadMarksItsFirstAndLastEvents) {
  EXPECT_TRUE(isTimelineEdge(0, 1));
  EXPECT_TRUE(isTimelineEdge(2 * kEdge - 1, 2 * kEdge));  // a short run marks every event
  EXPECT_TRUE(isTimelineEdge(kEdge - 1, 3 * kEdge));
  EXPECT_FALSE(isTimelineEdge(kEdge, 3 * kEdge));
  EXPECT_FALSE(isTimelineEdge(2 * kEdge - 1, 3 * kEdge));
  EXPECT_TRUE(isTimelineEdge(2 * kEdge, 3 * kEdge));
  // Their markers' slots: all of a short run, the first and the last of a long one.
  EXPECT_EQ(timelineEdgeCount(5), 5u);
  EXPECT_EQ(timelineEdgeCount(3 * kEdge), 2 * kEdge);
  EXPECT_EQ(timelineEdgeSlot(4, 5), 4u);
  EXPECT_EQ(timelineEdgeSlot(kEdge - 1, 3 * kEdge), kEdge - 1);
  EXPECT_EQ(timelineEdgeSlot(2 * kEdge, 3 * kEdge), kEdge);
  EXPECT_EQ(timelineEdgeSlot(3 * kEdge - 1, 3 * kEdge), 2 * kEdge - 1);
}

// Events sent every 0.01 ms and handled `lagMs` after sending, given in reverse order.
std::vector<WindowEvent> events(std::size_t count, double lagMs = 0.005) {
  std::vector<WindowEvent> made;
  for (std::size_t k = count; k-- > 0;) {
    WindowEvent event;
    event.index = k;
    event.sentMs = static_cast<double>(k) * 0.01;
    event.handledByMs = event.sentMs + lagMs;
    made.push_back(event);
  }
  return made;
}

double sentAt(std::size_t index) { return static_cast<double>(index) * 0.01; }

TEST(StressWindowTest, ARunOfFewEventsKeepsThemAllInTheOrderSent) {
  const StressWindow window = selectStressWindow(events(5), 5);
  ASSERT_EQ(window.events.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(window.events[k].index, k);
  EXPECT_EQ(window.eventsLeftOut(), 0u);
  EXPECT_TRUE(window.draws(std::nullopt, 0.02));
  EXPECT_TRUE(window.draws(1.0, 0.02));
}

TEST(StressWindowTest, ALongRunKeepsTheFirstAndLastEventsByTheTimeSent) {
  const std::size_t candidates = 2 * kEdge + 10;
  // Of 100 more events sent, only the candidates carry their handling times.
  const StressWindow window = selectStressWindow(events(candidates), candidates + 100);
  ASSERT_EQ(window.events.size(), 2 * kEdge);
  EXPECT_EQ(window.events[kEdge - 1].index, kEdge - 1);
  EXPECT_EQ(window.events[kEdge].index, kEdge + 10);
  EXPECT_EQ(window.events.back().index, candidates - 1);
  EXPECT_EQ(window.eventsLeftOut(), 110u);
  ASSERT_EQ(window.gaps.size(), 1u);
  const WindowGap& gap = window.gaps[0];
  EXPECT_EQ(gap.before, kEdge - 1);
  // The stretch left out: from the last handling among the first to the first sending among
  // the last.
  EXPECT_DOUBLE_EQ(gap.fromMs, sentAt(kEdge - 1) + 0.005);
  EXPECT_DOUBLE_EQ(gap.toMs, sentAt(kEdge + 10));
  // A notification is drawn when its cause is; one without a cause outside the stretch.
  EXPECT_TRUE(window.draws(sentAt(kEdge - 1), 100));
  EXPECT_FALSE(window.draws(sentAt(kEdge), 0));
  EXPECT_TRUE(window.draws(sentAt(kEdge + 10), 0));
  EXPECT_TRUE(window.draws(std::nullopt, gap.fromMs));
  EXPECT_FALSE(window.draws(std::nullopt, (gap.fromMs + gap.toMs) / 2));
  EXPECT_TRUE(window.draws(std::nullopt, gap.toMs));
}

TEST(StressWindowTest, AWorkerFarBehindLeavesNoStretchButStillLeavesOutByCause) {
  const std::size_t candidates = 2 * kEdge + 10;
  const StressWindow window = selectStressWindow(events(candidates, 5.0), candidates);
  EXPECT_EQ(window.eventsLeftOut(), 10u);
  ASSERT_EQ(window.gaps.size(), 1u);
  EXPECT_DOUBLE_EQ(window.gaps[0].fromMs, sentAt(kEdge - 1) + 5.0);
  EXPECT_DOUBLE_EQ(window.gaps[0].toMs, window.gaps[0].fromMs);
  EXPECT_FALSE(window.draws(sentAt(kEdge + 3), window.gaps[0].fromMs + 1));
  EXPECT_TRUE(window.draws(sentAt(kEdge + 10), window.gaps[0].fromMs - 1));
}

TEST(StressWindowTest, OneThreadsEdgesAreTheWindowWhenItsMiddleWasNotMarked) {
  // One engine thread of 2 * kEdge + 7 events marks its first and last kEdge.
  std::vector<WindowEvent> marked = events(2 * kEdge + 7);
  marked.erase(
      std::remove_if(marked.begin(), marked.end(),
                     [](const WindowEvent& e) { return !isTimelineEdge(e.index, 2 * kEdge + 7); }),
      marked.end());
  const StressWindow window = selectStressWindow(marked, 2 * kEdge + 7);
  EXPECT_EQ(window.events.size(), 2 * kEdge);
  EXPECT_EQ(window.eventsLeftOut(), 7u);
  ASSERT_EQ(window.gaps.size(), 1u);
  EXPECT_DOUBLE_EQ(window.gaps[0].toMs, sentAt(kEdge + 7));
}

// A run of 3 * kEdge + 100 events sent every 0.01 ms: the window draws the first and the last
// kEdge and a stretch around the worst delay, with the stretches left out between them
// counted; one that reaches an end's events joins them.
TEST(StressWindowTest, TheStretchAroundTheWorstDelayIsDrawnBetweenTwoGapsOrJoinsAnEnd) {
  const std::size_t total = 3 * kEdge + 100;
  struct Case {
    const char* what;
    std::size_t stretchRank;
    std::size_t stretchSize;
    std::vector<std::size_t> gapEvents;
    std::vector<std::size_t> gapBefore;  // the event drawn before each gap
  };
  const Case cases[] = {
      {"in the middle", kEdge + 500, 25, {500, total - 2 * kEdge - 525}, {kEdge - 1, kEdge + 524}},
      {"right after the first events", kEdge, 25, {total - 2 * kEdge - 25}, {kEdge + 24}},
      {"across the first events' end", kEdge - 10, 25, {total - 2 * kEdge - 15}, {kEdge + 14}},
      {"right before the last events",
       total - kEdge - 25,
       25,
       {total - 2 * kEdge - 25},
       {kEdge - 1}},
      {"among the last events", total - 30, 25, {total - 2 * kEdge}, {kEdge - 1}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    std::vector<WindowEvent> all = events(total);
    std::reverse(all.begin(), all.end());  // by the time sent
    std::vector<WindowEvent> candidates(all.begin(), all.begin() + kEdge);
    candidates.insert(candidates.end(), all.end() - kEdge, all.end());
    std::vector<WindowEvent> stretch(
        all.begin() + static_cast<std::ptrdiff_t>(row.stretchRank),
        all.begin() + static_cast<std::ptrdiff_t>(row.stretchRank + row.stretchSize));
    for (WindowEvent& event : stretch) event.handledByMs.reset();  // no marker behind them
    const StressWindow window = selectStressWindow(candidates, total, stretch, row.stretchRank);
    ASSERT_EQ(window.gaps.size(), row.gapEvents.size());
    std::size_t leftOut = 0;
    for (std::size_t k = 0; k < window.gaps.size(); ++k) {
      EXPECT_EQ(window.gaps[k].events, row.gapEvents[k]) << k;
      EXPECT_EQ(window.events[window.gaps[k].before].index, row.gapBefore[k]) << k;
      leftOut += row.gapEvents[k];
    }
    EXPECT_EQ(window.events.size() + leftOut, total);
    // In the order sent, each once, an end's event with its handling.
    for (std::size_t k = 1; k < window.events.size(); ++k) {
      EXPECT_LT(window.events[k - 1].index, window.events[k].index) << k;
    }
    EXPECT_TRUE(window.events.front().handledByMs.has_value());
    EXPECT_TRUE(window.events.back().handledByMs.has_value());
    // Each stretch's events drawn; a notification left out goes to the gap its cause is in.
    for (const WindowEvent& event : stretch)
      EXPECT_TRUE(window.draws(event.sentMs, 0)) << event.index;
    for (std::size_t k = 0; k < window.gaps.size(); ++k) {
      const std::size_t inside = window.events[window.gaps[k].before].index + 1;
      EXPECT_FALSE(window.draws(sentAt(inside), 0)) << k;
      EXPECT_EQ(window.gapOf(sentAt(inside), 0), k);
    }
  }
}

// Four threads sending in turn, two of them at the same moments: the sends around one are
// taken in the window's order (time, thread, position) with their ranks among all sends.
TEST(StressWindowTest, TheSendsAroundOneAreTakenAcrossThreadsWithTheirRanks) {
  std::vector<std::vector<double>> sent(4);
  for (std::size_t k = 0; k < 100; ++k) {
    sent[0].push_back(static_cast<double>(k));
    sent[1].push_back(static_cast<double>(k));  // ties with thread 0
    sent[2].push_back(static_cast<double>(k) + 0.5);
  }
  sent[3] = {1000.0};  // the last event, once all are sent
  std::vector<const std::vector<double>*> threads;
  for (const auto& each : sent) threads.push_back(&each);
  struct Case {
    std::size_t thread;
    std::size_t position;
    std::size_t each;
    std::size_t firstRank;
    std::size_t count;
  };
  const Case cases[] = {
      {1, 50, 4, 3 * 50 + 1 - 4, 9},  // after thread 0's send at 50
      {0, 0, 4, 0, 5},                // the first send: none before it
      {2, 99, 2, 3 * 99 + 2 - 2, 4},  // before the last event
      {3, 0, 3, 300 - 3, 4},          // the last event
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::to_string(row.thread) + ":" + std::to_string(row.position));
    const std::vector<SendPlace> around = sendsAround(threads, row.thread, row.position, row.each);
    ASSERT_EQ(around.size(), row.count);
    EXPECT_EQ(around.front().rank, row.firstRank);
    bool self = false;
    for (std::size_t k = 0; k < around.size(); ++k) {
      EXPECT_EQ(around[k].rank, row.firstRank + k);
      self = self || (around[k].thread == row.thread && around[k].position == row.position);
      if (k == 0) continue;
      const double before = sent[around[k - 1].thread][around[k - 1].position];
      const double at = sent[around[k].thread][around[k].position];
      EXPECT_TRUE(before < at || (before == at && around[k - 1].thread < around[k].thread)) << k;
    }
    EXPECT_TRUE(self);
  }
}

}  // namespace
}  // namespace kiv::host
