/*
 * Turns the records of one run into a Timeline ready to be drawn. readTimeline hands the records
 * in order to a TimelineReader, which picks a reading method by record type and adds to the one
 * Timeline it holds. Order matters: steps, subscriptions, events, flag changes and scenario lines
 * need 'start' first, profile records need 'stress', a handling time needs its event, and nothing
 * may follow 'end'. Beside the timeline the reader keeps a text of how far the scenario has come,
 * which later steps copy. At the end, finish sorts by time, links causes, cuts the timeline to
 * stretches and adds lanes.
 */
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
#include "timeline_layout.h"

namespace kiv::host {
namespace {

// How a scenario writes the event, for example "mode Online", "startup 6 4711 tray".
std::string eventLabel(const std::string& operation, const std::optional<std::int64_t>& value,
                       const std::optional<std::string>& name,
                       const std::optional<std::string>& text) {
  // An operation the vocabulary does not know is labelled with its own text, so the event still
  // gets a label.
  const kiv::tuifi::EventWords* words = kiv::tuifi::eventWordsOf(operation);
  if (words == nullptr) return operation;
  std::string label = words->scenarioWord;
  if (words->kind == kiv::tuifi::EventKind::SessionEvent) return label;
  // Without a startup number the event has a single argument, and a name wins over a number. With
  // one, the parts follow in fixed order: startupNumber 6, value 4711 and text "tray" give
  // "startup 6 4711 tray". An absent value or text is left out together with its space.
  if (words->startupNumber == 0) {
    return label + " " + (name ? *name : (value ? std::to_string(*value) : std::string()));
  }
  label += " " + std::to_string(words->startupNumber);
  if (value) label += " " + std::to_string(*value);
  if (text) label += " " + *text;
  return label;
}

// The result becomes TimelineEvent::sets. Connection mode and connection status give true, a
// session event gives false; empty stands for other kinds and for operations without words.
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

// One record of a stress run's profile (what Output::stressProfile writes).
void readStressProfile(const RunRecord& record, TimelineStress& stress) {
  // One profile record of whatever type is enough to set this, and StressOverview tests it before
  // it writes its tables or its chart.
  stress.profiled = true;
  const std::string& type = record.type();
  if (type == "stress_thread") {
    TimelineEngineThread engine;
    engine.thread = record.text("thread");
    engine.events = record.count("events");
    engine.firstSentMs = record.number("first_sent_ms");
    engine.lastSentMs = record.number("last_sent_ms");
    engine.handledByMs = record.optionalNumber("handled_by_ms");
    // Entry k belongs to bins[k]; the record itself carries no bin numbers. That is why the
    // lengths must agree: with 40 bins read, a list of 39 counts is an error, and so is a nonempty
    // list that arrives before the first bin.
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
    // The percentiles are asked for only when there are samples. Otherwise they keep their initial
    // values, and the observer table prints "-" in their place by the same test.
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
    // What remains is 'stress_stall', because TimelineReader::read passes on just five types. A
    // new profile type added there needs its own branch here, or it would be read as a stall.
    stress.stall = TimelineStall{record.timeMs(), record.number("to_ms"),
                                 static_cast<std::size_t>(record.count("events"))};
  }
}

}  // namespace

// readStep marks a step as posted when it was confirmed on a thread other than the framework
// thread.
std::size_t Timeline::postedSteps() const {
  return static_cast<std::size_t>(std::count_if(
      steps.begin(), steps.end(), [](const TimelineStep& step) { return step.posted; }));
}

namespace {

// Reads a run's records one at a time into its timeline: what each kind of record adds, and
// the scenario's place so far ("after line 4") for the steps that follow.
class TimelineReader {
 public:
  // A record whose type matches no branch is skipped without an error.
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
      // This branch needs no requireStart: readHandled finds only events already read, and reading
      // those required 'start'.
      readHandled(record);
    } else if (type == "flag") {
      requireStart(record);
      readNotification(record);
    } else if (type == "prepare" || type == "pause") {
      requireStart(record);
      readScenarioLine(record);
    } else if (type == "left_out") {
      // Gaps, problems and the end record are accepted without a 'start' record, so a run that
      // failed before it started can still be read.
      readGap(record);
    } else if (type == "error" || type == "check") {
      readProblem(record);
    } else if (type == "end") {
      readEnd(record);
    }
  }

