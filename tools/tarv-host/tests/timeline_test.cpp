/*
 * Builds run logs as JSON lines, reads them back into a timeline, and checks both the timeline's
 * fields and the HTML page drawn from it. RunText appends one record per call to a string; its
 * timeline() passes that text through readRunRecords and readTimeline, and timelinePage turns the
 * result into the page that the tests search. Records keep the order of the calls, which matters:
 * a handling must follow its event, for example, and a profile must follow the run's stress
 * record. Expected counts and times are worked out from the numbers given to the builder, so a
 * change in a helper's defaults or arithmetic shifts expectations in several tests.
 */
#include "timeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "json_writer.h"
#include "lifecycle.h"
#include "record.h"

namespace kiv::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A run's JSON lines, written as the host writes them.
class RunText {
 public:
  // The default framework thread must stay the "main" that lifecycle() names for the framework's
  // own steps: a step counts as posted when it was confirmed on some thread other than the
  // framework's.
  RunText& start(const std::string& run = "scenario test.scenario",
                 const std::string& framework = "main") {
    return add("start", 0.5, [&](kiv::tools::JsonWriter& json) {
      json.key("module")
          .string("/opt/libk540wtz.so")
          .key("run")
          .string(run)
          .key("framework_thread")
          .string(framework);
    });
  }
  // `atMs` is when the confirmation was seen, not when the step was called. The reader goes back
  // by `waitMs` to find the call, so a step at 1.0 with a wait of 0.2 has calledMs 0.8.
  RunText& step(const std::string& name, double atMs, double waitMs, const std::string& thread) {
    return add("step", atMs, [&](kiv::tools::JsonWriter& json) {
      json.key("step")
          .string(name)
          .key("confirmed")
          .boolean(true)
          .key("wait_ms")
          .literal(formatMs(waitMs))
          .key("thread")
          .string(thread);
    });
  }
  // Holds a timeout in place of the wait and the thread, since nothing confirmed the step. The
  // reader takes the call time from it in the same way: at 400 with a timeout of 300, the step was
  // called at 100.
  RunText& unconfirmedStep(const std::string& name, double atMs, int timeoutMs) {
    return add("step", atMs, [&](kiv::tools::JsonWriter& json) {
      json.key("step")
          .string(name)
          .key("confirmed")
          .boolean(false)
          .key("timeout_ms")
          .integer(timeoutMs);
    });
  }
  // A lifecycle's steps in the framework's order, from `atMs` on: the seven that the module
  // does itself confirmed on `worker`, the others by the framework.
  RunText& lifecycle(double atMs, const std::string& worker = "TARV_MAINTENANCE") {
    // These seven names fix the arrow counts in the page tests: each posted step draws two arrows,
    // a call and a confirmation, so one lifecycle gives 14. A name added or removed here changes
    // those totals.
    static const std::set<std::string> posted = {
        "initModule", "registerModule",   "connectModule",  "prepareModule",
        "stopModule", "disconnectModule", "terminateModule"};
    for (const kiv::iface::qel2::Step lifecycleStep : kiv::iface::qel2::kLifecycleOrder) {
      const char* name = kiv::iface::qel2::stepName(lifecycleStep);
      // The time moves on before it is used, so lifecycle(1) has its first step confirmed at 1.1
      // and, with the wait of 0.05, called at 1.05. The page tests expect exactly these two times
      // for initModule.
      step(name, atMs += 0.1, 0.05, posted.count(name) != 0 ? worker : std::string("main"));
    }
    return *this;
  }
  // Scenario runs give the line that subscribed; stress runs have no scenario lines and pass
  // std::nullopt, which leaves the key out instead of writing a placeholder.
  RunText& subscribe(double atMs, std::optional<int> line, const std::string& observer,
                     const std::string& thread) {
    return add("subscribe", atMs, [&](kiv::tools::JsonWriter& json) {
      if (line) json.key("line").integer(*line);
      json.key("observer").string(observer).key("thread").string(thread);
    });
  }
  // `index` is the event's identity within the run: handled() refers to it, and a second event
  // record with the same index is refused. An absent line or value and an empty name or text leave
  // their keys out, so the reader meets the optional fields as missing and not as empty.
  RunText& event(double atMs, std::optional<int> line, int index, const std::string& operation,
                 const std::string& thread, std::optional<int> value = std::nullopt,
                 const std::string& name = {}, const std::string& text = {}) {
    return add("event", atMs, [&](kiv::tools::JsonWriter& json) {
      if (line) json.key("line").integer(*line);
      json.key("index").integer(index).key("event").string(operation);
      if (value) json.key("value").integer(*value);
      if (!name.empty()) json.key("name").string(name);
      if (!text.empty()) json.key("text").string(text);
      json.key("thread").string(thread);
    });
  }
  // Must come after the event() with the same index, and once at most for each index, or reading
  // the text throws. The record's own time and its handled_by_ms are the same number here.
  RunText& handled(double atMs, int index, const std::string& thread = "TARV_MAINTENANCE") {
    return add("handled", atMs, [&](kiv::tools::JsonWriter& json) {
      json.key("index")
          .integer(index)
          .key("thread")
          .string(thread)
          .key("handled_by_ms")
          .literal(formatMs(atMs));
    });
  }
  // `delayMs` is the time since the event that caused the change, and the reader goes back by it
  // to find that event. Passing std::nullopt leaves the key out, which stands for a change without
  // a known cause, so the notification gets none.
  RunText& flag(double atMs, const std::string& observer, bool value, bool prepare,
                std::optional<double> delayMs, const std::string& thread = "TARV_MAINTENANCE") {
    return add("flag", atMs, [&](kiv::tools::JsonWriter& json) {
      json.key("observer")
          .string(observer)
          .key("value")
          .boolean(value)
          .key("thread")
          .string(thread)
          .key("prepare")
          .boolean(prepare);
      if (delayMs) json.key("delay_ms").literal(formatMs(*delayMs));
    });
  }
  RunText& pause(double atMs, int line, int ms) {
    return add("pause", atMs, [&](kiv::tools::JsonWriter& json) {
      json.key("line").integer(line).key("ms").integer(ms);
    });
  }
  RunText& prepare(double atMs, int line) {
    return add("prepare", atMs,
               [&](kiv::tools::JsonWriter& json) { json.key("line").integer(line); });
  }
  RunText& error(double atMs, const std::string& message) {
    return add("error", atMs,
               [&](kiv::tools::JsonWriter& json) { json.key("message").string(message); });
  }
  // The signal is written just when one is given; a failed run that was stopped by a signal shows
  // it among its reasons, at the time of this record.
  RunText& end(double atMs, bool success = true, const std::string& signal = {}) {
    return add("end", atMs, [&](kiv::tools::JsonWriter& json) {
      json.key("success").boolean(success);
      if (!signal.empty()) json.key("signal").string(signal);
    });
  }
  RunText& check(double atMs, const std::string& name, bool passed,
                 const std::string& detail = {}) {
    return add("check", atMs, [&](kiv::tools::JsonWriter& json) {
      json.key("check").string(name).key("passed").boolean(passed);
      if (!detail.empty()) json.key("detail").string(detail);
    });
  }
  // Has to be written before any bin(), because a profile record ahead of it is refused. The
  // thread count alone is enough to give the run its engine lanes, even if no event or profile
  // follows.
  RunText& stress(double atMs, int events, int threads, int observers) {
    return add("stress", atMs, [&](kiv::tools::JsonWriter& json) {
      json.key("events")
          .integer(events)
          .key("threads")
          .integer(threads)
          .key("observers")
          .integer(observers)
          .key("seed")
          .integer(1);
    });
  }
  // One bin of a stress run's profile, with its delays (least, median, most) if any.
  RunText& bin(double fromMs, double toMs, int heard, std::vector<double> delays = {}) {
    // The record's time doubles as the start of the bin, so only the end needs a key of its own.
    // Delays are written as a set of three or not at all; a bin without them reads back with no
    // median and no maximum.
    return add("stress_bin", fromMs, [&](kiv::tools::JsonWriter& json) {
      json.key("to_ms").literal(formatMs(toMs)).key("heard").integer(heard);
      if (delays.size() == 3) {
        json.key("delay_min_ms")
            .literal(formatMs(delays[0]))
            .key("delay_median_ms")
            .literal(formatMs(delays[1]))
            .key("delay_max_ms")
            .literal(formatMs(delays[2]));
      }
    });
  }
  // The list needs one entry for each bin() written before it: two counts after a single bin are
  // refused. A thread without a handling time is shown as "not recorded" in the page's table.
  RunText& thread(const std::string& name, const std::vector<int>& sentPerBin, double firstMs,
                  double lastMs, std::optional<double> handledByMs) {
    return add("stress_thread", 50, [&](kiv::tools::JsonWriter& json) {
      int events = 0;
      // The total is summed from the bins so that the two cannot disagree: {50, 10} is written as
      // 60 events.
      for (const int sent : sentPerBin) events += sent;
      json.key("thread")
          .string(name)
          .key("events")
          .integer(events)
          .key("first_sent_ms")
          .literal(formatMs(firstMs))
          .key("last_sent_ms")
          .literal(formatMs(lastMs));
      if (handledByMs) json.key("handled_by_ms").literal(formatMs(*handledByMs));
      json.key("sent_per_bin").beginArray();
      for (const int sent : sentPerBin) json.integer(sent);
      json.endArray();
    });
  }
  // There is one sample fewer than the changes heard, so an observer that heard 4 has 3 samples;
  // without percentiles there are none. At most four percentiles may be passed, in the order of
  // `keys`, because the loop below indexes that array by position.
  RunText& observerDelays(const std::string& name, int heard, std::vector<double> percentiles) {
    return add("stress_observer", 50, [&](kiv::tools::JsonWriter& json) {
      json.key("observer")
          .string(name)
          .key("heard")
          .integer(heard)
          .key("samples")
          .integer(percentiles.empty() ? 0 : heard - 1);
      const char* keys[] = {"p50_ms", "p90_ms", "p99_ms", "max_ms"};
      for (std::size_t k = 0; k < percentiles.size(); ++k) {
        json.key(keys[k]).literal(formatMs(percentiles[k]));
      }
    });
  }
  RunText& stall(double fromMs, double toMs, int events) {
    return add("stress_stall", fromMs, [&](kiv::tools::JsonWriter& json) {
      json.key("to_ms").literal(formatMs(toMs)).key("events").integer(events);
    });
  }
  // Appends a line as it stands, for record types without a helper. The newline is added here, so
  // the argument must not end in one.
  RunText& raw(const std::string& line) {
    text_ += line + "\n";
    return *this;
  }

