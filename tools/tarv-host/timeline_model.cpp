#include "timeline.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "engine_vocabulary.h"
#include "record.h"
#include "scenario.h"

namespace kiv::host {
namespace {

// How a scenario writes the event, for example "mode Online", "startup 6 4711 tray".
std::string eventLabel(const std::string& operation, const std::optional<std::int64_t>& value,
                       const std::optional<std::string>& name,
                       const std::optional<std::string>& text) {
  const kiv::tuifi::EventWords* words = kiv::tuifi::eventWordsOf(operation);
  if (words == nullptr) return operation;
  std::string label = words->scenarioWord;
  if (words->kind == kiv::tuifi::EventKind::SessionEvent) return label;
  if (words->startupNumber == 0) {
    return label + " " + (name ? *name : (value ? std::to_string(*value) : std::string()));
  }
  label += " " + std::to_string(words->startupNumber);
  if (value) label += " " + std::to_string(*value);
  if (text) label += " " + *text;
  return label;
}

std::optional<bool> flagValueSetBy(const std::string& operation) {
  const kiv::tuifi::EventWords* words = kiv::tuifi::eventWordsOf(operation);
  if (words == nullptr) return std::nullopt;
  switch (words->kind) {
    case kiv::tuifi::EventKind::ConnectionMode:
    case kiv::tuifi::EventKind::ConnectionStatus:
      return true;
    case kiv::tuifi::EventKind::SessionEvent:
      return false;
    default:
      return std::nullopt;
  }
}

// "engine-2" before "engine-10": digits compare as numbers.
bool naturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool digitA = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool digitB = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (digitA && digitB) {
      std::size_t endA = i;
      std::size_t endB = j;
      while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA]))) ++endA;
      while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB]))) ++endB;
      // Without leading zeros the longer number is the larger.
      std::size_t startA = i;
      std::size_t startB = j;
      while (startA + 1 < endA && a[startA] == '0') ++startA;
      while (startB + 1 < endB && b[startB] == '0') ++startB;
      if (endA - startA != endB - startB) return endA - startA < endB - startB;
      const int order = a.compare(startA, endA - startA, b, startB, endB - startB);
      if (order != 0) return order < 0;
      i = endA;
      j = endB;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

// Links each notification to the event taken as its cause: of the events setting its value,
// the last one sent by `delay` before it (the host stamps an event's record just before it
// hands the event over, and measures the delay from the hand-over; the records keep times to
// the microsecond).
void linkCauses(Timeline& timeline) {
  std::vector<std::pair<double, std::size_t>> sent[2];  // by the value set: send time, position
  for (std::size_t k = 0; k < timeline.events.size(); ++k) {
    const TimelineEvent& event = timeline.events[k];
    if (event.sets) sent[*event.sets ? 1 : 0].emplace_back(event.sentMs, k);
  }
  for (auto& sends : sent) std::sort(sends.begin(), sends.end());
  constexpr double kRoundingMs = 0.0015;
  for (TimelineNotification& notification : timeline.notifications) {
    if (!notification.delayMs || notification.preparePass) continue;
    const auto& sends = sent[notification.value ? 1 : 0];
    const double causeMs = notification.atMs - *notification.delayMs;
    const auto leftOut = [causeMs](const TimelineGap& gap) {
      return causeMs > gap.fromMs && causeMs < gap.toMs;
    };
    if (std::any_of(timeline.gaps.begin(), timeline.gaps.end(), leftOut)) continue;
    const auto after = std::upper_bound(
        sends.begin(), sends.end(), std::make_pair(causeMs + kRoundingMs, timeline.events.size()));
    if (after == sends.begin()) continue;
    // Of the sends within the rounding, the nearest (events sent a microsecond apart).
    auto cause = std::prev(after);
    for (auto at = cause; at->first >= causeMs - kRoundingMs; --at) {
      if (std::abs(at->first - causeMs) < std::abs(cause->first - causeMs)) cause = at;
      if (at == sends.begin()) break;
    }
    notification.cause = cause->second;
  }
  // The notifications are in time order: the first one of each event is its first effect.
  for (TimelineEvent& event : timeline.events) event.firstEffect.reset();
  for (std::size_t k = 0; k < timeline.notifications.size(); ++k) {
    const std::optional<std::size_t> cause = timeline.notifications[k].cause;
    if (cause && !timeline.events[*cause].firstEffect) timeline.events[*cause].firstEffect = k;
  }
}

