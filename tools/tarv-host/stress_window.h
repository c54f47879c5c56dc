// What a stress run keeps of itself for its timeline: the first and the last
// kTimelineEdgeEvents events by the time they were sent and, for a run that got to its
// profile, the kWorstStretchEvents sent before and after the event with the worst delay, with
// the notifications made around them, written as JSON-only records at the end of the run (the
// same records a scenario writes as it goes), and how much was left out between them.
//
// While it fires, each engine thread has a marker task posted to the worker behind each of its
// own first and last kTimelineEdgeEvents events: the overall first events are among the first
// of their threads, and so for the last, so that every event drawn has its handling time
// without a marker for every event. Pure functions but writeStressWindow (the host's main
// thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_simulator.h"
#include "observer.h"
#include "output.h"
#include "thread_names.h"
#include "timeline.h"

namespace kiv::host {

// Whether the send at `position` (from 0) of the `count` sends of one engine thread gets a
// marker: one of its first or last kTimelineEdgeEvents.
bool isTimelineEdge(std::size_t position, std::size_t count);
// How many of a thread's `count` sends get a marker, and where the marker of the one at
// `position` (an edge) keeps its time among them.
std::size_t timelineEdgeCount(std::size_t count);
std::size_t timelineEdgeSlot(std::size_t position, std::size_t count);

struct WindowEvent {
  std::size_t index = 0;  // in the run's mix
  kiv::tuifi::Event event;
  std::string thread;
  double sentMs = 0;
  std::optional<double> handledByMs;  // none when the run ended before its marker ran
};

// A stretch of events between two drawn that the window leaves out: from the last handling of
// the events drawn before it to the first sending of those after it (or the former, when the
// worker was that far behind).
struct WindowGap {
  std::size_t events = 0;
  double fromMs = 0;
  double toMs = 0;
  std::size_t before = 0;  // the event drawn just before it (a position in StressWindow::events)
};

struct StressWindow {
  std::vector<WindowEvent> events;  // in the order sent
  std::vector<WindowGap> gaps;      // in the order of the run

  std::size_t eventsLeftOut() const;
  // Whether a notification made at `atMs` is drawn: one whose cause, sent at `causeMs`, is
  // drawn; one without a cause (the prepare step's pass) unless it lies in a stretch left out.
  bool draws(std::optional<double> causeMs, double atMs) const;
  // Which gap a notification that is not drawn belongs to: the one its cause lies in, or, for
  // one without a cause, the one its time lies in (or the last).
  std::size_t gapOf(std::optional<double> causeMs, double atMs) const;

 private:
  friend StressWindow selectStressWindow(std::vector<WindowEvent> candidates, std::size_t total,
                                         std::vector<WindowEvent> stretch, std::size_t stretchRank);
  std::vector<double> sent_;  // when the events drawn were sent, sorted
};

// The window of a run of `total` events from `candidates` (the edge events of every thread,
// in any order) and `stretch`, the events around the worst delay in the order sent, the first
// of them the `stretchRank`th event sent (from 0). An event in both is drawn once, with what
// the candidate tells of it.
StressWindow selectStressWindow(std::vector<WindowEvent> candidates, std::size_t total,
                                std::vector<WindowEvent> stretch = {}, std::size_t stretchRank = 0);

// One send of a run of several engine threads: its thread, its place among that thread's
// sends, and its rank among all the run's sends.
struct SendPlace {
  std::size_t thread = 0;
  std::size_t position = 0;
  std::size_t rank = 0;
};

// The sends around send `position` of `thread`, `each` before it and `each` after it (fewer at
// the ends), itself among them, in the order sent: by time, then by thread, then by position,
// which is how the window orders its events. `sentByThread` holds each thread's send times in
// time order.
std::vector<SendPlace> sendsAround(const std::vector<const std::vector<double>*>& sentByThread,
                                   std::size_t thread, std::size_t position, std::size_t each);

// An observer's first and last calls, for the window: a stress run keeps no more of them, so
// that its memory does not grow with the calls. add() is called by the module's worker alone;
// kept() once the worker has run a marker posted after the last call.
class EdgeCalls {
 public:
  // Keeps up to this many calls at each end: enough for the notifications of the events drawn
  // (at most one call per event and observer, and the prepare step's pass), with room for
  // events handled in another order than sent.
  static constexpr std::size_t kKept = 2 * kTimelineEdgeEvents + 2;

  void add(const FlagCall& call);
  // The calls kept, first to last, each with its position among all the observer's calls.
  std::vector<std::pair<std::size_t, FlagCall>> kept() const;
  std::size_t total() const { return total_; }

 private:
  std::vector<FlagCall> first_;
  std::vector<FlagCall> last_;  // a ring of the calls after the first kKept
  std::size_t total_ = 0;
};

// What the window needs of one observer.
struct WindowObserver {
  std::string name;
  std::string thread;  // the thread it subscribed from
  double subscribedAtMs = 0;
  // The calls kept (EdgeCalls::kept(), and those of the changes around the worst delay), each
  // with its position among all the observer's calls, by position.
  std::vector<std::pair<std::size_t, FlagCall>> calls;
  std::optional<std::size_t> passAt;  // which of all its calls was the prepare step's pass
  // For each of all its calls, the change it belongs to (StressChecker::heard).
  std::vector<std::uint32_t> changeOf;
};

// Writes the window's records: each observer's subscription, each event drawn and its
// handling by `worker`, each notification of an event drawn (and the prepare step's pass)
// with its delay, and what was left out. `changes` holds one call per change, as the first
// observer to hear it made it (StressChecker::changes), with the first subscription at
// `firstSubscribedAtMs`: a notification belongs to its change, whose cause the host traces as
// for the delays. A stretch left out begins after the last notification drawn of an event
// before it.
void writeStressWindow(Output& output, StressWindow window,
                       const std::vector<WindowObserver>& observers,
                       const std::vector<FlagCall>& changes, double firstSubscribedAtMs,
                       const SendLog& sends, ThreadNames& threads, const std::string& worker);

}  // namespace kiv::host
