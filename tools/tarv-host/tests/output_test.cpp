#include "output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kiv::host {
namespace {

TEST(OutputErrorTest, ErrorsGoToTheErrorStreamAndInJsonAlsoToTheLines) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON" : "text");
    std::ostringstream out;
    std::ostringstream errors;
    Output output(out, errors, json ? Output::Format::Json : Output::Format::Text,
                  [] { return 7.5; });
    output.error("bad \"thing\"");
    EXPECT_EQ(out.str(), json ? R"({"type":"error","time_ms":7.500,"message":"bad \"thing\""})" "\n"
                              : "");
    EXPECT_EQ(errors.str(), "tarv-host: error: bad \"thing\"\n");
  }
}

// Every kind of line, in both forms, on a clock that stands still at 7.5 ms (events and flag
// calls carry their own time).
TEST(OutputLinesTest, EveryKindOfLineInBothForms) {
  using kiv::tuifi::Event;
  using std::chrono::milliseconds;
  const std::vector<ObserverSummary> scenarioObservers = {{"panel", {false, true, false}, 0},
                                                          {"late", {true}, std::nullopt}};
  const std::vector<ObserverSummary> stressObservers = {{"observer-1", {false, true}, 0},
                                                        {"observer-2", {}, std::nullopt}};
  const kiv::dml::Record trace{kiv::dml::Record::Kind::Trace, false, "src/module.cpp", 42,
                               "Module::initModule", "TARV", "init \"step\""};
  const kiv::dml::Record fatal{kiv::dml::Record::Kind::Error, true, "state.cpp", 7, "State::get",
                               "TARV", "wrong thread"};
  const Event unnamedStatus =
      Event::connectionStatus(static_cast<kiv::iface::tuifi::ConnectionStatus>(77));
  struct Case {
    const char* what;
    std::function<void(Output&)> write;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"start", [](Output& o) { o.started("/opt/lib/libk540wtz.so", "scenario built-in"); },
       R"([     7.500 ms] tarv-host: module library /opt/lib/libk540wtz.so, scenario built-in)" "\n",
       R"({"type":"start","time_ms":7.500,"module":"/opt/lib/libk540wtz.so","run":"scenario built-in"})" "\n"},
      {"step confirmed",
       [](Output& o) { o.step("initModule", true, 0.25, "TARV_MAINTENANC", milliseconds(500)); },
       R"([     7.500 ms] step initModule confirmed after 0.250 ms, on thread TARV_MAINTENANC)" "\n",
       R"({"type":"step","time_ms":7.500,"step":"initModule","confirmed":true,"wait_ms":0.250,"thread":"TARV_MAINTENANC"})" "\n"},
      {"step not confirmed",
       [](Output& o) { o.step("prepareModule", false, 500.5, "", milliseconds(500)); },
       R"([     7.500 ms] step prepareModule NOT confirmed within 500 ms)" "\n",
       R"({"type":"step","time_ms":7.500,"step":"prepareModule","confirmed":false,"timeout_ms":500})" "\n"},
      {"subscribe", [](Output& o) { o.subscribed(3, "panel", "subscriber-panel"); },
       R"([     7.500 ms] line 3: subscribe panel from thread subscriber-panel)" "\n",
       R"({"type":"subscribe","time_ms":7.500,"line":3,"observer":"panel","thread":"subscriber-panel"})" "\n"},
      {"mode event",
       [](Output& o) {
         o.eventSent(5, Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Online), 1.25);
       },
       R"([     1.250 ms] line 5: event notifyConnectionMode Online (1))" "\n",
       R"({"type":"event","time_ms":1.250,"line":5,"event":"notifyConnectionMode","value":1,"name":"Online"})" "\n"},
      {"status event of a number without a name",
       [&unnamedStatus](Output& o) { o.eventSent(6, unnamedStatus, 2); },
       R"([     2.000 ms] line 6: event notifyConnectionStatus 77)" "\n",
       R"({"type":"event","time_ms":2.000,"line":6,"event":"notifyConnectionStatus","value":77})" "\n"},
      {"session event", [](Output& o) { o.eventSent(7, Event::sessionEvent(), 3); },
       R"([     3.000 ms] line 7: event notifySessionEvent)" "\n",
       R"({"type":"event","time_ms":3.000,"line":7,"event":"notifySessionEvent"})" "\n"},
      {"start-up event with a value",
       [](Output& o) { o.eventSent(8, Event::startupValue(2, 253).value(), 4); },
       R"([     4.000 ms] line 8: event notifyStartupEvent2 253)" "\n",
       R"({"type":"event","time_ms":4.000,"line":8,"event":"notifyStartupEvent2","value":253})" "\n"},
      {"start-up event 6: its text as it is, and in JSON escaped",
       [](Output& o) {
         o.eventSent(9, Event::startupEvent6(4711, "tray \"2\"\x7f\x01 caf\xc3\xa9 \xff"), 5);
       },
       "[     5.000 ms] line 9: event notifyStartupEvent6 code 4711 text "
       "\"tray \"2\"\x7f\x01 caf\xc3\xa9 \xff\"\n",
       R"({"type":"event","time_ms":5.000,"line":9,"event":"notifyStartupEvent6","value":4711,)"
       R"("text":"tray \"2\"\u007f\u0001 caf)" "\xc3\xa9" R"( \u00ff"})" "\n"},
      {"start-up event 7", [](Output& o) { o.eventSent(10, Event::startupEvent7(), 6); },
       R"([     6.000 ms] line 10: event notifyStartupEvent7)" "\n",
       R"({"type":"event","time_ms":6.000,"line":10,"event":"notifyStartupEvent7"})" "\n"},
      {"pause", [](Output& o) { o.paused(11, 10); },
       R"([     7.500 ms] line 11: pause 10 ms)" "\n",
       R"({"type":"pause","time_ms":7.500,"line":11,"ms":10})" "\n"},
      {"prepare", [](Output& o) { o.prepareLine(12); },
       R"([     7.500 ms] line 12: prepare)" "\n",
       R"({"type":"prepare","time_ms":7.500,"line":12})" "\n"},
      {"flag after an event",
       [](Output& o) { o.flagHeard("panel", true, "TARV_MAINTENANC", false, 0.0626, 1.5); },
       R"([     1.500 ms]   panel heard on, on thread TARV_MAINTENANC, 0.063 ms after the event)" "\n",
       R"({"type":"flag","time_ms":1.500,"observer":"panel","value":true,"thread":"TARV_MAINTENANC","prepare":false,"delay_ms":0.063})" "\n"},
      {"flag at the prepare step",
       [](Output& o) { o.flagHeard("panel", false, "TARV_MAINTENANC", true, std::nullopt, 2); },
       R"([     2.000 ms]   panel heard off, on thread TARV_MAINTENANC, at the prepare step)" "\n",
       R"({"type":"flag","time_ms":2.000,"observer":"panel","value":false,"thread":"TARV_MAINTENANC","prepare":true})" "\n"},
      {"flag without a delay",
       [](Output& o) { o.flagHeard("late", true, "thread-1", false, std::nullopt, 2.5); },
       R"([     2.500 ms]   late heard on, on thread thread-1)" "\n",
       R"({"type":"flag","time_ms":2.500,"observer":"late","value":true,"thread":"thread-1","prepare":false})" "\n"},
      {"trace record", [&trace](Output& o) { o.record(trace); },
       R"([     7.500 ms] TRC TARV src/module.cpp:42 Module::initModule: init "step")" "\n",
       R"({"type":"trace","time_ms":7.500,"kind":"trace","fatal":false,"component":"TARV","file":"src/module.cpp","line":42,"function":"Module::initModule","text":"init \"step\"","record":"TRC TARV src/module.cpp:42 Module::initModule: init \"step\""})" "\n"},
      {"fatal record", [&fatal](Output& o) { o.record(fatal); },
       R"([     7.500 ms] SDS TARV state.cpp:7 State::get: wrong thread)" "\n",
       R"({"type":"trace","time_ms":7.500,"kind":"error","fatal":true,"component":"TARV","file":"state.cpp","line":7,"function":"State::get","text":"wrong thread","record":"SDS TARV state.cpp:7 State::get: wrong thread"})" "\n"},
      {"scenario summary",
       [&scenarioObservers](Output& o) {
         o.summary(3, 1, scenarioObservers, DelaySummary{2, 0.5, 0.75});
       },
       R"([     7.500 ms] summary: 3 events sent (1 of them start-up events, which leave the flag alone))" "\n"
       R"([     7.500 ms] summary: panel heard 3 values (2 changes): off (prepare) on off)" "\n"
       R"([     7.500 ms] summary: late heard 1 value (1 change): on)" "\n"
       R"([     7.500 ms] summary: delay from event to observer: median 0.500 ms, worst 0.750 ms over 2 calls)" "\n",
       R"({"type":"summary","time_ms":7.500,"events":3,"startup_events":1,"observers":[)"
       R"({"name":"panel","heard":3,"changes":2,"values":[false,true,false],"prepare_index":0},)"
       R"({"name":"late","heard":1,"changes":1,"values":[true]}],)"
       R"("delay":{"samples":2,"median_ms":0.500,"worst_ms":0.750}})" "\n"},
      {"empty scenario summary", [](Output& o) { o.summary(0, 0, {}, DelaySummary{}); },
       R"([     7.500 ms] summary: 0 events sent)" "\n"
       R"([     7.500 ms] summary: delay from event to observer: no flag change followed an event)" "\n",
       R"({"type":"summary","time_ms":7.500,"events":0,"startup_events":0,"observers":[],"delay":{"samples":0}})" "\n"},
      {"stress start", [](Output& o) { o.stressStarted(1000, 4, 2, 4000000000u); },
       R"([     7.500 ms] stress: 1000 events from 4 engine threads, 2 observers, seed 4000000000)" "\n",
       R"({"type":"stress","time_ms":7.500,"events":1000,"threads":4,"observers":2,"seed":4000000000})" "\n"},
      {"stress result",
       [&stressObservers](Output& o) {
         o.stressResult(1000, 4, 12.5, 20, DelaySummary{999, 0.125, 3}, stressObservers);
       },
       R"([     7.500 ms] stress: 1000 events from 4 threads delivered in 12.500 ms, handled by the module after 20.000 ms: 50000 events/s)" "\n"
       R"([     7.500 ms] stress: delay from event to observer: median 0.125 ms, worst 3.000 ms over 999 calls)" "\n"
       R"([     7.500 ms] stress: observer-1 heard 2 values (1 change), the last on)" "\n"
       R"([     7.500 ms] stress: observer-2 heard 0 values (0 changes), the last none)" "\n",
       R"({"type":"summary","time_ms":7.500,"events":1000,"threads":4,"delivered_ms":12.500,)"
       R"("handled_ms":20.000,"events_per_second":50000,"observers":[)"
       R"({"name":"observer-1","heard":2,"changes":1,"last":true},)"
       R"({"name":"observer-2","heard":0,"changes":0}],)"
       R"("delay":{"samples":999,"median_ms":0.125,"worst_ms":3.000}})" "\n"},
      {"stress result without time",
       [](Output& o) { o.stressResult(0, 1, 0, 0, DelaySummary{}, {}); },
       R"([     7.500 ms] stress: 0 events from 1 threads delivered in 0.000 ms, handled by the module after 0.000 ms: 0 events/s)" "\n"
       R"([     7.500 ms] stress: delay from event to observer: no flag change followed an event)" "\n",
       R"({"type":"summary","time_ms":7.500,"events":0,"threads":1,"delivered_ms":0.000,"handled_ms":0.000,)"
       R"("events_per_second":0,"observers":[],"delay":{"samples":0}})" "\n"},
      {"check passed", [](Output& o) { o.check("same sequence", true, ""); },
       R"([     7.500 ms] check passed: same sequence)" "\n",
       R"({"type":"check","time_ms":7.500,"check":"same sequence","passed":true})" "\n"},
      {"check failed", [](Output& o) { o.check("last value", false, "observer-2 heard none"); },
       R"([     7.500 ms] check FAILED: last value (observer-2 heard none))" "\n",
       R"({"type":"check","time_ms":7.500,"check":"last value","passed":false,"detail":"observer-2 heard none"})" "\n"},
      {"unload", [](Output& o) { o.unloaded(); },
       R"([     7.500 ms] tarv-host: module library unloaded)" "\n",
       R"({"type":"unload","time_ms":7.500})" "\n"},
      {"done", [](Output& o) { o.finished(true); },
       R"([     7.500 ms] tarv-host: done)" "\n",
       R"({"type":"end","time_ms":7.500,"success":true})" "\n"},
      {"failed", [](Output& o) { o.finished(false); },
       R"([     7.500 ms] tarv-host: FAILED)" "\n",
       R"({"type":"end","time_ms":7.500,"success":false})" "\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    for (const bool json : {false, true}) {
      std::ostringstream out;
      std::ostringstream errors;
      Output output(out, errors, json ? Output::Format::Json : Output::Format::Text,
                    [] { return 7.5; });
      row.write(output);
      EXPECT_EQ(out.str(), json ? row.json : row.text) << (json ? "JSON" : "text");
      EXPECT_EQ(errors.str(), "");
    }
  }
}

}  // namespace
}  // namespace kiv::host