  // The timeline once every record is read: in time order, cut and laid out in lanes.
  Timeline finish(const std::vector<RunRecord>& records) {
    // The error points at the last record's line, or at 0 when there are no records.
    if (!ended_) {
      throw RunError(records.empty() ? 0 : records.back().line(),
                     "the run stops after this record, without its 'end' record: the file is "
                     "cut short");
    }
    // Both sorts are stable, so entries with equal times stay in the order of their records.
    std::stable_sort(timeline_.notifications.begin(), timeline_.notifications.end(),
                     [](const TimelineNotification& a, const TimelineNotification& b) {
                       return a.atMs < b.atMs;
                     });
    // Sorting moves events away from the positions stored in eventAt_. It must therefore wait
    // until no 'handled' record can follow, which the check of ended_ ensures.
    std::stable_sort(
        timeline_.events.begin(), timeline_.events.end(),
        [](const TimelineEvent& a, const TimelineEvent& b) { return a.sentMs < b.sentMs; });
    linkCauses(timeline_);
    // Stays empty for a run without stress, or for a stress run that recorded no worst event.
    std::optional<std::size_t> worst;
    if (timeline_.stress && timeline_.stress->worst) worst = timeline_.stress->worst->index;
    cutToStretches(timeline_, timeline_.stress ? kStressDetailEvents : kTimelineEdgeEvents, worst,
                   kWorstStretchEvents);
    addLanes(timeline_);
    // A member is not moved implicitly on return, hence std::move. It leaves the reader's timeline
    // moved from, so finish can be called only once.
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
    // readStep compares each confirming thread with this name, so a step read before 'start' would
    // be compared with an empty one.
    timeline_.frameworkThread = record.text("framework_thread");
  }

  void readStress(const RunRecord& record) {
    // Steps carry this text until a subscription, event or scenario line with a line number
    // replaces it.
    where_ = "during the stress run";
    TimelineStress stress;
    stress.events = record.count("events");
    stress.threads = record.count("threads");
    stress.observers = record.count("observers");
    // Giving the optional a value is what lets read accept profile records, which then fill it in
    // place.
    timeline_.stress = stress;
  }

  void readStep(const RunRecord& record) {
    TimelineStep step;
    step.name = record.text("step");
    step.confirmed = record.boolean("confirmed");
    step.endedMs = record.timeMs();
    if (step.confirmed) {
      // The record is stamped at the end of the wait, so the time of the call is worked out.
      // Confirmed at 120 ms after waiting 20 ms means called at 100 ms. An unconfirmed step used
      // up its timeout: ended at 5100 ms with a timeout of 5000 ms also gives 100 ms.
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
    // The position is taken before push_back, so size() is the slot this event is about to fill.
    // emplace refuses an index it already holds, which is how a duplicate shows.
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
    // An event's index need not be its position. After events 0, 1 and 900, index 900 leads to
    // position 2.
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
      // A prepare line has no length here: both its ends are the record's time.
      timeline_.scenarioLines.push_back(
          {static_cast<std::size_t>(line), "prepare", record.timeMs(), record.timeMs()});
      where_ = "line " + std::to_string(line) + ": prepare";
      return;
    }
    const std::uint64_t pauseMs = record.count("ms");
    // A pause is stamped at its start, so its end is added: 500 ms recorded at 1200 ms spans 1200
    // to 1700 ms.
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
      // The message is kept twice: bare in errors, and with a prefix and its time in problems, the
      // list from which the overview draws its marks.
      timeline_.problems.push_back({"error: " + timeline_.errors.back(), record.timeMs()});
      return;
    }
    // A passed check adds nothing. A failed one is stored without a time, so it gets no mark in
    // the overview, which places marks by time.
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

// The records must come in the order the run wrote them, since each is judged by those before it.
// A reader serves one run, as its state is never reset.
Timeline readTimeline(const std::vector<RunRecord>& records) {
  TimelineReader reader;
  for (const RunRecord& record : records) reader.read(record);
  return reader.finish(records);
}

}  // namespace kiv::host
