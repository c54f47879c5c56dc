// The picture of a run: which thread did what when, as one self-contained web page holding an
// SVG sequence chart (no script, no network, no external font or style).
//
// A stress run's page leads with what its reader asks first: a summary (events per engine
// thread and when the worker had handled each thread's last, delay percentiles per observer,
// the longest stretch in which no observer heard anything) and an overview of the whole run on
// a time axis compressed to its length: per bin of time, the events each engine thread sent
// and the changes the observers heard, and the band of delays (least, median, most) to the
// first observer that heard each change. Below it the sequence chart draws only the first and
// the last kStressDetailEvents events and the kWorstStretchEvents sent before and after the
// event with the worst delay, which a line across the chart marks.
//
// The chart has one lane per thread, under the host's names for them: the framework thread
// that calls the steps, each engine thread, the module's worker, and each subscriber thread
// (where that observer's notifications arrive). Time runs down, in milliseconds; each moment
// gets a row, so that a busy stretch grows the chart instead of blurring it, and long quiet
// stretches are shortened (the time axis says where). Drawn as arrows: each step the module
// does itself, to the worker at its call and back at its confirmation; each engine event,
// from its engine thread at its sending to the worker where the worker began handling it (its
// first notification; without one, the time a marker task posted behind it ran, an upper
// bound, which the tooltip gives too); each notification, from the worker to its
// observer at its call, coloured by its value. Every mark has a tooltip with its exact time,
// its scenario line and the delay since its cause.
// A failed run says why in the page's header; a reason with a time (an error) is a mark
// across the chart at that time.
//
// The facts come from a run's records (run_records.h), read the same way for the run the host
// is doing and for a run saved with --json. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run_records.h"

