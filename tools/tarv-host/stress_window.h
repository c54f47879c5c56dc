// What a stress run keeps of itself for its timeline: the first and the last
// kTimelineEdgeEvents events by the time they were sent, with the notifications made around
// them, written as JSON-only records at the end of the run (the same records a scenario
// writes as it goes), and how much was left out between them.
//
// While it fires, each engine thread has a marker task posted to the worker behind each of its
// own first and last kTimelineEdgeEvents events: the overall first events are among the first
// of their threads, and so for the last, so that every event drawn has its handling time
// without a marker for every event. Pure functions but writeStressWindow (the host's main
// thread).
#pragma once

#include <cstddef>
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

struct StressWindow {
  std::vector<WindowEvent> events;  // in the order sent
  std::size_t eventsLeftOut = 0;
  // The stretch between the first and the last events drawn (when some were left out): from
  // the last handling of the first ones to the first sending of the last ones (or the former,
  // when the worker was that far behind).
  double fromMs = 0;
  double toMs = 0;

  // Whether a notification made at `atMs` is drawn: one whose cause, sent at `causeMs`, is
  // drawn; one without a cause (the prepare step's pass) unless it lies in the stretch.
  bool draws(std::optional<double> causeMs, double atMs) const;

 private:
  friend StressWindow selectStressWindow(std::vector<WindowEvent> candidates, std::size_t total);
  std::vector<double> sent_;  // when the events drawn were sent, sorted
};

// The window of a run of `total` events from `candidates` (the edge events of every thread,
// in any order).
StressWindow selectStressWindow(std::vector<WindowEvent> candidates, std::size_t total);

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
  std::vector<std::pair<std::size_t, FlagCall>> calls;  // EdgeCalls::kept()
  std::size_t totalCalls = 0;
  std::optional<std::size_t> passAt;  // which of all its calls was the prepare step's pass
};

// Writes the window's records: each observer's subscription, each event drawn and its
// handling by `worker`, each notification of an event drawn (and the prepare step's pass)
// with its delay, and what was left out. `changes` holds one call per change, as the first
// observer to hear it made it (StressChecker::changes), with the first subscription at
// `firstSubscribedAtMs`: a notification belongs to the change of the same pass, whose cause
// the host traces as for the delays.
void writeStressWindow(Output& output, const StressWindow& window,
                       const std::vector<WindowObserver>& observers,
                       const std::vector<FlagCall>& changes, double firstSubscribedAtMs,
                       const SendLog& sends, ThreadNames& threads, const std::string& worker);

}  // namespace kiv::host