using Stretches = std::vector<std::pair<std::size_t, std::size_t>>;  // [begin, end) of positions

// The stretches of events kept, in order and apart: the first and the last `edge` events
// and the `each` sent before and after event `around` where the run tells it.
Stretches keptStretches(Timeline& timeline, std::size_t edge, std::optional<std::size_t> around,
                        std::size_t each) {
  const std::size_t count = timeline.events.size();
  Stretches kept;
  if (count <= 2 * edge) {
    kept.emplace_back(0, count);
  } else {
    kept.emplace_back(0, edge);
    kept.emplace_back(count - edge, count);
  }
  if (around) {
    for (std::size_t k = 0; k < count; ++k) {
      if (timeline.events[k].index != *around) continue;
      kept.emplace_back(k > each ? k - each : 0, std::min(count, k + each + 1));
      if (timeline.stress) timeline.stress->worstDrawn = true;
      break;
    }
  }
  std::sort(kept.begin(), kept.end());
  Stretches merged;
  for (const auto& range : kept) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

// Which gap between two stretches a position lies in; none for one kept.
std::optional<std::size_t> gapOfPosition(const Stretches& kept, std::size_t position) {
  for (std::size_t k = 0; k + 1 < kept.size(); ++k) {
    if (position >= kept[k].second && position < kept[k + 1].first) return k;
  }
  return std::nullopt;
}

// The gap after each stretch kept but the last: the events it drops, and from when, the last
// handling or notification of what was kept before it.
std::vector<TimelineGap> gapsBetween(const Timeline& timeline, const Stretches& kept) {
  std::vector<TimelineGap> gaps(kept.size() - 1);
  for (std::size_t k = 0; k + 1 < kept.size(); ++k) {
    TimelineGap& gap = gaps[k];
    gap.events = kept[k + 1].first - kept[k].second;
    gap.afterEvent = timeline.events[kept[k].second - 1].index;
    for (std::size_t at = 0; at < kept[k].second; ++at) {
      const TimelineEvent& event = timeline.events[at];
      if (gapOfPosition(kept, at)) continue;
      gap.fromMs = std::max(gap.fromMs, event.handledByMs.value_or(event.sentMs));
    }
    for (const TimelineNotification& n : timeline.notifications) {
      if (n.cause && *n.cause < kept[k].second && !gapOfPosition(kept, *n.cause))
        gap.fromMs = std::max(gap.fromMs, n.atMs);
    }
  }
  return gaps;
}

// Folds the gaps already in the timeline into the new `gaps` they fall in; those between two
// events kept are given back.
std::vector<TimelineGap> foldEarlierGaps(const Timeline& timeline, const Stretches& kept,
                                         std::vector<TimelineGap>& gaps) {
  std::vector<TimelineGap> apart;
  for (const TimelineGap& before : timeline.gaps) {
    std::optional<std::size_t> into = gaps.empty() ? std::nullopt : std::optional<std::size_t>(0);
    if (before.afterEvent) {
      into.reset();
      for (std::size_t k = 0; k < timeline.events.size(); ++k) {
        if (timeline.events[k].index != *before.afterEvent) continue;
        // After a position dropped or the last of a stretch kept: in the gap that follows.
        into = gapOfPosition(kept, k);
        if (!into) into = gapOfPosition(kept, k + 1);
        break;
      }
    }
    if (!into) {
      apart.push_back(before);
      continue;
    }
    TimelineGap& gap = gaps[*into];
    gap.events += before.events;
    gap.notifications += before.notifications;
    gap.fromMs = std::min(gap.fromMs, before.fromMs);
  }
  return apart;
}

// Drops the events and notifications the gaps leave out, counting the notifications into
// their gaps.
void dropLeftOut(Timeline& timeline, const Stretches& kept, std::vector<TimelineGap>& gaps) {
  const auto leftOutAt = [&](const TimelineNotification& n) -> std::optional<std::size_t> {
    if (n.cause) return gapOfPosition(kept, *n.cause);
    for (std::size_t k = 0; k < gaps.size(); ++k) {
      if (n.atMs > gaps[k].fromMs && n.atMs < gaps[k].toMs) return k;
    }
    return std::nullopt;
  };
  std::vector<TimelineNotification> notifications;
  for (TimelineNotification& n : timeline.notifications) {
    if (const std::optional<std::size_t> gap = leftOutAt(n)) {
      ++gaps[*gap].notifications;
    } else {
      notifications.push_back(std::move(n));
    }
  }
  timeline.notifications = std::move(notifications);
  std::vector<TimelineEvent> events;
  for (std::size_t k = 0; k < timeline.events.size(); ++k) {
    if (!gapOfPosition(kept, k)) events.push_back(std::move(timeline.events[k]));
  }
  timeline.events = std::move(events);
}

// Keeps the first and the last `edge` events (by the time sent), the `each` sent before and
// after event `around` where the run tells it, and the notifications they caused; a
// notification without a cause stays unless it lies in a gap. Between two stretches kept is a
// gap: the events dropped there and the gaps already there (a stress run's window) that lie
// after an event kept in the stretch before it or dropped. Causes must be linked.
void cutToStretches(Timeline& timeline, std::size_t edge, std::optional<std::size_t> around,
                    std::size_t each) {
  const Stretches kept = keptStretches(timeline, edge, around, each);
  if (kept.size() == 1 && kept.front().first == 0 && kept.front().second == timeline.events.size())
    return;
  std::vector<TimelineGap> gaps = gapsBetween(timeline, kept);
  const std::vector<TimelineGap> apart = foldEarlierGaps(timeline, kept, gaps);
  for (std::size_t k = 0; k < gaps.size(); ++k) {
    gaps[k].toMs = std::max(gaps[k].fromMs, timeline.events[kept[k + 1].first].sentMs);
  }
  dropLeftOut(timeline, kept, gaps);
  gaps.insert(gaps.end(), apart.begin(), apart.end());
  std::stable_sort(gaps.begin(), gaps.end(),
                   [](const TimelineGap& a, const TimelineGap& b) { return a.fromMs < b.fromMs; });
  timeline.gaps = std::move(gaps);
  // The positions moved.
  for (TimelineNotification& notification : timeline.notifications) notification.cause.reset();
  linkCauses(timeline);
}

// One record of a stress run's profile (what Output::stressProfile writes).
void readStressProfile(const RunRecord& record, TimelineStress& stress) {
  stress.profiled = true;
  const std::string& type = record.type();
  if (type == "stress_thread") {
    TimelineEngineThread engine;
    engine.thread = record.text("thread");
    engine.events = record.count("events");
    engine.firstSentMs = record.number("first_sent_ms");
    engine.lastSentMs = record.number("last_sent_ms");
    engine.handledByMs = record.optionalNumber("handled_by_ms");
    engine.sentPerBin = record.counts("sent_per_bin");
    // The bins come first.
    if (engine.sentPerBin.size() != stress.bins.size()) {
      throw record.error("a count of sends for " + std::to_string(engine.sentPerBin.size()) +
                         " bins, after " + std::to_string(stress.bins.size()) +
                         " 'stress_bin' records");
    }
    stress.engines.push_back(std::move(engine));
  } else if (type == "stress_bin") {
    TimelineBin bin;
    bin.fromMs = record.timeMs();
    bin.toMs = record.number("to_ms");
    bin.heard = record.count("heard");
    bin.minMs = record.optionalNumber("delay_min_ms");
    bin.medianMs = record.optionalNumber("delay_median_ms");
    bin.maxMs = record.optionalNumber("delay_max_ms");
    stress.bins.push_back(bin);
  } else if (type == "stress_observer") {
    TimelineObserverDelays observer;
    observer.observer = record.text("observer");
    observer.heard = record.count("heard");
    observer.samples = record.count("samples");
    if (observer.samples != 0) {
      observer.p50Ms = record.number("p50_ms");
      observer.p90Ms = record.number("p90_ms");
      observer.p99Ms = record.number("p99_ms");
      observer.maxMs = record.number("max_ms");
    }
    stress.observerDelays.push_back(std::move(observer));
  } else if (type == "stress_worst") {
    stress.worst =
        TimelineWorst{static_cast<std::size_t>(record.count("index")), record.text("thread"),
                      record.timeMs(), record.number("heard_ms"), record.number("delay_ms")};
  } else {
    stress.stall = TimelineStall{record.timeMs(), record.number("to_ms"),
                                 static_cast<std::size_t>(record.count("events"))};
  }
}

void addLanes(Timeline& timeline) {
  using Role = TimelineLane::Role;
  if (!timeline.frameworkThread.empty()) {
    timeline.lanes.push_back({Role::Framework, timeline.frameworkThread, {}});
  }
  std::vector<std::string> engines;
  // A stress run's engine threads all get their lanes, also those with no event drawn.
  if (timeline.stress) {
    for (std::size_t k = 1; k <= timeline.stress->threads; ++k) {
      engines.push_back("engine-" + std::to_string(k));
    }
    for (const TimelineEngineThread& engine : timeline.stress->engines) {
      if (std::find(engines.begin(), engines.end(), engine.thread) == engines.end()) {
        engines.push_back(engine.thread);
      }
    }
  }
  for (const TimelineEvent& event : timeline.events) {
    if (std::find(engines.begin(), engines.end(), event.thread) == engines.end()) {
      engines.push_back(event.thread);
    }
  }
  std::sort(engines.begin(), engines.end(), naturalLess);
  for (const std::string& engine : engines) timeline.lanes.push_back({Role::Engine, engine, {}});

  std::vector<std::string> workers;
  const auto addWorker = [&workers](const std::string& thread) {
    if (!thread.empty() && std::find(workers.begin(), workers.end(), thread) == workers.end()) {
      workers.push_back(thread);
    }
  };
  for (const TimelineStep& step : timeline.steps) {
    if (step.posted) addWorker(step.confirmedOn);
  }
  for (const TimelineEvent& event : timeline.events) addWorker(event.handledOn);
  for (const TimelineNotification& notification : timeline.notifications) {
    addWorker(notification.thread);
  }
  for (const std::string& worker : workers) timeline.lanes.push_back({Role::Worker, worker, {}});

  std::set<std::string> observers;
  for (const TimelineSubscription& subscription : timeline.subscriptions) {
    if (observers.insert(subscription.observer).second) {
      timeline.lanes.push_back({Role::Subscriber, subscription.thread, subscription.observer});
    }
  }
  // Observers whose subscription the records do not tell get a lane of their own.
  for (const TimelineNotification& notification : timeline.notifications) {
    if (observers.insert(notification.observer).second) {
      timeline.lanes.push_back({Role::Subscriber, {}, notification.observer});
    }
  }
}

}  // namespace

