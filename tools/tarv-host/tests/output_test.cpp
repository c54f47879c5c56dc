/*
 * Pins down the exact bytes that Output writes, in its text and JSON forms, to the output stream
 * and the error stream. Table rows hold a small function that makes one call on an Output, and
 * expectInBothForms runs it on a fresh Output of each form with a clock fixed at 7.5 ms, so that
 * the expected strings can be literal. Other tests keep one Output across several calls, because
 * they check state that builds up: a failed write, the end record and the copy sink. The last test
 * covers the conversion from steady-clock moments to the output's own time.
 */
#include "output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kiv::host {
namespace {

// Writes with `write` to an Output of each form, at the time 7.5 ms: the text form must put
// `text` on the output stream, the JSON form `json`, and both `errors` on the error stream.
void expectInBothForms(const std::function<void(Output&)>& write, const std::string& text,
                       const std::string& json, const std::string& errors) {
  // Each form gets new streams and a new Output, so nothing written or remembered in the text pass
  // can leak into the JSON pass.
  for (const bool inJson : {false, true}) {
    std::ostringstream out;
    std::ostringstream errorStream;
    Output output(out, errorStream, inJson ? Output::Format::Json : Output::Format::Text,
                  [] { return 7.5; });
    write(output);
    EXPECT_EQ(out.str(), inJson ? json : text) << (inJson ? "JSON" : "text");
    // The error stream is compared with the same string in both passes: choosing JSON changes the
    // output stream, not what a person reads on the error stream.
    EXPECT_EQ(errorStream.str(), errors) << (inJson ? "JSON" : "text");
  }
}

// Each kind of error: its line on the error stream in both forms, and in JSON an error object.
TEST(OutputErrorTest, ErrorsGoToTheErrorStreamAndInJsonAlsoToTheLines) {
  struct Case {
    const char* what;
    // Takes the Output by reference because expectInBothForms calls it twice, once for each form.
    std::function<void(Output&)> write;
    std::string errors;
    // Empty where the JSON form writes no record, as for a note.
    std::string json;
  };
  // Prefixes differ by kind: error() puts "tarv-host: error: " before its text, usageError() only
  // "tarv-host: " and adds the hint about --help, which the JSON message leaves out. The last
  // argument of scenarioProblem decides whether "tarv-host: " goes in front on the error stream;
  // the JSON message has no prefix in either case.
  const Case cases[] = {
      {"an error", [](Output& o) { o.error("bad \"thing\""); }, "tarv-host: error: bad \"thing\"\n",
       R"({"type":"error","time_ms":7.500,"message":"bad \"thing\""})"
       "\n"},
      {"a bad command line", [](Output& o) { o.usageError("unknown option '--x'"); },
       "tarv-host: unknown option '--x'\nTry 'tarv-host --help'.\n",
       R"({"type":"error","time_ms":7.500,"message":"unknown option '--x'"})"
       "\n"},
      {"a bad scenario line",
       [](Output& o) {
         o.scenarioError("a\x1b.scenario", {3, "unknown command 'x'"});
       },
       "a\\u001b.scenario:3: unknown command 'x'\n",
       R"({"type":"error","time_ms":7.500,"message":"a\\u001b.scenario:3: unknown command 'x'",)"
       R"("file":"a\u001b.scenario","line":3,"reason":"unknown command 'x'"})"
       "\n"},
      {"a scenario that cannot be read",
       [](Output& o) { o.scenarioProblem("d", "cannot read scenario 'd': Is a directory", true); },
       "tarv-host: cannot read scenario 'd': Is a directory\n",
       R"({"type":"error","time_ms":7.500,"message":"cannot read scenario 'd': Is a directory","file":"d"})"
       "\n"},
      {"a scenario given up",
       [](Output& o) { o.scenarioProblem("b", "b: giving up after 20 errors", false); },
       "b: giving up after 20 errors\n",
       R"({"type":"error","time_ms":7.500,"message":"b: giving up after 20 errors","file":"b"})"
       "\n"},
      {"a note", [](Output& o) { o.note("tarv-host: 1 bad line in 'x'; nothing was run"); },
       "tarv-host: 1 bad line in 'x'; nothing was run\n", ""},
      // Told on the error stream alone, as an error is; the JSON form has its end record.
      {"stopped by a signal",
       [](Output& o) { o.endedBySignal("SIGTERM", 143, std::chrono::milliseconds(10)); },
       "tarv-host: stopped by SIGTERM\n",
       R"({"type":"end","time_ms":7.500,"success":false,"exit_code":143,"signal":"SIGTERM"})"
       "\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    // The empty text says that in the text form none of these calls may write to the output
    // stream.
    expectInBothForms(row.write, "", row.json, row.errors);
  }
}