  // Reads the whole text afresh on each call and leaves it unchanged, so records can still be
  // added afterwards. Malformed text surfaces here as a RunError.
  Timeline timeline() const { return readTimeline(readRunRecords(text_)); }
  const std::string& text() const { return text_; }

 private:
  // The one place where a record is framed: the type and time come first, then whatever `members`
  // writes, then the closing brace and a newline. The callback runs before add() returns, so the
  // helpers' lambdas may capture their parameters by reference. Returning *this is what lets calls
  // be chained.
  template <typename Members>
  RunText& add(const char* type, double atMs, Members members) {
    kiv::tools::JsonWriter json(text_);
    json.beginObject().key("type").string(type).key("time_ms").literal(formatMs(atMs));
    members(json);
    json.endObject();
    text_ += '\n';
    return *this;
  }

  std::string text_;
};

// Moves on by one character after each find, not by the length of `part`, so overlapping matches
// would be counted too. The tags searched for here cannot overlap themselves.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++found;
  return found;
}

// Joins thread and observer with a slash, so a lane without an observer ends in one, as in
// "main/", and a subscriber's lane reads "subscriber-panel/panel". One list then checks names,
// pairing and order together.
std::vector<std::string> laneNames(const Timeline& timeline) {
  std::vector<std::string> names;
  for (const TimelineLane& lane : timeline.lanes) {
    names.push_back(lane.thread + "/" + lane.observer);
  }
  return names;
}