std::size_t Timeline::postedSteps() const {
  return static_cast<std::size_t>(std::count_if(
      steps.begin(), steps.end(), [](const TimelineStep& step) { return step.posted; }));
}

namespace {

// Reads a run's records one at a time into its timeline: what each kind of record adds, and
// the scenario's place so far ("after line 4") for the steps that follow.
class TimelineReader {
 public:
  void read(const RunRecord& record) {
    if (ended_) throw record.error("a record after the run's 'end' record");
    const std::string& type = record.type();
    if (type == "start") {
      readStart(record);
    } else if (type == "stress") {
      readStress(record);
    } else if (type == "stress_thread" || type == "stress_bin" || type == "stress_observer" ||
               type == "stress_stall" || type == "stress_worst") {
      if (!timeline_.stress)
        throw record.error("a " + quotedText(type) + " record before the run's 'stress' record");
      readStressProfile(record, *timeline_.stress);
    } else if (type == "step") {
      requireStart(record);
      readStep(record);
    } else if (type == "subscribe") {
      requireStart(record);
      readSubscription(record);
    } else if (type == "event") {
      requireStart(record);
      readEvent(record);
    } else if (type == "handled") {
      readHandled(record);
    } else if (type == "flag") {
      requireStart(record);
      readNotification(record);
    } else if (type == "prepare" || type == "pause") {
      requireStart(record);
      readScenarioLine(record);
    } else if (type == "left_out") {
      readGap(record);
    } else if (type == "error" || type == "check") {
      readProblem(record);
    } else if (type == "end") {
      readEnd(record);
    }
  }