// A stream buffer that takes `room` bytes and then fails every write with `error`, as a full
// disk or a closed pipe does.
class FailingBuffer : public std::streambuf {
 public:
  // The room is counted in bytes over the whole life of the buffer, not per write.
  FailingBuffer(std::size_t room, int error) : room_(room), error_(error) {}
  // The bytes accepted so far, public so that a test can compare them after the failure.
  std::string taken;

 protected:
  // No put area is ever set, so a single character put on the stream ends up here. It is passed to
  // xsputn so that both ways of writing share one count of the room.
  int overflow(int c) override {
    // An eof argument means there is no character to store. The answer must be something other
    // than eof, which would signal a failure.
    if (c == traits_type::eof()) return 0;
    const char byte = static_cast<char>(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  // Takes a write whole or not at all: when it is longer than the room left, nothing is stored and
  // the room stays as it was. A short count makes the stream set its bad state.
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    const auto size = static_cast<std::size_t>(count);
    if (size > room_) {
      // A stream reports only that it failed, so the cause has to travel in errno, where the code
      // that writes the message can find it.
      errno = error_;
      return 0;
    }
    room_ -= size;
    taken.append(text, size);
    return count;
  }

 private:
  // Shrinks with each accepted write. A shorter write may still fit after a longer one was
  // refused.
  std::size_t room_;
  int error_;
};

// Follows one Output through a good write, the failing one and two later calls, once for each
// errno value. The message must appear at the moment of the failure and not again.
TEST(OutputWriteTest, AFailedWriteIsReportedOnceAndNothingMoreIsWritten) {
  struct Case {
    int error;
    const char* message;
  };
  const Case cases[] = {
      {ENOSPC, "tarv-host: cannot write the output: No space left on device\n"},
      {EBADF, "tarv-host: cannot write the output: Bad file descriptor\n"},
      {EPIPE, ""},  // the reader has gone: quiet
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.error);
    // Room for one of the lines below but not for two, so the second prepareLine is the one that
    // fails.
    FailingBuffer buffer(40, row.error);
    std::ostream out(&buffer);
    std::ostringstream errors;
    Output output(out, errors, Output::Format::Text, [] { return 1.0; });
    output.prepareLine(1);  // 35 bytes: taken
    EXPECT_FALSE(output.writeFailed());
    output.prepareLine(2);
    // The failure has to be known right after the call that caused it, without an explicit flush
    // by the test.
    EXPECT_TRUE(output.writeFailed());
    // Must neither reach the buffer nor cause a second message, since the Output has already given
    // up on its output stream.
    output.prepareLine(3);
    output.error("then this");  // the error stream still has it
    EXPECT_EQ(buffer.taken, "[     1.000 ms] line 1: prepare\n");
    // Comparing the whole error stream proves both the order and the count: the message for the
    // failed write once, or not at all for EPIPE, then the later error.
    EXPECT_EQ(errors.str(), std::string(row.message) + "tarv-host: error: then this\n");
  }
}