TEST(TimelineTest, ARunGivesItsLanesStepsEventsAndNotifications) {
  RunText run;
  run.start()
      .step("initModule", 1.0, 0.2, "TARV_MAINTENANCE")
      .step("infraRegisterModule", 1.1, 0.01, "main")
      .subscribe(2, 3, "panel", "subscriber-panel")
      .prepare(2.5, 4)
      .step("prepareModule", 2.8, 0.2, "TARV_MAINTENANCE")
      .event(10, 5, 0, "notifyConnectionMode", "engine", 1, "Online")
      .flag(10.2, "panel", true, false, 0.15)
      .handled(10.3, 0)
      .event(11, 6, 1, "notifyStartupEvent6", "engine", 4711, {}, "tray 2")
      .handled(11.2, 1)
      .pause(12, 7, 10)
      .unconfirmedStep("stopModule", 400, 300)
      .error(400.1, "step stopModule was not confirmed within 300 ms")
      .end(401, false);
  const Timeline timeline = run.timeline();

  EXPECT_EQ(timeline.run, "scenario test.scenario");
  EXPECT_EQ(timeline.module, "/opt/libk540wtz.so");
  // Lanes are ordered by role and not by first appearance: the subscriber's record precedes the
  // first engine event in the text, yet its lane comes last.
  EXPECT_THAT(laneNames(timeline),
              ElementsAre("main/", "engine/", "TARV_MAINTENANCE/", "subscriber-panel/panel"));
  EXPECT_EQ(timeline.lanes[0].role, TimelineLane::Role::Framework);
  EXPECT_EQ(timeline.lanes[1].role, TimelineLane::Role::Engine);
  EXPECT_EQ(timeline.lanes[2].role, TimelineLane::Role::Worker);
  EXPECT_EQ(timeline.lanes[3].role, TimelineLane::Role::Subscriber);

  ASSERT_EQ(timeline.steps.size(), 4u);
  EXPECT_TRUE(timeline.steps[0].posted);
  // Compared with a tolerance because it comes from a subtraction, 1.0 - 0.2. Times that are taken
  // straight from a record, such as handledByMs below, can be compared exactly.
  EXPECT_DOUBLE_EQ(timeline.steps[0].calledMs, 0.8);
  EXPECT_EQ(timeline.steps[0].where, "before the scenario's first line");
  EXPECT_FALSE(timeline.steps[1].posted);  // confirmed by the framework's own thread
  EXPECT_EQ(timeline.steps[2].where, "line 4: prepare");
  EXPECT_FALSE(timeline.steps[3].confirmed);
  // Without a confirmation there is no thread to show that the step ran elsewhere, so it does not
  // count as posted. That leaves initModule and prepareModule for the total of 2.
  EXPECT_FALSE(timeline.steps[3].posted);
  EXPECT_DOUBLE_EQ(timeline.steps[3].calledMs, 100);
  EXPECT_EQ(timeline.steps[3].where, "after line 7");
  EXPECT_EQ(timeline.postedSteps(), 2u);

  ASSERT_EQ(timeline.events.size(), 2u);
  EXPECT_EQ(timeline.events[0].label, "mode Online");
  // Tells which way the event drives the observers' flag: mode Online sets it on, while a startup
  // event has no say and gives std::nullopt.
  EXPECT_EQ(timeline.events[0].sets, true);
  EXPECT_EQ(timeline.events[0].line, 5u);
  EXPECT_EQ(timeline.events[0].handledByMs, 10.3);
  EXPECT_EQ(timeline.events[0].handledOn, "TARV_MAINTENANCE");
  EXPECT_EQ(timeline.events[1].label, "startup 6 4711 tray 2");
  EXPECT_EQ(timeline.events[1].sets, std::nullopt);

  ASSERT_EQ(timeline.notifications.size(), 1u);
  // A cause is a position in timeline.events and not an event's index. The change at 10.2 with a
  // delay of 0.15 goes back to 10.05, just after event 0 was sent at 10.
  EXPECT_EQ(timeline.notifications[0].cause, 0u);
  // Only the prepare and pause records add entries here; the lines that sent events or subscribed
  // are kept with their own objects. The pause lasts from 12 for 10 ms, hence its end at 22.
  ASSERT_EQ(timeline.scenarioLines.size(), 2u);
  EXPECT_EQ(timeline.scenarioLines[1].text, "pause 10 ms");
  EXPECT_DOUBLE_EQ(timeline.scenarioLines[1].untilMs, 22);
  EXPECT_THAT(timeline.errors, ElementsAre("step stopModule was not confirmed within 300 ms"));
  EXPECT_EQ(timeline.success, false);
}

TEST(TimelineTest, EngineLanesInNaturalOrderAndEachNotificationTracedToTheEventBehindIt) {
  RunText run;
  run.start("stress run").subscribe(0.6, std::nullopt, "observer-1", "subscriber-observer-1");
  // engine-10 sends first; engine-2 sends an event setting on just before the one of engine-1.
  run.event(1.000, std::nullopt, 9, "notifySessionEvent", "engine-10")
      .event(1.001, std::nullopt, 1, "notifyConnectionMode", "engine-2", 2, "Maintenance")
      .event(1.002, std::nullopt, 0, "notifyConnectionStatus", "engine-1", 3, "Lost")
      .event(1.003, std::nullopt, 4, "notifySessionEvent", "engine-1");
  for (const int index : {9, 1, 0, 4}) run.handled(2, index);
  // Off 0.5 ms after the first session event, on 1.0 ms after engine-1's status (the delay
  // runs from a moment a little after the send was stamped), off after the second session
  // event, and one change whose cause the host could not tell.
  run.flag(1.5, "observer-1", false, false, 0.5)
      .flag(2.0021, "observer-1", true, false, 0.9996)
      .flag(2.5, "observer-1", false, false, 1.497)
      .flag(2.6, "observer-1", true, false, std::nullopt)
      .end(3);
  const Timeline timeline = run.timeline();
  // Numbers in thread names are compared as numbers. Plain text order would put engine-10 before
  // engine-2, and order of sending would put it first of all.
  EXPECT_THAT(laneNames(timeline),
              ElementsAre("main/", "engine-1/", "engine-2/", "engine-10/", "TARV_MAINTENANCE/",
                          "subscriber-observer-1/observer-1"));
  ASSERT_EQ(timeline.notifications.size(), 4u);
  // Turns a notification's cause, which is a position in the list, into the event's own index,
  // since the two differ in this run. A notification without a cause stays std::nullopt.
  const auto causeIndex = [&timeline](std::size_t k) -> std::optional<std::size_t> {
    if (!timeline.notifications[k].cause) return std::nullopt;
    return timeline.events[*timeline.notifications[k].cause].index;
  };
  EXPECT_EQ(causeIndex(0), 9u);
  EXPECT_EQ(causeIndex(1), 0u);
  EXPECT_EQ(causeIndex(2), 4u);
  EXPECT_EQ(causeIndex(3), std::nullopt);
  EXPECT_EQ(timeline.steps.size(), 0u);
  EXPECT_EQ(timeline.events[0].label, "session");
  EXPECT_EQ(timeline.events[1].label, "mode Maintenance");
  EXPECT_EQ(timeline.events[2].label, "status Lost");
}

TEST(TimelineTest, ALongRunKeepsItsFirstAndLastEventsAndCountsWhatIsLeftOut) {
  RunText run;
  run.start("scenario long").subscribe(0.6, 1, "panel", "subscriber-panel");
  // Five events more than the two ends can hold, so exactly five must be left out, whatever the
  // value of kTimelineEdgeEvents.
  const int total = static_cast<int>(2 * kTimelineEdgeEvents) + 5;
  for (int k = 0; k < total; ++k) {
    const double at = 1 + k * 0.01;
    // Even events turn the flag on and odd ones turn it off, so each event has its own
    // notification 0.004 ms later. Leaving out an event therefore leaves out one notification as
    // well.
    run.event(at, k + 2, k, k % 2 == 0 ? "notifyConnectionMode" : "notifySessionEvent", "engine", 1)
        .flag(at + 0.004, "panel", k % 2 == 0, false, 0.004)
        .handled(at + 0.005, k);
  }
  const Timeline timeline = run.end(100).timeline();
  EXPECT_EQ(timeline.events.size(), 2 * kTimelineEdgeEvents);
  EXPECT_EQ(timeline.events[kTimelineEdgeEvents - 1].index, kTimelineEdgeEvents - 1);
  // The list closes up over the gap: positions run on, but the index jumps by the five events left
  // out, from kTimelineEdgeEvents - 1 to kTimelineEdgeEvents + 5.
  EXPECT_EQ(timeline.events[kTimelineEdgeEvents].index, kTimelineEdgeEvents + 5);
  ASSERT_EQ(timeline.gaps.size(), 1u);
  EXPECT_EQ(timeline.gaps[0].events, 5u);
  EXPECT_EQ(timeline.gaps[0].notifications, 5u);
  // The gap begins when the last event before it was handled, 0.005 ms after its sending, and not
  // at the sending itself. It ends where the first event after it was sent.
  EXPECT_DOUBLE_EQ(timeline.gaps[0].fromMs, 1 + (kTimelineEdgeEvents - 1) * 0.01 + 0.005);
  EXPECT_DOUBLE_EQ(timeline.gaps[0].toMs, 1 + (kTimelineEdgeEvents + 5) * 0.01);
  EXPECT_EQ(timeline.notifications.size(), 2 * kTimelineEdgeEvents);
  const std::string page = timelinePage(timeline);
  EXPECT_THAT(page, HasSubstr("data-events-left-out=\"5\" data-notifications-left-out=\"5\""));
  EXPECT_THAT(page, HasSubstr("Left out: 5 events and 5 notifications"));
  EXPECT_THAT(page, HasSubstr(">5 events and 5 notifications left out</text>"));
}