  // The timeline once every record is read: in time order, cut and laid out in lanes.
  Timeline finish(const std::vector<RunRecord>& records) {
    if (!ended_) {
      throw RunError(records.empty() ? 0 : records.back().line(),
                     "the run stops after this record, without its 'end' record: the file is "
                     "cut short");
    }
    std::stable_sort(timeline_.notifications.begin(), timeline_.notifications.end(),
                     [](const TimelineNotification& a, const TimelineNotification& b) {
                       return a.atMs < b.atMs;
                     });
    std::stable_sort(
        timeline_.events.begin(), timeline_.events.end(),
        [](const TimelineEvent& a, const TimelineEvent& b) { return a.sentMs < b.sentMs; });
    linkCauses(timeline_);
    std::optional<std::size_t> worst;
    if (timeline_.stress && timeline_.stress->worst) worst = timeline_.stress->worst->index;
    cutToStretches(timeline_, timeline_.stress ? kStressDetailEvents : kTimelineEdgeEvents, worst,
                   kWorstStretchEvents);
    addLanes(timeline_);
    return std::move(timeline_);
  }

 private:
  void requireStart(const RunRecord& record) const {
    if (!started_)
      throw record.error("a " + quotedText(record.type()) +
                         " record before the run's 'start' record");
  }