// The first end record wins. After finished(1) neither the signal's end record nor a further line
// may follow, so a reader can stop at "end" and the exit code stays 1, not 130.
TEST(OutputWriteTest, TheEndRecordIsTheLast) {
  std::ostringstream out;
  std::ostringstream errors;
  Output output(out, errors, Output::Format::Json, [] { return 2.0; });
  output.finished(1);
  output.endedBySignal("SIGINT", 130, std::chrono::milliseconds(10));  // a signal after the end
  output.prepareLine(4);
  EXPECT_EQ(out.str(), R"({"type":"end","time_ms":2.000,"success":false,"exit_code":1})"
                       "\n");
}

// Every kind of line, in both forms, on a clock that stands still at 7.5 ms (events and flag
// calls carry their own time).
TEST(OutputLinesTest, EveryKindOfLineInBothForms) {
  using kiv::tuifi::Event;
  using std::chrono::milliseconds;
  // The number after the values is the index of the one heard at the prepare step, or nullopt,
  // followed by the count heard and the last value. The prepare value is not a change: panel heard
  // 3 with one at prepare, which gives 2 changes, while late heard 1 with none at prepare, which
  // gives 1.
  const std::vector<ObserverSummary> scenarioObservers = {
      {"panel", {false, true, false}, 0, 3, false}, {"late", {true}, std::nullopt, 1, true}};
  // A stress run keeps no values: the count and the last.
  const std::vector<ObserverSummary> stressObservers = {
      {"observer-1", {}, 0, 2, true}, {"observer-2", {}, std::nullopt, 0, std::nullopt}};
  // The quotes inside the text separate the two forms: the text line prints them as they are, the
  // JSON escapes them both in "text" and in the full "record" line.
  const kiv::dml::Record trace{kiv::dml::Record::Kind::Trace, false,  "src/module.cpp", 42,
                               "Module::initModule",          "TARV", "init \"step\""};
  // The fatal flag is set on a record of kind Error. The text line then starts with SDS, while the
  // JSON keeps "kind":"error" and tells the rest in "fatal":true.
  const kiv::dml::Record fatal{
      kiv::dml::Record::Kind::Error, true, "state.cpp", 7, "State::get", "TARV", "wrong thread"};
  // A number outside the named statuses. With no name to show, the text prints the bare 77 and the
  // JSON leaves out the "name" field instead of inventing one.
  const Event unnamedStatus =
      Event::connectionStatus(static_cast<kiv::iface::tuifi::ConnectionStatus>(77));
  struct Case {
    const char* what;
    std::function<void(Output&)> write;
    // Empty where the call belongs to the JSON form alone, as for handled() or for an event
    // without a scenario line.
    std::string text;
    std::string json;
  };
  // Fields without a meaning are left out of the JSON instead of being written as null: a
  // confirmed step has "wait_ms" and "thread", an unconfirmed one has "timeout_ms" in their place,
  // and its wait of 500.5 ms is not shown at all. Times are rounded to three decimals in both
  // forms, so a delay of 0.0626 becomes 0.063 and 6.5626 becomes 6.563. Where a call passes its
  // own moment, that one is stamped and not the 7.5 ms of the clock.
  const Case cases[] = {
      {"start", [](Output& o) { o.started("/opt/lib/libk540wtz.so", "scenario built-in", "main"); },
       R"([     7.500 ms] tarv-host: module library /opt/lib/libk540wtz.so, scenario built-in)"
       "\n",
       R"({"type":"start","time_ms":7.500,"version":")" TARV_VERSION
       R"(","format":1,"module":"/opt/lib/libk540wtz.so","run":"scenario built-in","framework_thread":"main"})"
       "\n"},
      {"step confirmed",
       [](Output& o) { o.step("initModule", true, 0.25, "TARV_MAINTENANC", milliseconds(500)); },
       R"([     7.500 ms] step initModule confirmed after 0.250 ms, on thread TARV_MAINTENANC)"
       "\n",
       R"({"type":"step","time_ms":7.500,"step":"initModule","confirmed":true,"wait_ms":0.250,"thread":"TARV_MAINTENANC"})"
       "\n"},
      {"step not confirmed",
       [](Output& o) { o.step("prepareModule", false, 500.5, "", milliseconds(500)); },
       R"([     7.500 ms] step prepareModule NOT confirmed within 500 ms)"
       "\n",
       R"({"type":"step","time_ms":7.500,"step":"prepareModule","confirmed":false,"timeout_ms":500})"
       "\n"},
      {"subscribe", [](Output& o) { o.subscribed(3, "panel", "subscriber-panel", 7.25); },
       R"([     7.250 ms] line 3: subscribe panel from thread subscriber-panel)"
       "\n",
       R"({"type":"subscribe","time_ms":7.250,"line":3,"observer":"panel","thread":"subscriber-panel"})"
       "\n"},
      {"subscribe in a stress run's window: JSON only",
       [](Output& o) { o.subscribed(std::nullopt, "observer-1", "subscriber-observer-1", 3); }, "",
       R"({"type":"subscribe","time_ms":3.000,"observer":"observer-1","thread":"subscriber-observer-1"})"
       "\n"},
      {"mode event",
       [](Output& o) {
         // The arguments are the scenario line, the event's index, the event, the sending thread
         // and the moment. The text names the line but neither index nor thread; the JSON carries
         // all of them, with the mode both as number and as name.
         o.eventSent(5, 0, Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Online),
                     "engine", 1.25);
       },
       R"([     1.250 ms] line 5: event notifyConnectionMode Online (1))"
       "\n",
       R"({"type":"event","time_ms":1.250,"line":5,"index":0,"event":"notifyConnectionMode","value":1,"name":"Online","thread":"engine"})"
       "\n"},
      {"status event of a number without a name",
       [&unnamedStatus](Output& o) { o.eventSent(6, 1, unnamedStatus, "engine", 2); },
       R"([     2.000 ms] line 6: event notifyConnectionStatus 77)"
       "\n",
       R"({"type":"event","time_ms":2.000,"line":6,"index":1,"event":"notifyConnectionStatus","value":77,"thread":"engine"})"
       "\n"},
      {"session event", [](Output& o) { o.eventSent(7, 2, Event::sessionEvent(), "engine", 3); },
       R"([     3.000 ms] line 7: event notifySessionEvent)"
       "\n",
       R"({"type":"event","time_ms":3.000,"line":7,"index":2,"event":"notifySessionEvent","thread":"engine"})"
       "\n"},
      {"start-up event with a value",
       [](Output& o) { o.eventSent(8, 3, Event::startupValue(2, 253).value(), "engine", 4); },
       R"([     4.000 ms] line 8: event notifyStartupEvent2 253)"
       "\n",
       R"({"type":"event","time_ms":4.000,"line":8,"index":3,"event":"notifyStartupEvent2","value":253,"thread":"engine"})"
       "\n"},
      {"start-up event 6: its text escaped in both forms",
       [](Output& o) {
         o.eventSent(9, 4, Event::startupEvent6(4711, "tray \"2\"\x7f\x01 caf\xc3\xa9 \xff"),
                     "engine", 5);
       },
       "[     5.000 ms] line 9: event notifyStartupEvent6 code 4711 text "
       R"("tray \"2\"\u007f\u0001 caf)"
       "\xc3\xa9"
       R"( \u00ff")"
       "\n",
       R"({"type":"event","time_ms":5.000,"line":9,"index":4,"event":"notifyStartupEvent6","value":4711,)"
       R"("text":"tray \"2\"\u007f\u0001 caf)"
       "\xc3\xa9"
       R"( \u00ff","thread":"engine"})"
       "\n"},
      {"start-up event 7",
       [](Output& o) { o.eventSent(10, 5, Event::startupEvent7(), "engine", 6); },
       R"([     6.000 ms] line 10: event notifyStartupEvent7)"
       "\n",
       R"({"type":"event","time_ms":6.000,"line":10,"index":5,"event":"notifyStartupEvent7","thread":"engine"})"
       "\n"},
      {"event in a stress run's window: JSON only",
       [](Output& o) { o.eventSent(std::nullopt, 17, Event::sessionEvent(), "engine-2", 6.5); }, "",
       R"({"type":"event","time_ms":6.500,"index":17,"event":"notifySessionEvent","thread":"engine-2"})"
       "\n"},
      {"handled: JSON only", [](Output& o) { o.handled(17, "TARV_MAINTENANCE", 6.5626); }, "",
       R"({"type":"handled","time_ms":6.563,"index":17,"thread":"TARV_MAINTENANCE","handled_by_ms":6.563})"
       "\n"},
      {"pause", [](Output& o) { o.paused(11, 10); },
       R"([     7.500 ms] line 11: pause 10 ms)"
       "\n",
       R"({"type":"pause","time_ms":7.500,"line":11,"ms":10})"
       "\n"},
      {"prepare", [](Output& o) { o.prepareLine(12); },
       R"([     7.500 ms] line 12: prepare)"
       "\n",
       R"({"type":"prepare","time_ms":7.500,"line":12})"
       "\n"},
      {"flag after an event",
       [](Output& o) { o.flagHeard("panel", true, "TARV_MAINTENANC", false, 0.0626, 1.5); },
       R"([     1.500 ms]   panel heard on, on thread TARV_MAINTENANC, 0.063 ms after the event)"
       "\n",
       R"({"type":"flag","time_ms":1.500,"observer":"panel","value":true,"thread":"TARV_MAINTENANC","prepare":false,"delay_ms":0.063})"
       "\n"},
      {"flag at the prepare step",
       [](Output& o) { o.flagHeard("panel", false, "TARV_MAINTENANC", true, std::nullopt, 2); },
       R"([     2.000 ms]   panel heard off, on thread TARV_MAINTENANC, at the prepare step)"
       "\n",
       R"({"type":"flag","time_ms":2.000,"observer":"panel","value":false,"thread":"TARV_MAINTENANC","prepare":true})"
       "\n"},
      {"flag without a delay",
       [](Output& o) { o.flagHeard("late", true, "thread-1", false, std::nullopt, 2.5); },
       R"([     2.500 ms]   late heard on, on thread thread-1)"
       "\n",
       R"({"type":"flag","time_ms":2.500,"observer":"late","value":true,"thread":"thread-1","prepare":false})"
       "\n"},
      {"flag in a stress run's window: JSON only",
       [](Output& o) { o.flagHeard("observer-1", true, "TARV_MAINTENANCE", false, 0.5, 3, false); },
       "",
       R"({"type":"flag","time_ms":3.000,"observer":"observer-1","value":true,"thread":"TARV_MAINTENANCE","prepare":false,"delay_ms":0.500})"
       "\n"},
      {"left out of a stress run's window: JSON only",
       [](Output& o) { o.leftOut(6000, 11000, 2.5, 40); }, "",
       R"({"type":"left_out","time_ms":7.500,"events":6000,"notifications":11000,"from_ms":2.500,"to_ms":40.000})"
       "\n"},
      {"trace record", [&trace](Output& o) { o.record(trace); },
       R"([     7.500 ms] TRC TARV src/module.cpp:42 Module::initModule: init "step")"
       "\n",
       R"({"type":"trace","time_ms":7.500,"kind":"trace","fatal":false,"component":"TARV","file":"src/module.cpp","line":42,"function":"Module::initModule","text":"init \"step\"","record":"TRC TARV src/module.cpp:42 Module::initModule: init \"step\""})"
       "\n"},
      {"fatal record", [&fatal](Output& o) { o.record(fatal); },
       R"([     7.500 ms] SDS TARV state.cpp:7 State::get: wrong thread)"
       "\n",
       R"({"type":"trace","time_ms":7.500,"kind":"error","fatal":true,"component":"TARV","file":"state.cpp","line":7,"function":"State::get","text":"wrong thread","record":"SDS TARV state.cpp:7 State::get: wrong thread"})"
       "\n"},
      {"scenario summary",
       [&scenarioObservers](Output& o) {
         // Three events of which one is a start-up event, so the text adds the remark in brackets;
         // with none it is dropped. The observers follow in the order given, each on its own line
         // in the text but as one array in the single JSON record.
         o.summary(3, 1, scenarioObservers, DelaySummary{2, 0.5, 0.75});
       },
       R"([     7.500 ms] summary: 3 events sent (1 of them a start-up event, which leaves the flag alone))"
       "\n"
       R"([     7.500 ms] summary: panel heard 3 values (2 changes): off (prepare) on off)"
       "\n"
       R"([     7.500 ms] summary: late heard 1 value (1 change): on)"
       "\n"
       R"([     7.500 ms] summary: delay from event to observer: median 0.500 ms, worst 0.750 ms over 2 calls)"
       "\n",
       R"({"type":"summary","time_ms":7.500,"events":3,"startup_events":1,"observers":[)"
       R"({"name":"panel","heard":3,"changes":2,"values":[false,true,false],"prepare_index":0},)"
       R"({"name":"late","heard":1,"changes":1,"values":[true]}],)"
       R"("delay":{"samples":2,"median_ms":0.500,"worst_ms":0.750}})"
       "\n"},
      {"one of everything: singular",
       [](Output& o) {
         // Every count that is printed with a noun is 1 here, to catch a plural left in "event",
         // "value", "change" or "call".
         o.summary(1, 0, {{"panel", {true}, std::nullopt, 1, true}}, DelaySummary{1, 0.5, 0.5});
       },
       R"([     7.500 ms] summary: 1 event sent)"
       "\n"
       R"([     7.500 ms] summary: panel heard 1 value (1 change): on)"
       "\n"
       R"([     7.500 ms] summary: delay from event to observer: median 0.500 ms, worst 0.500 ms over 1 call)"
       "\n",
       R"({"type":"summary","time_ms":7.500,"events":1,"startup_events":0,"observers":[)"
       R"({"name":"panel","heard":1,"changes":1,"values":[true]}],)"
       R"("delay":{"samples":1,"median_ms":0.500,"worst_ms":0.500}})"
       "\n"},
      {"two start-up events", [](Output& o) { o.summary(2, 2, {}, DelaySummary{}); },
       R"([     7.500 ms] summary: 2 events sent (2 of them start-up events, which leave the flag alone))"
       "\n"
       R"([     7.500 ms] summary: delay from event to observer: no flag change followed an event)"
       "\n",
       R"({"type":"summary","time_ms":7.500,"events":2,"startup_events":2,"observers":[],"delay":{"samples":0}})"
       "\n"},
      {"empty scenario summary", [](Output& o) { o.summary(0, 0, {}, DelaySummary{}); },
       R"([     7.500 ms] summary: 0 events sent)"
       "\n"
       R"([     7.500 ms] summary: delay from event to observer: no flag change followed an event)"
       "\n",
       R"({"type":"summary","time_ms":7.500,"events":0,"startup_events":0,"observers":[],"delay":{"samples":0}})"
       "\n"},
      {"stress start", [](Output& o) { o.stressStarted(1000, 4, 2, 4000000000u); },
       R"([     7.500 ms] stress: 1000 events from 4 engine threads, 2 observers, seed 4000000000)"
       "\n",
       R"({"type":"stress","time_ms":7.500,"events":1000,"threads":4,"observers":2,"seed":4000000000})"
       "\n"},
      {"stress start of one", [](Output& o) { o.stressStarted(1, 1, 1, 0); },
       R"([     7.500 ms] stress: 1 event from 1 engine thread, 1 observer, seed 0)"
       "\n",
       R"({"type":"stress","time_ms":7.500,"events":1,"threads":1,"observers":1,"seed":0})"
       "\n"},
      {"stress result",
       [&stressObservers](Output& o) {
         // The rate comes from the time until the last event was handled, not from the time taken
         // to send: 1000 events in 20 ms are 50000 a second, where 12.5 ms would give 80000. The
         // row after it has a time of 0 and must print a rate of 0, so the division has to be
         // guarded.
         o.stressResult(1000, 4, 12.5, 20, DelaySummary{999, 0.125, 3}, stressObservers);
       },
       R"([     7.500 ms] stress: 1000 events from 4 threads sent in 12.500 ms, the last handled by the module 20.000 ms after the first was sent: 50000 events/s)"
       "\n"
       R"([     7.500 ms] stress: delay from event to the first observer that heard its change: median 0.125 ms, worst 3.000 ms over 999 changes (under load mostly time in the worker's queue))"
       "\n"
       R"([     7.500 ms] stress: observer-1 heard 2 values (1 change), the last on)"
       "\n"
       R"([     7.500 ms] stress: observer-2 heard 0 values (0 changes), the last none)"
       "\n",
       R"({"type":"summary","time_ms":7.500,"events":1000,"threads":4,"delivered_ms":12.500,)"
       R"("handled_ms":20.000,"events_per_second":50000,"observers":[)"
       R"({"name":"observer-1","heard":2,"changes":1,"last":true},)"
       R"({"name":"observer-2","heard":0,"changes":0}],)"
       R"("delay":{"samples":999,"median_ms":0.125,"worst_ms":3.000}})"
       "\n"},
      {"stress result without time",
       [](Output& o) { o.stressResult(0, 1, 0, 0, DelaySummary{}, {}); },
       R"([     7.500 ms] stress: 0 events from 1 thread sent in 0.000 ms, the last handled by the module 0.000 ms after the first was sent: 0 events/s)"
       "\n"
       R"([     7.500 ms] stress: delay from event to the first observer that heard its change: no flag change followed an event)"
       "\n",
       R"({"type":"summary","time_ms":7.500,"events":0,"threads":1,"delivered_ms":0.000,"handled_ms":0.000,)"
       R"("events_per_second":0,"observers":[],"delay":{"samples":0}})"
       "\n"},
      {"check passed", [](Output& o) { o.check("same sequence", true, ""); },
       R"([     7.500 ms] check passed: same sequence)"
       "\n",
       R"({"type":"check","time_ms":7.500,"check":"same sequence","passed":true})"
       "\n"},
      {"check failed", [](Output& o) { o.check("last value", false, "observer-2 heard none"); },
       R"([     7.500 ms] check FAILED: last value (observer-2 heard none))"
       "\n",
       R"({"type":"check","time_ms":7.500,"check":"last value","passed":false,"detail":"observer-2 heard none"})"
       "\n"},
      {"unload", [](Output& o) { o.unloaded(false); },
       R"([     7.500 ms] tarv-host: module library unloaded)"
       "\n",
       R"({"type":"unload","time_ms":7.500,"stays_loaded":false})"
       "\n"},
      {"unload of a library that stays loaded", [](Output& o) { o.unloaded(true); },
       R"([     7.500 ms] tarv-host: module library stays loaded after the unload (the module handed out its objects))"
       "\n",
       R"({"type":"unload","time_ms":7.500,"stays_loaded":true})"
       "\n"},
      {"done", [](Output& o) { o.finished(0); },
       R"([     7.500 ms] tarv-host: done)"
       "\n",
       R"({"type":"end","time_ms":7.500,"success":true,"exit_code":0})"
       "\n"},
      {"failed", [](Output& o) { o.finished(1); },
       R"([     7.500 ms] tarv-host: FAILED)"
       "\n",
       R"({"type":"end","time_ms":7.500,"success":false,"exit_code":1})"
       "\n"},
      {"nothing run: the errors said it all", [](Output& o) { o.finished(2); }, "",
       R"({"type":"end","time_ms":7.500,"success":false,"exit_code":2})"
       "\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    // None of these calls may write to the error stream, not even a fatal record, a failed check
    // or a failed end.
    expectInBothForms(row.write, row.text, row.json, "");
  }
}