// One text that must be refused. `line` counts from 1 through the joined text, and `reason` must
// equal the error's whole message, so rewording a message means changing it here too.
struct BadRun {
  const char* what;
  std::string text;
  std::size_t line;
  std::string reason;
};

TEST(TimelineTest, ARunThatIsNotWholeIsNamedByItsLine) {
  const std::string start = RunText().start().text();
  const std::string end = RunText().end(9).text();
  const std::string event = RunText().event(1, 2, 0, "notifySessionEvent", "engine").text();
  const BadRun cases[] = {
      {"no end", start + RunText().step("initModule", 1, 0.1, "w").text(), 2,
       "the run stops after this record, without its 'end' record: the file is cut short"},
      {"a record after the end", start + end + end, 3, "a record after the run's 'end' record"},
      {"a step before the start", RunText().step("initModule", 1, 0.1, "w").text() + end, 1,
       "a 'step' record before the run's 'start' record"},
      {"two starts", start + start + end, 2, "a second 'start' record"},
      {"a handling of no event", start + RunText().handled(2, 7).text() + end, 2,
       "a handling time for event 7, which no event record before it announced"},
      {"a handling before its event", start + RunText().handled(2, 0).text() + event + end, 2,
       "a handling time for event 0, which no event record before it announced"},
      {"two handlings", start + event + RunText().handled(2, 0).handled(3, 0).text() + end, 4,
       "a second handling time for event 0"},
      {"one event twice", start + event + event + end, 3, "a second event record for event 0"},
      {"an event without its thread",
       start +
           R"({"type":"event","time_ms":1,"index":0,"event":"notifySessionEvent"})"
           "\n" +
           end,
       2, "'event' record without the text 'thread'"},
      {"a step without its confirmation",
       start +
           R"({"type":"step","time_ms":1,"step":"initModule"})"
           "\n" +
           end,
       2, "'step' record without the value 'confirmed'"},
      {"a flag whose value is a text",
       start +
           R"({"type":"flag","time_ms":1,"observer":"a","value":"on","thread":"w","prepare":false})"
           "\n" +
           end,
       2, "'flag' record whose 'value' is not true or false"},
      {"a profile before the stress record", start + RunText().bin(1, 2, 0).text() + end, 2,
       "a 'stress_bin' record before the run's 'stress' record"},
      {"a thread's sends for other bins than the run's",
       start +
           RunText().stress(0.6, 4, 1, 1).bin(1, 2, 0).thread("engine-1", {1, 3}, 1, 3, 4).text() +
           end,
       4, "a count of sends for 2 bins, after 1 'stress_bin' records"},
      {"a thread's sends that are no counts",
       start + RunText().stress(0.6, 4, 1, 1).text() +
           R"({"type":"stress_thread","time_ms":1,"thread":"engine-1","events":1,"first_sent_ms":1,"last_sent_ms":1,"sent_per_bin":[-1]})"
           "\n" +
           end,
       3,
       "'stress_thread' record whose 'sent_per_bin' is not a list of whole numbers from 0 to 2^53"},
      {"a start without its framework thread",
       R"({"type":"start","time_ms":0,"module":"m","run":"r"})"
       "\n" +
           end,
       1, "'start' record without the text 'framework_thread'"},
  };
  for (const BadRun& row : cases) {
    SCOPED_TRACE(row.what);
    try {
      readTimeline(readRunRecords(row.text));
      // Reached only if the text was accepted. It records a failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
      EXPECT_EQ(error.line(), row.line);
      EXPECT_EQ(std::string(error.what()), row.reason);
    }
  }
}

TEST(TimelineTest, RecordsOfOtherKindsArePassedOverAndARunThatNeverLoadedIsDrawnEmpty) {
  // An error and an end are accepted without a start record, unlike a step, which is refused
  // before it. This is the shape of a run whose module could not be loaded, so it must still give
  // a page.
  const Timeline timeline = RunText()
                                .error(0.1, "cannot load module library x")
                                .raw(R"({"type":"trace","time_ms":0.2,"text":"?"})")
                                .end(0.3, false)
                                .timeline();
  EXPECT_TRUE(timeline.lanes.empty());
  EXPECT_THAT(timeline.errors, ElementsAre("cannot load module library x"));
  const std::string page = timelinePage(timeline);
  EXPECT_THAT(page, HasSubstr("<li>error: cannot load module library x (at 0.100 ms)</li>"));
  EXPECT_THAT(page, HasSubstr("tarv-host timeline: a run without its module"));
}