  void readStart(const RunRecord& record) {
    if (started_) throw record.error("a second 'start' record");
    started_ = true;
    timeline_.run = record.text("run");
    timeline_.module = record.text("module");
    timeline_.frameworkThread = record.text("framework_thread");
  }

  void readStress(const RunRecord& record) {
    where_ = "during the stress run";
    TimelineStress stress;
    stress.events = record.count("events");
    stress.threads = record.count("threads");
    stress.observers = record.count("observers");
    timeline_.stress = stress;
  }

  void readStep(const RunRecord& record) {
    TimelineStep step;
    step.name = record.text("step");
    step.confirmed = record.boolean("confirmed");
    step.endedMs = record.timeMs();
    if (step.confirmed) {
      step.calledMs = step.endedMs - record.number("wait_ms");
      step.confirmedOn = record.text("thread");
      step.posted = step.confirmedOn != timeline_.frameworkThread;
    } else {
      step.calledMs = step.endedMs - record.number("timeout_ms");
    }
    step.where = where_;
    timeline_.steps.push_back(std::move(step));
  }

  void readSubscription(const RunRecord& record) {
    TimelineSubscription subscription;
    subscription.observer = record.text("observer");
    subscription.thread = record.text("thread");
    subscription.line = record.optionalCount("line");
    subscription.atMs = record.timeMs();
    if (subscription.line) where_ = "after line " + std::to_string(*subscription.line);
    timeline_.subscriptions.push_back(std::move(subscription));
  }