namespace kiv::host {

// A long run draws this many events from its beginning and as many from its end; what lies
// between is left out, and the page says how much.
inline constexpr std::size_t kTimelineEdgeEvents = 2000;
// A stress run's sequence chart draws this many events from each end of its window.
inline constexpr std::size_t kStressDetailEvents = 24;
// ...and this many sent before and as many after the event with the worst delay.
inline constexpr std::size_t kWorstStretchEvents = 12;

struct TimelineStep {
  std::string name;
  double calledMs = 0;
  double endedMs = 0;  // when the host saw the confirmation, or gave up waiting for it
  bool confirmed = false;
  std::string confirmedOn;  // the thread that confirmed it
  std::string where;        // its place in the run, for example "line 4: prepare"
  bool posted = false;      // confirmed by another thread than the framework's
};

struct TimelineEvent {
  std::size_t index = 0;            // which event of the run, from 0
  std::optional<std::size_t> line;  // its scenario line
  std::string operation;            // the notify operation, for example "notifyConnectionMode"
  std::string label;                // as a scenario writes it, for example "mode Online"
  std::optional<bool> sets;         // the flag value it sets; empty for the start-up events
  std::string thread;               // the engine thread that delivered it
  double sentMs = 0;
  std::optional<double> handledByMs;  // the worker had handled it by then
  std::string handledOn;              // the worker's thread
  // Where the worker began handling it: the first notification it caused (a position in
  // Timeline::notifications).
  std::optional<std::size_t> firstEffect;
};

struct TimelineNotification {
  std::string observer;
  bool value = false;
  bool preparePass = false;
  std::string thread;  // the worker's thread, which made the call
  double atMs = 0;
  std::optional<double> delayMs;     // since the event taken as its cause
  std::optional<std::size_t> cause;  // that event's position in Timeline::events
};

struct TimelineSubscription {
  std::string observer;
  std::string thread;
  std::optional<std::size_t> line;
  double atMs = 0;  // when the worker had listed it (in a stress run: when it subscribed)
};

// A scenario line that is no event: a pause (from atMs to untilMs) or the prepare line.
struct TimelineScenarioLine {
  std::size_t line = 0;
  std::string text;
  double atMs = 0;
  double untilMs = 0;
};

// A stretch of the run whose events and notifications are not drawn.
struct TimelineGap {
  std::size_t events = 0;
  std::size_t notifications = 0;
  double fromMs = 0;
  double toMs = 0;
  std::optional<std::size_t> afterEvent;  // the index of the event drawn before it, if told
};

struct TimelineLane {
  enum class Role { Framework, Engine, Worker, Subscriber };
  Role role = Role::Framework;
  std::string thread;
  std::string observer;  // Subscriber: whose notifications arrive here
};

// One engine thread of a stress run, from the run's profile.
struct TimelineEngineThread {
  std::string thread;
  std::size_t events = 0;  // sent
  double firstSentMs = 0;
  double lastSentMs = 0;
  std::optional<double> handledByMs;      // the worker had handled its last event by then
  std::vector<std::uint64_t> sentPerBin;  // as many as TimelineStress::bins
};

// A stretch of a stress run's overview.
struct TimelineBin {
  double fromMs = 0;
  double toMs = 0;
  std::size_t heard = 0;  // changes the first observer to hear them heard in it
  // The delays of those changes since their causes were sent.
  std::optional<double> minMs;
  std::optional<double> medianMs;
  std::optional<double> maxMs;
};

struct TimelineObserverDelays {
  std::string observer;
  std::size_t heard = 0;    // calls
  std::size_t samples = 0;  // calls with a delay (the changes caused by an event)
  double p50Ms = 0;
  double p90Ms = 0;
  double p99Ms = 0;
  double maxMs = 0;
};

// The longest stretch of a stress run in which events came and no observer heard anything:
// from the sending of the first of them to the next call.
struct TimelineStall {
  double fromMs = 0;
  double toMs = 0;
  std::size_t eventsSent = 0;  // meanwhile
};

// The change of a stress run heard with the worst delay to the first observer to hear it, and
// the event taken as its cause.
struct TimelineWorst {
  std::size_t index = 0;  // the event's
  std::string thread;
  double sentMs = 0;
  double heardMs = 0;
  double delayMs = 0;
};

struct TimelineStress {
  std::size_t events = 0;   // as asked for (the host sends one more at the end)
  std::size_t threads = 0;  // engine threads
  std::size_t observers = 0;
  bool profiled = false;                      // the run wrote its profile (it got to its end)
  std::vector<TimelineEngineThread> engines;  // engine-1 ... engine-N, then the last event's
  std::vector<TimelineBin> bins;
  std::vector<TimelineObserverDelays> observerDelays;
  std::optional<TimelineStall> stall;
  std::optional<TimelineWorst> worst;
  bool worstDrawn = false;  // the chart draws the stretch around it
};

// Why a run failed: an error, a failed check, a signal; with its time where it has one.
struct TimelineProblem {
  std::string text;
  std::optional<double> atMs;
};

struct Timeline {
  std::string run;                  // what was run, for example "scenario <built-in>"
  std::string module;               // the module library's path
  std::string frameworkThread;      // the thread that called the steps
  std::vector<TimelineLane> lanes;  // in the chart's order, left to right
  std::vector<TimelineStep> steps;
  std::vector<TimelineEvent> events;                // in the order sent
  std::vector<TimelineNotification> notifications;  // in the order made
  std::vector<TimelineSubscription> subscriptions;
  std::vector<TimelineScenarioLine> scenarioLines;
  std::vector<TimelineGap> gaps;
  std::vector<std::string> errors;
  std::vector<TimelineProblem> problems;  // in the order of the records
  std::optional<bool> success;            // the run's own verdict
  std::optional<TimelineStress> stress;   // a stress run's

  std::size_t postedSteps() const;
};

// The timeline of a run from its records, first to last. The run must begin with its "start"
// record (or, if the module was never loaded, hold no step or event at all) and end with its
// "end" record; a record missing a member the chart needs, a handling time for
// no event of the run before it, or one event twice, is a RunError naming its line. Records
// of other types are passed over. More than twice kTimelineEdgeEvents events are cut to the
// first and the last kTimelineEdgeEvents, with the notifications they caused, into a gap; a
// stress run's to its first and last kStressDetailEvents and the stretch around its worst
// delay, with a gap between each two.
Timeline readTimeline(const std::vector<RunRecord>& records);

// The page: an HTML document (also well-formed XML) with the chart in one SVG element whose
// id is "chart", and above it what was run, how it ended, the counts drawn and left out, and
// a legend. Every text from the run is escaped (kiv::tools::appendMarkupText).
std::string timelinePage(const Timeline& timeline);

}  // namespace kiv::host