TEST(TimelineTest, AFailedRunSaysWhyAndMarksEachReasonThatHasATime) {
  struct Case {
    const char* what;
    RunText records;  // between the start and the end
    std::string signal;
    std::vector<std::string> reasons;  // in the page's header
    // Counts the reasons that have a moment to point at. A failed check is listed without a time
    // and gets no mark, while an error or a signal gets one at its record's time.
    std::size_t marks;                 // on the chart
  };
  const Case cases[] = {
      {"a failed check",
       RunText()
           .check(5, "no repeats", false, "observer-3 heard on twice in a row (calls 1 and 2)")
           .check(5.1, "same values", true),
       {},
       {"check FAILED: no repeats (observer-3 heard on twice in a row (calls 1 and 2))"},
       0},
      {"a timeout",
       RunText().error(3.25, "the worker did not run a task within 2 ms"),
       {},
       {"error: the worker did not run a task within 2 ms (at 3.250 ms)"},
       1},
      {"an output failure",
       RunText().error(2.5, "cannot write the output: No space left on device"),
       {},
       {"error: cannot write the output: No space left on device (at 2.500 ms)"},
       1},
      {"a signal", RunText(), "SIGINT", {"stopped by SIGINT (at 9.000 ms)"}, 1},
      {"no reason told", RunText(), {}, {}, 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    // Each case is wrapped in the same start, lifecycle and failing end, so only the records
    // between them and the signal decide what is listed. The end at 9 is the time shown for the
    // signal.
    const Timeline timeline =
        readTimeline(readRunRecords(RunText().start().lifecycle(1).text() + row.records.text() +
                                    RunText().end(9, false, row.signal).text()));
    const std::string page = timelinePage(timeline);
    EXPECT_THAT(page, HasSubstr("The run FAILED."));
    if (row.reasons.empty()) {
      EXPECT_THAT(page, HasSubstr("Its records give no reason."));
    }
    std::vector<std::string> listed;
    // Collects the text of every list item on the page, so a reason too many fails as surely as
    // one missing. The 4 is the length of the opening tag.
    for (std::size_t at = page.find("<li>"); at != std::string::npos;
         at = page.find("<li>", at + 1)) {
      listed.push_back(page.substr(at + 4, page.find("</li>", at) - at - 4));
    }
    EXPECT_EQ(listed, row.reasons);
    EXPECT_EQ(count(page, "<g class=\"problem\">"), row.marks);
  }
}

TEST(TimelineTest, AStressRunGivesEveryEngineThreadItsLaneAndItsProfileToTheSummary) {
  RunText run;
  run.start("stress run")
      .stress(0.5, 60, 3, 1)
      .subscribe(0.6, std::nullopt, "observer-1", "subscriber-observer-1");
  // Its window: engine-1's events alone, more than the chart draws, the middle left out.
  const int window = static_cast<int>(2 * kStressDetailEvents) + 4;
  for (int k = 0; k < window; ++k) {
    run.event(1 + k * 0.01, std::nullopt, k, "notifyConnectionMode", "engine-1", 1, "Online")
        .handled(1.005 + k * 0.01, k);
  }
  run.raw(
      R"({"type":"left_out","time_ms":40,"events":7,"notifications":5,"from_ms":1.3,"to_ms":1.35})");
  // The profile's own totals are 61 events sent (50 + 10 from engine-1 and 1 from engine) and 3
  // changes heard (3 + 0). The page's overview must show these sums, while its headline takes the
  // 60 events and 3 threads from the stress record.
  run.bin(1, 2, 3, {0.1, 0.2, 0.9})
      .bin(2, 3, 0)
      .thread("engine-1", {50, 10}, 1, 2.9, 3.0)
      .thread("engine-2", {0, 0}, 0, 0, std::nullopt)
      .thread("engine-3", {0, 0}, 0, 0, 2.0)
      .thread("engine", {0, 1}, 2.95, 2.95, 2.99)
      .observerDelays("observer-1", 4, {0.2, 0.8, 0.9, 0.9})
      .stall(2.1, 2.9, 12);
  const Timeline timeline = run.end(60).timeline();

  // engine-2 and engine-3 sent nothing in the window and still get lanes. The thread named engine,
  // without a number, sorts before the numbered ones.
  EXPECT_THAT(laneNames(timeline),
              ElementsAre("main/", "engine/", "engine-1/", "engine-2/", "engine-3/",
                          "TARV_MAINTENANCE/", "subscriber-observer-1/observer-1"));
  ASSERT_TRUE(timeline.stress);
  EXPECT_EQ(timeline.stress->threads, 3u);
  EXPECT_TRUE(timeline.stress->profiled);
  ASSERT_EQ(timeline.stress->bins.size(), 2u);
  EXPECT_EQ(timeline.stress->bins[0].medianMs, 0.2);
  EXPECT_EQ(timeline.stress->bins[1].maxMs, std::nullopt);
  ASSERT_EQ(timeline.stress->engines.size(), 4u);
  EXPECT_EQ(timeline.stress->engines[0].sentPerBin, (std::vector<std::uint64_t>{50, 10}));
  EXPECT_EQ(timeline.stress->engines[1].handledByMs, std::nullopt);
  ASSERT_TRUE(timeline.stress->stall);
  EXPECT_EQ(timeline.stress->stall->eventsSent, 12u);
  // The chart's cut and the window's gap are one stretch left out.
  EXPECT_EQ(timeline.events.size(), 2 * kStressDetailEvents);
  ASSERT_EQ(timeline.gaps.size(), 1u);
  // 7 that the record reports and 4 that the chart cuts, added up in a single gap and not drawn as
  // two.
  EXPECT_EQ(timeline.gaps[0].events, 7u + 4u);
  EXPECT_DOUBLE_EQ(timeline.gaps[0].fromMs, 1.005 + (kStressDetailEvents - 1) * 0.01);
  // It ends where the first of the last events drawn was sent.
  EXPECT_DOUBLE_EQ(timeline.gaps[0].toMs, 1 + (window - kStressDetailEvents) * 0.01);

  const std::string page = timelinePage(timeline);
  EXPECT_THAT(page, HasSubstr("60 events from 3 engine threads to 1 observers"));
  EXPECT_THAT(page, HasSubstr("id=\"overview\" width="));
  EXPECT_THAT(page, HasSubstr("data-bins=\"2\" data-events=\"61\" data-changes=\"3\""));
  // Each name includes its closing quote, so "engine" cannot be satisfied by "engine-1" and every
  // row is matched by its exact name.
  for (const char* engine : {"engine-1\" data-events=\"60\"", "engine-2\" data-events=\"0\"",
                             "engine-3\" data-events=\"0\"", "engine\" data-events=\"1\""}) {
    EXPECT_THAT(page, HasSubstr(std::string("<g class=\"rate\" data-thread=\"") + engine))
        << engine;
    EXPECT_THAT(page, HasSubstr(std::string("<tr data-thread=\"") + engine)) << engine;
  }
  EXPECT_THAT(page, HasSubstr("<td>not recorded</td>"));
  EXPECT_THAT(page,
              HasSubstr("<tr data-observer=\"observer-1\" data-heard=\"4\">\n<td>observer-1</td>\n"
                        "<td>4</td>\n<td>3</td>\n<td>0.200</td>\n<td>0.800</td>\n<td>0.900</td>\n"
                        "<td>0.900</td>"));
  // The length is the stall's end less its start: 2.9 - 2.1 is 0.8 ms. The worst delay below is
  // the largest maximum among the bins, 0.9 in the first, which is why it is placed between 1 and
  // 2 ms.
  EXPECT_THAT(page, HasSubstr("Longest stall: for 0.800 ms, from 2.100 ms to 2.900 ms"));
  EXPECT_THAT(page, HasSubstr("Worst delay to the first observer to hear a change: 0.900 ms, heard "
                              "between 1.000 ms and 2.000 ms."));
  EXPECT_THAT(page, HasSubstr("the chart shows the first " + std::to_string(kStressDetailEvents) +
                              " and the last " + std::to_string(kStressDetailEvents) + " events."));
  // The bars: engine-1's two bins, the last event's one, the changes' one.
  EXPECT_EQ(count(page, "<g data-count="), 4u);
  EXPECT_THAT(page,
              HasSubstr("<title>50 events sent by engine-1 from 1.000 ms to 2.000 ms</title>"));
}

// Gaps are listed in order, with the three vectors running in parallel. `worstAt` is a position
// from 0 to 149, or -1 for an event outside the window, but `gapAfter` holds event indices, which
// are 1000 higher after the window's own gap.
struct WorstStretchCase {
  const char* what;
  int worstAt;  // the position of the worst delay's event among the window's
  std::vector<std::size_t> gapEvents;
  std::vector<std::size_t> gapNotifications;
  std::vector<std::size_t> gapAfter;  // the index of the event drawn before each gap
  bool drawn;
};

// A stress run's window of 150 events, one notification each: 100, then 1000 left out by the
// host after event 99, then 50. The chart keeps its first and last 24 and the 12 before and
// after the worst delay's event; between stretches kept, a gap counts what the chart and the
// window left out there.
TEST(TimelineTest, AStressRunDrawsTheStretchAroundItsWorstDelayWithAGapEachSide) {
  // In the first case the chart keeps positions 0 to 23, 48 to 72 and 126 to 149. That leaves out
  // 24 to 47, which is 24 events, and 73 to 125, which is 53 plus the window's 1000. With the
  // worst at 30, the stretch 18 to 42 runs into the first 24, so one gap of 83 + 1000 remains.
  const WorstStretchCase cases[] = {
      {"apart from both ends and the window's gap",
       60,
       {24, 53 + 1000},
       {24, 53 + 700},
       {23, 72},
       true},
      {"joining the first events", 30, {83 + 1000}, {83 + 700}, {42}, true},
      {"beside the window's gap", 110, {74, 1000, 3}, {74, 700, 3}, {23, 99, 1122}, true},
      {"not in the window", -1, {102 + 1000}, {102 + 700}, {23}, false},
  };
  for (const WorstStretchCase& row : cases) {
    SCOPED_TRACE(row.what);
    RunText run;
    run.start("stress run")
        .stress(0.5, 1149, 1, 1)
        .subscribe(0.6, std::nullopt, "observer-1", "subscriber-observer-1");
    // Positions from 100 on skip the thousand indices that the window left out, so position 100 is
    // event 1100 and the last one, 149, is event 1149.
    const auto indexAt = [](int k) { return k < 100 ? k : k + 1000; };
    for (int k = 0; k < 150; ++k) {
      const double at = 1 + k * 0.01;
      run.event(at, std::nullopt, indexAt(k),
                k % 2 == 0 ? "notifyConnectionMode" : "notifySessionEvent", "engine-1", 1, "Online")
          .handled(at + 0.005, indexAt(k))
          .flag(at + 0.004, "observer-1", k % 2 == 0, false, 0.004);
    }
    // after_event ties the gap to event 99, so it can be placed by index even when events around
    // it are close in time.
    run.raw(
        R"({"type":"left_out","time_ms":40,"events":1000,"notifications":700,"from_ms":2.0,"to_ms":2.0,"after_event":99})");
    // 5000 is beyond the last index, 1149, so no event of the window matches it. The worst delay
    // is still read, but it has no stretch on the chart and worstDrawn stays false.
    const int worst = row.worstAt < 0 ? 5000 : indexAt(row.worstAt);
    const double sent = row.worstAt < 0 ? 3.0 : 1 + row.worstAt * 0.01;
    run.bin(1, 3, 150, {0.004, 0.004, 0.004})
        .thread("engine-1", {1150}, 1, 2.49, 2.5)
        .raw(R"({"type":"stress_worst","time_ms":)" + formatMs(sent) + R"(,"index":)" +
             std::to_string(worst) + R"(,"thread":"engine-1","heard_ms":)" +
             formatMs(sent + 0.004) + R"(,"delay_ms":0.004})");
    const Timeline timeline = run.end(60).timeline();
    ASSERT_TRUE(timeline.stress && timeline.stress->worst);
    EXPECT_EQ(timeline.stress->worstDrawn, row.drawn);
    ASSERT_EQ(timeline.gaps.size(), row.gapEvents.size());
    std::size_t events = 0;
    std::size_t notifications = 0;
    for (std::size_t k = 0; k < timeline.gaps.size(); ++k) {
      EXPECT_EQ(timeline.gaps[k].events, row.gapEvents[k]) << k;
      EXPECT_EQ(timeline.gaps[k].notifications, row.gapNotifications[k]) << k;
      EXPECT_EQ(timeline.gaps[k].afterEvent, row.gapAfter[k]) << k;
      EXPECT_LE(timeline.gaps[k].fromMs, timeline.gaps[k].toMs) << k;
      events += timeline.gaps[k].events;
      notifications += timeline.gaps[k].notifications;
    }
    // Nothing may be lost or counted twice between the chart and its gaps: 150 events in the
    // window and 1000 left out make 1150, and 150 notifications with 700 left out make 850.
    EXPECT_EQ(timeline.events.size() + events, 1150u);
    EXPECT_EQ(timeline.notifications.size() + notifications, 850u);
    // Every notification drawn has its event drawn, and each event its notification.
    for (const TimelineNotification& notification : timeline.notifications)
      EXPECT_TRUE(notification.cause);
    for (const TimelineEvent& event : timeline.events)
      EXPECT_TRUE(event.firstEffect) << event.index;
    const std::string page = timelinePage(timeline);
    EXPECT_EQ(count(page, "id=\"worst-mark\""), row.drawn ? 1u : 0u);
    EXPECT_EQ(count(page, "the 12 sent before and the 12 after the event with the worst delay."),
              row.drawn ? 1u : 0u);
    // Every gap must also be drawn, including the window's own when it stands alone between two
    // stretches that are kept.
    EXPECT_EQ(count(page, "<g class=\"gap\">"), row.gapEvents.size());
  }
}

// A worker so far behind that it handled every event of the window after the last was sent:
// both gaps, before and after the worst delay's stretch, begin at that moment, and are drawn
// one below the other, their labels apart.
TEST(TimelinePageTest, TwoGapsAtOneMomentAreDrawnOneBelowTheOther) {
  RunText run;
  run.start("stress run")
      .stress(0.5, 150, 1, 1)
      .subscribe(0.6, std::nullopt, "observer-1", "subscriber-observer-1");
  // Sending ends at 2.49 and every handling is at 5.0. A gap starts at the handling of the event
  // before it, so both start at 5.0 although their events were sent at different times.
  for (int k = 0; k < 150; ++k) {
    run.event(1 + k * 0.01, std::nullopt, k, "notifyConnectionMode", "engine-1", 1, "Online")
        .handled(5.0, k);
  }
  run.bin(1, 5, 0)
      .thread("engine-1", {150}, 1, 2.49, 5.0)
      .raw(
          R"({"type":"stress_worst","time_ms":1.600,"index":60,"thread":"engine-1","heard_ms":5.0,"delay_ms":3.4})");
  const Timeline timeline = run.end(60).timeline();
  // The worst delay's event is 60, so events 24 to 47 and 73 to 125 are left out, as two separate
  // gaps.
  ASSERT_EQ(timeline.gaps.size(), 2u);
  EXPECT_EQ(timeline.gaps[0].fromMs, timeline.gaps[1].fromMs);
  const std::string page = timelinePage(timeline);
  std::vector<std::pair<double, double>> boxes;  // each gap's top and bottom
  for (std::size_t at = page.find("<g class=\"gap\">"); at != std::string::npos;
       at = page.find("<g class=\"gap\">", at + 1)) {
    // Finds the numbers in the group's first rectangle: 4 and 9 are the lengths of the attribute
    // text up to the opening quote, and std::stod stops reading at the closing one. The attributes
    // must stay in this order, y before height.
    const std::size_t y = page.find(" y=\"", page.find("<rect", at)) + 4;
    const std::size_t height = page.find(" height=\"", y) + 9;
    const double top = std::stod(page.substr(y));
    boxes.emplace_back(top, top + std::stod(page.substr(height)));
  }
  ASSERT_EQ(boxes.size(), 2u);
  // Compares the second box's top with the first one's bottom, so boxes that merely touch are
  // accepted. The tops and bottoms are drawing coordinates, not times.
  EXPECT_GE(boxes[1].first, boxes[0].second) << boxes[0].first << " " << boxes[1].first;
}

TEST(TimelineTest, AStressRunThatEndedBeforeItsProfileSaysSo) {
  const Timeline timeline = RunText()
                                .start("stress run")
                                .stress(0.5, 6001, 4, 3)
                                .lifecycle(1)
                                .error(2, "the module's worker did not run a task within 2 ms")
                                .end(3, false)
                                .timeline();
  // With no event and no profile, the four engine lanes come from the stress record's thread count
  // alone. No observer subscribed before the failure, so there is no subscriber lane.
  EXPECT_THAT(laneNames(timeline), ElementsAre("main/", "engine-1/", "engine-2/", "engine-3/",
                                               "engine-4/", "TARV_MAINTENANCE/"));
  const std::string page = timelinePage(timeline);
  EXPECT_THAT(
      page, HasSubstr("The run&#39;s records hold no profile (the run ended before it wrote one"));
  EXPECT_THAT(page, Not(HasSubstr("id=\"overview\"")));
}

// The names of every tag the page opens or closes.
std::set<std::string> tagNames(const std::string& page) {
  std::set<std::string> names;
  for (std::size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
    std::size_t begin = at + 1;
    if (begin < page.size() && page[begin] == '/') ++begin;
    const std::size_t end = page.find_first_of(" \t\n>/", begin);
    names.insert(page.substr(begin, end - begin));
  }
  return names;
}

// The number the page's chart gives as `attribute`.
double chartAttribute(const std::string& page, const std::string& attribute) {
  const std::size_t chart = page.find("id=\"chart\"");
  const std::size_t at = page.find(" " + attribute + "=\"", chart);
  if (chart == std::string::npos || at == std::string::npos) return -1;
  return std::stod(page.substr(at + attribute.size() + 3));
}

// The (x, y) where the line of the `nth` group that begins with `group` starts or ends.
std::pair<std::string, std::string> linePoint(const std::string& page, const std::string& group,
                                              std::size_t nth, bool start) {
  std::size_t at = page.find(group);
  for (std::size_t k = 0; k < nth && at != std::string::npos; ++k) at = page.find(group, at + 1);
  if (at == std::string::npos) return {"no such group", ""};
  const std::size_t line = page.find("<line ", at);
  const auto attribute = [&](const std::string& name) {
    const std::size_t begin = page.find(" " + name + "=\"", line) + name.size() + 3;
    return page.substr(begin, page.find('"', begin) - begin);
  };
  return start ? std::make_pair(attribute("x1"), attribute("y1"))
               : std::make_pair(attribute("x2"), attribute("y2"));
}
std::pair<std::string, std::string> lineStart(const std::string& page, const std::string& group,
                                              std::size_t nth) {
  return linePoint(page, group, nth, true);
}
std::pair<std::string, std::string> lineEnd(const std::string& page, const std::string& group,
                                            std::size_t nth) {
  return linePoint(page, group, nth, false);
}

// The complete set of tags that the page may use; script, link, img and a are absent, so one of
// them fails the test. A new element in the page has to be added here deliberately.
const std::set<std::string> kPageTags = {
    "!DOCTYPE", "html",  "head", "meta", "title", "style",   "body", "header",
    "h1",       "p",     "ul",   "li",   "span",  "div",     "svg",  "defs",
    "marker",   "path",  "g",    "line", "rect",  "circle",  "text", "section",
    "h2",       "table", "tr",   "th",   "td",    "polyline"};

TEST(TimelinePageTest, EveryTextFromTheRunIsEscapedAndNothingRunsOrLoads) {
  // Covers markup, both kinds of quote, a CDATA end, two control characters, a byte that is not
  // valid UTF-8 and a valid two-byte letter. The space after \xff is needed: a hex escape takes in
  // every hex digit that follows, and "caf" consists of them.
  const std::string hostile =
      "<script>alert('x')</script> & \"q\" ]]> </svg> \x01\x7f\xff caf\xc3\xa9";
  RunText run;
  // The text goes into the run's name, each thread name, the observer, a step name, an event's
  // text and an error, so every path by which the log's words reach the page is tried at once.
  run.start("scenario " + hostile, "main" + hostile)
      .subscribe(1, 2, "panel" + hostile, "subscriber" + hostile)
      .event(2, 3, 0, "notifyStartupEvent6", "engine" + hostile, 4711, {}, hostile)
      .handled(2.5, 0, "worker" + hostile)
      .flag(3, "panel" + hostile, true, false, 0.5, "worker" + hostile)
      .step("stopModule" + hostile, 4, 0.2, "worker" + hostile)
      .error(4.5, hostile)
      .end(5);
  const std::string page = timelinePage(run.timeline());
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, Not(HasSubstr("]]>")));
  // The byte 0xff cannot occur in valid UTF-8, so finding it would mean that the raw input had
  // been passed on.
  EXPECT_THAT(page, Not(HasSubstr("\xff")));
  for (const std::string& name : tagNames(page)) EXPECT_EQ(kPageTags.count(name), 1u) << name;
  // The two control characters become the replacement character U+FFFD, while the stray byte comes
  // back as the letter that its JSON escape names. The accented letter passes through unchanged.
  const std::string escaped =
      "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot; ]]&gt; &lt;/svg&gt; "
      "\xef\xbf\xbd\xef\xbf\xbd\xc3\xbf caf\xc3\xa9";  // the JSON line held \u00ff
  EXPECT_THAT(page, HasSubstr("<h1>tarv-host timeline: scenario " + escaped + "</h1>"));
  EXPECT_THAT(page, HasSubstr("<li>error: " + escaped + " (at 4.500 ms)</li>"));
  EXPECT_THAT(page, HasSubstr("subscriber" + escaped));
  // Checks only the beginning of the event's text. The first 20 characters end right after
  // "alert(", so no escaped character is cut in half.
  EXPECT_THAT(page, HasSubstr("startup 6 4711 " + escaped.substr(0, 20)));
  // Nothing is loaded from elsewhere and no script may run.
  EXPECT_THAT(page, HasSubstr("content=\"default-src 'none'; style-src 'unsafe-inline'\""));
  EXPECT_THAT(page, Not(HasSubstr("href")));
  // The equals sign matters: the policy checked above contains "default-src" and "style-src",
  // which a search for "src" alone would find.
  EXPECT_THAT(page, Not(HasSubstr("src=")));
}