// The copy gets JSON although the Output itself writes text, and it is fed before the quiet
// setting is applied. The test sets the copy, turns the details off and unsets the copy in turn,
// with a line on either side to show where each step takes effect.
TEST(OutputCopyTest, EveryRecordAlsoGoesToTheCopyUntilItIsUnsetAlsoWhatAQuietRunLeavesOut) {
  std::ostringstream out;
  std::ostringstream errors;
  std::ostringstream copied;
  Output output(out, errors, Output::Format::Text, [] { return 1.0; });
  // Handed over by pointer below, so it has to outlive the time it is set on the Output.
  JsonSink copy(copied);
  output.prepareLine(1);
  output.copyTo(&copy);
  output.prepareLine(2);
  output.showDetails(false);
  output.eventSent(3, 0, kiv::tuifi::Event::sessionEvent(), "engine", 1);
  output.handled(0, "TARV_MAINTENANCE", 1);
  output.flagHeard("panel", false, "TARV_MAINTENANCE", false, 0.5, 1);
  // In the text form an error goes to the error stream only, yet the copy receives it as a record
  // of its own.
  output.error("lost");
  output.copyTo(nullptr);
  output.prepareLine(4);
  EXPECT_EQ(
      copied.str(),
      R"({"type":"prepare","time_ms":1.000,"line":2})"
      "\n"
      R"({"type":"event","time_ms":1.000,"line":3,"index":0,"event":"notifySessionEvent","thread":"engine"})"
      "\n"
      R"({"type":"handled","time_ms":1.000,"index":0,"thread":"TARV_MAINTENANCE","handled_by_ms":1.000})"
      "\n"
      R"({"type":"flag","time_ms":1.000,"observer":"panel","value":false,"thread":"TARV_MAINTENANCE","prepare":false,"delay_ms":0.500})"
      "\n"
      R"({"type":"error","time_ms":1.000,"message":"lost"})"
      "\n");
  EXPECT_EQ(out.str(),
            "[     1.000 ms] line 1: prepare\n[     1.000 ms] line 2: prepare\n"
            "[     1.000 ms] line 4: prepare\n");
  // The end record finished() prints.
  EXPECT_EQ(JsonSink(copied).render(output.endRecord(0)),
            R"({"type":"end","time_ms":1.000,"success":true,"exit_code":0})"
            "\n");
}