  void readEvent(const RunRecord& record) {
    TimelineEvent event;
    event.index = record.count("index");
    if (!eventAt_.emplace(event.index, timeline_.events.size()).second) {
      throw record.error("a second event record for event " + std::to_string(event.index));
    }
    event.line = record.optionalCount("line");
    event.operation = record.text("event");
    event.label = eventLabel(event.operation, record.optionalInteger("value"),
                             record.optionalText("name"), record.optionalText("text"));
    event.sets = flagValueSetBy(event.operation);
    event.thread = record.text("thread");
    event.sentMs = record.timeMs();
    if (event.line) where_ = "after line " + std::to_string(*event.line);
    timeline_.events.push_back(std::move(event));
  }

  void readHandled(const RunRecord& record) {
    const std::uint64_t index = record.count("index");
    const auto at = eventAt_.find(index);
    if (at == eventAt_.end()) {
      throw record.error("a handling time for event " + std::to_string(index) +
                         ", which no event record before it announced");
    }
    TimelineEvent& event = timeline_.events[at->second];
    if (event.handledByMs) {
      throw record.error("a second handling time for event " + std::to_string(index));
    }
    event.handledByMs = record.number("handled_by_ms");
    event.handledOn = record.text("thread");
  }

  void readNotification(const RunRecord& record) {
    TimelineNotification notification;
    notification.observer = record.text("observer");
    notification.value = record.boolean("value");
    notification.thread = record.text("thread");
    notification.preparePass = record.boolean("prepare");
    notification.delayMs = record.optionalNumber("delay_ms");
    notification.atMs = record.timeMs();
    timeline_.notifications.push_back(std::move(notification));
  }

  // A scenario line with a span of its own: "prepare" or "pause".
  void readScenarioLine(const RunRecord& record) {
    const std::uint64_t line = record.count("line");
    if (record.type() == "prepare") {
      timeline_.scenarioLines.push_back(
          {static_cast<std::size_t>(line), "prepare", record.timeMs(), record.timeMs()});
      where_ = "line " + std::to_string(line) + ": prepare";
      return;
    }
    const std::uint64_t pauseMs = record.count("ms");
    timeline_.scenarioLines.push_back({static_cast<std::size_t>(line),
                                       "pause " + std::to_string(pauseMs) + " ms", record.timeMs(),
                                       record.timeMs() + static_cast<double>(pauseMs)});
    where_ = "after line " + std::to_string(line);
  }

  void readGap(const RunRecord& record) {
    TimelineGap gap;
    gap.events = record.count("events");
    gap.notifications = record.count("notifications");
    gap.fromMs = record.number("from_ms");
    gap.toMs = record.number("to_ms");
    gap.afterEvent = record.optionalCount("after_event");
    timeline_.gaps.push_back(gap);
  }

  // An "error" record, or a "check" record of a check that failed.
  void readProblem(const RunRecord& record) {
    if (record.type() == "error") {
      timeline_.errors.push_back(record.text("message"));
      timeline_.problems.push_back({"error: " + timeline_.errors.back(), record.timeMs()});
      return;
    }
    if (!record.boolean("passed")) {
      const std::optional<std::string> detail = record.optionalText("detail");
      timeline_.problems.push_back({"check FAILED: " + record.text("check") +
                                        (detail ? " (" + *detail + ")" : std::string()),
                                    std::nullopt});
    }
  }

  void readEnd(const RunRecord& record) {
    timeline_.success = record.optionalBoolean("success");
    if (const std::optional<std::string> signal = record.optionalText("signal")) {
      timeline_.problems.push_back({"stopped by " + *signal, record.timeMs()});
    }
    ended_ = true;
  }

  Timeline timeline_;
  bool started_ = false;
  bool ended_ = false;
  std::map<std::uint64_t, std::size_t> eventAt_;  // an event's index, its position
  std::string where_ = "before the scenario's first line";
};

}  // namespace

Timeline readTimeline(const std::vector<RunRecord>& records) {
  TimelineReader reader;
  for (const RunRecord& record : records) reader.read(record);
  return reader.finish(records);
}

}  // namespace kiv::host