TEST(TimelinePageTest, ThePageDrawsAnArrowForEachPostedStepTwiceEachEventAndEachNotification) {
  RunText run;
  run.start()
      .lifecycle(1)
      .subscribe(3, 1, "panel", "subscriber-panel")
      .subscribe(3.5, 2, "desk", "subscriber-desk");
  // The first event reaches two observers and the second only one, which makes 3 notifications for
  // 2 events. The second has no handled() call, so its end on the worker's lane has to come from
  // its notification at 5.1.
  run.event(4, 3, 0, "notifyConnectionMode", "engine", 1, "Online")
      .flag(4.1, "panel", true, false, 0.1)
      .flag(4.2, "desk", true, false, 0.2)
      .handled(4.3, 0)
      .event(5, 4, 1, "notifySessionEvent", "engine")  // its handling not recorded
      .flag(5.1, "panel", false, false, 0.1)
      .end(6);
  const Timeline timeline = run.timeline();
  const std::string page = timelinePage(timeline);
  // 14 arrows for the seven posted steps, 2 for the events and 3 for the notifications, 19 in all.
  // The counts by kind below split up the same total.
  EXPECT_EQ(count(page, "<g class=\"arrow "), 2 * 7 + 2 + 3u);
  EXPECT_EQ(count(page, "<g class=\"arrow step step-call\">"), 7u);
  EXPECT_EQ(count(page, "<g class=\"arrow step step-confirmation\">"), 7u);
  EXPECT_EQ(count(page, "<g class=\"arrow event\">"), 2u);
  EXPECT_EQ(count(page, "<g class=\"arrow notification on\">"), 2u);
  EXPECT_EQ(count(page, "<g class=\"arrow notification off\">"), 1u);
  EXPECT_EQ(count(page, "<g class=\"mark step\">"), 14u);
  EXPECT_EQ(count(page, "<g class=\"mark subscription\">"), 2u);
  EXPECT_THAT(page, HasSubstr("data-posted-steps=\"7\" data-events=\"2\" data-notifications=\"3\" "
                              "data-events-left-out=\"0\" data-notifications-left-out=\"0\""));
  EXPECT_THAT(page, HasSubstr("Nothing was left out."));
  // Every mark has its tooltip: a title first in its group.
  std::size_t titled = 0;
  for (const char* kind : {"<g class=\"arrow ", "<g class=\"mark "}) {
    for (std::size_t at = page.find(kind); at != std::string::npos; at = page.find(kind, at + 1)) {
      // The group's tag ends, its title begins and is not empty.
      const std::size_t close = page.find('>', at);
      if (page.compare(close, 9, ">\n<title>") == 0 &&
          page.compare(close + 9, 8, "</title>") != 0) {
        ++titled;
      }
    }
  }
  // Comparing with the number of arrows and marks shows that each has a title that is not empty,
  // whatever its kind, including kinds added later under these two class prefixes.
  EXPECT_EQ(titled, count(page, "<g class=\"arrow ") + count(page, "<g class=\"mark "));
  // The exact times, the scenario line and the delay since the cause.
  EXPECT_THAT(page, HasSubstr("line 3: mode Online (notifyConnectionMode)&#10;sent at 4.000 ms by "
                              "engine&#10;the worker began handling it by 4.100 ms (its first "
                              "notification), 0.100 ms after it was sent&#10;handled by the worker "
                              "TARV_MAINTENANCE by 4.300 ms at the latest, 0.300 ms after it was "
                              "sent (an upper bound"));
  // Each event's arrow ends where its first notification starts, not at the later handling
  // time; the second event, of no recorded handling, where its notification starts.
  EXPECT_EQ(lineEnd(page, "<g class=\"arrow event\">", 0),
            lineStart(page, "<g class=\"arrow notification on\">", 0));
  // This event's line ends at the notification that turned the flag off, the page's only one of
  // that class.
  EXPECT_EQ(lineEnd(page, "<g class=\"arrow event\">", 1),
            lineStart(page, "<g class=\"arrow notification off\">", 0));
  EXPECT_THAT(page,
              HasSubstr("<title>desk heard on at 4.200 ms, called on TARV_MAINTENANCE&#10;0.200 "
                        "ms after the sending of line 3: mode Online</title>"));
  EXPECT_THAT(page, HasSubstr("its handling was not recorded"));
  // The times follow from lifecycle(1) and its wait of 0.05: confirmed at 1.1, called at 1.05.
  EXPECT_THAT(page, HasSubstr("<title>initModule called at 1.050 ms on main&#10;before the "
                              "scenario&#39;s first line&#10;initModule confirmed on "
                              "TARV_MAINTENANCE, seen by the framework at 1.100 ms, 0.050 ms after "
                              "the call</title>"));
}

