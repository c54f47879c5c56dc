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
  EXPECT_EQ(window.eventsLeftOut, 0u);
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
  EXPECT_EQ(window.eventsLeftOut, 110u);
  // The stretch left out: from the last handling among the first to the first sending among
  // the last.
  EXPECT_DOUBLE_EQ(window.fromMs, sentAt(kEdge - 1) + 0.005);
  EXPECT_DOUBLE_EQ(window.toMs, sentAt(kEdge + 10));
  // A notification is drawn when its cause is; one without a cause outside the stretch.
  EXPECT_TRUE(window.draws(sentAt(kEdge - 1), 100));
  EXPECT_FALSE(window.draws(sentAt(kEdge), 0));
  EXPECT_TRUE(window.draws(sentAt(kEdge + 10), 0));
  EXPECT_TRUE(window.draws(std::nullopt, window.fromMs));
  EXPECT_FALSE(window.draws(std::nullopt, (window.fromMs + window.toMs) / 2));
  EXPECT_TRUE(window.draws(std::nullopt, window.toMs));
}

TEST(StressWindowTest, AWorkerFarBehindLeavesNoStretchButStillLeavesOutByCause) {
  const std::size_t candidates = 2 * kEdge + 10;
  const StressWindow window = selectStressWindow(events(candidates, 5.0), candidates);
  EXPECT_EQ(window.eventsLeftOut, 10u);
  EXPECT_DOUBLE_EQ(window.fromMs, sentAt(kEdge - 1) + 5.0);
  EXPECT_DOUBLE_EQ(window.toMs, window.fromMs);
  EXPECT_FALSE(window.draws(sentAt(kEdge + 3), window.fromMs + 1));
  EXPECT_TRUE(window.draws(sentAt(kEdge + 10), window.fromMs - 1));
}

TEST(StressWindowTest, OneThreadsEdgesAreTheWindowWhenItsMiddleWasNotMarked) {
  // One engine thread of 2 * kEdge + 7 events marks its first and last kEdge.
  std::vector<WindowEvent> marked = events(2 * kEdge + 7);
  marked.erase(std::remove_if(marked.begin(), marked.end(),
                              [](const WindowEvent& e) { return !isTimelineEdge(e.index, 2 * kEdge + 7); }),
               marked.end());
  const StressWindow window = selectStressWindow(marked, 2 * kEdge + 7);
  EXPECT_EQ(window.events.size(), 2 * kEdge);
  EXPECT_EQ(window.eventsLeftOut, 7u);
  EXPECT_DOUBLE_EQ(window.toMs, sentAt(kEdge + 7));
}

}  // namespace
}  // namespace kiv::host