TEST(OutputClockTest, AMomentOnTheSteadyClockIsStampedOnTheOutputsClock) {
  std::ostringstream out;
  // No clock is passed, so the Output uses its own, and at() and now() have to count from the same
  // origin.
  Output output(out, out, Output::Format::Text);
  const auto moment = std::chrono::steady_clock::now();
  const double stamped = output.at(moment);
  // The moment was taken after the Output was made, so its stamp cannot be negative, and now() is
  // read later still, so it cannot be smaller than the stamp.
  EXPECT_GE(stamped, 0.0);
  EXPECT_LE(stamped, output.now());
  // The difference of two stamps is free of scheduling delays, so the tolerance only has to absorb
  // floating-point rounding.
  EXPECT_NEAR(output.at(moment + std::chrono::milliseconds(5)) - stamped, 5.0, 1e-6);
  // On a clock of its own, a moment is as far from now as on the steady clock.
  Output fixed(out, out, Output::Format::Text, [] { return 100.0; });
  const auto first = std::chrono::steady_clock::now();
  // A moment 30 ms before first gives 100 - 30 = 70, less the time that passes between reading
  // first and the reading inside at(). If that is 0.2 ms, the stamp is 69.8.
  const double before = fixed.at(first - std::chrono::milliseconds(30));
  // Must be measured after the call to at(), so that it is at least as long as the delay inside
  // it. That makes 70 - elapsed a true lower bound however slow the machine is, with no fixed
  // tolerance.
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count();
  EXPECT_LE(before, 70.0);
  EXPECT_GE(before, 70.0 - elapsed);
}

}  // namespace
}  // namespace kiv::host