TEST(TimelinePageTest, AnEmptyScenarioDrawsJustTheLifecycle) {
  const std::string page = timelinePage(RunText().start().lifecycle(1).end(3).timeline());
  EXPECT_EQ(count(page, "<g class=\"arrow "), 2 * 7u);
  // Engine and subscriber lanes appear only once something uses them, so a run with just a
  // lifecycle has none.
  EXPECT_EQ(count(page, "<g class=\"lane-label\">"), 2u);  // the framework and the worker
  EXPECT_THAT(page, HasSubstr("The run succeeded."));
}

TEST(TimelinePageTest, ALongQuietStretchIsShortenedAndTheAxisSaysByHowMuch) {
  RunText run;
  run.start()
      .pause(1, 1, 10000)
      .event(10001.5, 2, 0, "notifySessionEvent", "engine")
      .handled(10001.625, 0)
      .end(10002);
  const std::string page = timelinePage(run.timeline());
  EXPECT_THAT(page, HasSubstr(">+10000.000 ms</text>"));
  EXPECT_THAT(page,
              HasSubstr("<title>10000.000 ms shortened, from 1.000 ms to 10001.000 ms</title>"));
  // The lower bound also catches a missing attribute, for which chartAttribute gives -1; the upper
  // bound alone would accept that. Staying under 400 shows that the 10000 ms do not take space in
  // proportion.
  EXPECT_GT(chartAttribute(page, "height"), 0.0);
  EXPECT_LT(chartAttribute(page, "height"), 400.0);
}

}  // namespace
}  // namespace kiv::host
