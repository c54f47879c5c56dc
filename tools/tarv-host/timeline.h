// The picture of a run: which thread did what when, as one self-contained web page holding an
// SVG sequence chart (no script, no network, no external font or style).
//
// The chart has one lane per thread, under the host's names for them: the framework thread
// that calls the steps, each engine thread, the module's worker, and each subscriber thread
// (where that observer's notifications arrive). Time runs down, in milliseconds; each moment
// gets a row, so that a busy stretch grows the chart instead of blurring it, and long quiet
// stretches are shortened (the time axis says where). Drawn as arrows: each step the module
// does itself, to the worker at its call and back at its confirmation; each engine event,
// from its engine thread at its sending to the worker by the time it was handled (an upper
// bound: when a marker task posted behind it ran); each notification, from the worker to its
// observer at its call, coloured by its value. Every mark has a tooltip with its exact time,
// its scenario line and the delay since its cause.
//
// The facts come from a run's records (run_records.h), read the same way for the run the host
// is doing and for a run saved with --json. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "run_records.h"

namespace kiv::host {

// A long run draws this many events from its beginning and as many from its end; what lies
// between is left out, and the page says how much.
inline constexpr std::size_t kTimelineEdgeEvents = 2000;

struct TimelineStep {
  std::string name;
  double calledMs = 0;
  double endedMs = 0;      // when the host saw the confirmation, or gave up waiting for it
  bool confirmed = false;
  std::string confirmedOn;  // the thread that confirmed it
  std::string where;        // its place in the run, for example "line 4: prepare"
  bool posted = false;      // confirmed by another thread than the framework's
};

struct TimelineEvent {
  std::size_t index = 0;         // which event of the run, from 0
  std::optional<std::size_t> line;  // its scenario line
  std::string operation;         // the notify operation, for example "notifyConnectionMode"
  std::string label;             // as a scenario writes it, for example "mode Online"
  std::optional<bool> sets;      // the flag value it sets; empty for the start-up events
  std::string thread;            // the engine thread that delivered it
  double sentMs = 0;
  std::optional<double> handledByMs;  // the worker had handled it by then
  std::string handledOn;              // the worker's thread
};

struct TimelineNotification {
  std::string observer;
  bool value = false;
  bool preparePass = false;
  std::string thread;  // the worker's thread, which made the call
  double atMs = 0;
  std::optional<double> delayMs;      // since the event taken as its cause
  std::optional<std::size_t> cause;   // that event's position in Timeline::events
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
};

struct TimelineLane {
  enum class Role { Framework, Engine, Worker, Subscriber };
  Role role = Role::Framework;
  std::string thread;
  std::string observer;  // Subscriber: whose notifications arrive here
};

struct Timeline {
  std::string run;              // what was run, for example "scenario <built-in>"
  std::string module;           // the module library's path
  std::string frameworkThread;  // the thread that called the steps
  std::vector<TimelineLane> lanes;  // in the chart's order, left to right
  std::vector<TimelineStep> steps;
  std::vector<TimelineEvent> events;  // in the order sent
  std::vector<TimelineNotification> notifications;  // in the order made
  std::vector<TimelineSubscription> subscriptions;
  std::vector<TimelineScenarioLine> scenarioLines;
  std::vector<TimelineGap> gaps;
  std::vector<std::string> errors;
  std::optional<bool> success;  // the run's own verdict

  std::size_t postedSteps() const;
};

// The timeline of a run from its records, first to last. The run must begin with its "start"
// record (or, if the module was never loaded, hold no step or event at all) and end with its
// "end" record; a record missing a member the chart needs, a handling time for
// no event of the run before it, or one event twice, is a RunError naming its line. Records
// of other types are passed over. More than twice kTimelineEdgeEvents events are cut to the
// first and the last kTimelineEdgeEvents, with the notifications they caused, into a gap.
Timeline readTimeline(const std::vector<RunRecord>& records);

// The page: an HTML document (also well-formed XML) with the chart in one SVG element whose
// id is "chart", and above it what was run, how it ended, the counts drawn and left out, and
// a legend. Every text from the run is escaped (kiv::tools::appendMarkupText).
std::string timelinePage(const Timeline& timeline);

}  // namespace kiv::host
