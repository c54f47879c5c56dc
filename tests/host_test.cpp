// End-to-end tests of the host program: the built tarv-host run on the built module library,
// on the example scenarios, on broken scenarios and bad arguments, with JSON output, tracing,
// a small stress run, and modules that cannot be loaded or do not answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "json_lines.h"
#include "lifecycle.h"
#include "program_folder.h"
#include "temporary_folder.h"
#include "test_limits.h"

#if !defined(TARV_HOST_FILE_NAME) || !defined(TARV_STUCK_MODULE_FILE_NAME) || \
    !defined(TARV_NOT_A_MODULE_FILE_NAME) || !defined(TARV_EXAMPLES_DIR)
#error "the build passes the host's, the stand-in modules' file names and the examples' folder"
#endif

namespace {

using kiv::testing::ChildResult;
using kiv::testing::linesOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Generous for the steps, so that only a module that does not answer fails them (sanitizer
// and emulator runs are slow).
const std::string kTimeout = "60000";

std::string examplePath(const std::string& name) { return std::string(TARV_EXAMPLES_DIR) + "/" + name; }

// Runs the host with empty input; one that does not end in time fails the test instead of
// hanging it. Its outputs with Linux line ends.
ChildResult runHost(const std::vector<std::string>& arguments) {
  // The check on timedOut is an EXPECT because ASSERT macros need a function that returns void. A
  // host that was killed therefore still hands its result back, and the caller's own check of the
  // exit code decides how the test goes on.
  ChildResult run =
      kiv::testing::runChild(kiv::testing::besideProgram(TARV_HOST_FILE_NAME), arguments);
  EXPECT_FALSE(run.timedOut) << "tarv-host did not end within "
                             << kiv::testing::kHangDeadline.count() << " s: " << run;
  // The patterns below must match a line to its very end, so a carriage return left over from
  // Windows would make them miss every line.
  run.out = kiv::testing::withLinuxLineEnds(run.out);
  run.errors = kiv::testing::withLinuxLineEnds(run.errors);
  return run;
}

// The flag values each observer heard, in order, as "on" or "off" with "*" for the prepare
// step's pass, read from the text output.
std::map<std::string, std::vector<std::string>> flagsHeard(const std::string& out) {
  // Groups: 1 the observer, 2 the value, 3 the thread, 4 when it was heard. "[ 12.3 ms]   panel
  // heard off, on thread T, at the prepare step" adds "off*" to the list of panel; with "0.4 ms
  // after the event" at the end it would add "off".
  static const std::regex flag(
      R"(^\[ *[0-9.]+ ms\]   (\S+) heard (on|off), on thread (\S+), (at the prepare step|[0-9.]+ ms after the event)$)");
  std::map<std::string, std::vector<std::string>> heard;
  for (const std::string& line : linesOf(out)) {
    std::smatch match;
    // Other lines are passed over without complaint. If the host's wording changed, the map would
    // come back empty and the comparison with the expected flags would fail.
    if (!std::regex_match(line, match, flag)) continue;
    heard[match[1]].push_back(match[2].str() + (match[4] == "at the prepare step" ? "*" : ""));
  }
  return heard;
}

// The threads the flag calls came on.
std::vector<std::string> flagThreads(const std::string& out) {
  // The on/off group does not capture, so the thread is group 1 here, not 3 as in flagsHeard. The
  // open end accepts prepare-step calls and event calls alike.
  static const std::regex flag(R"(^\[ *[0-9.]+ ms\]   \S+ heard (?:on|off), on thread (\S+), .*$)");
  std::vector<std::string> threads;
  for (const std::string& line : linesOf(out)) {
    std::smatch match;
    if (std::regex_match(line, match, flag)) threads.push_back(match[1]);
  }
  return threads;
}

// The lifecycle steps confirmed, in order.
std::vector<std::string> stepsConfirmed(const std::string& out) {
  // "confirmed" must follow the step's name directly, so a line such as "step prepareModule NOT
  // confirmed within 300 ms" is not counted.
  static const std::regex step(R"(^\[ *[0-9.]+ ms\] step (\w+) confirmed after [0-9.]+ ms, on thread \S+$)");
  std::vector<std::string> steps;
  for (const std::string& line : linesOf(out)) {
    std::smatch match;
    if (std::regex_match(line, match, step)) steps.push_back(match[1]);
  }
  return steps;
}

// Taken from the interface's own order table, so the expected list follows it when a step is added
// or moved.
std::vector<std::string> allSteps() {
  std::vector<std::string> names;
  for (const auto step : kiv::iface::qel2::kLifecycleOrder) {
    names.push_back(kiv::iface::qel2::stepName(step));
  }
  return names;
}

// Wider than stepsConfirmed: it also finds steps that were not confirmed, which makes it the check
// that no step was even tried.
bool hasStepLine(const std::string& out) { return out.find("] step ") != std::string::npos; }

// Index of the first line that contains `text`, or the number of lines.
std::size_t lineIndexOf(const std::vector<std::string>& all, const std::string& text) {
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].find(text) != std::string::npos) return i;
  }
  // A missing text thus ranks after every line: an EXPECT_LT with it on the left fails. The result
  // must be tested against size() before it is used as an index.
  return all.size();
}

using Flags = std::map<std::string, std::vector<std::string>>;

// What the built-in scenario must produce, shared by the text and the JSON test. The whole map is
// compared, so an extra observer or one value too many fails as well. late-comer has no starred
// entry: the first value it hears comes from an event.
const Flags kDefaultFlags = {
    {"panel", {"off*", "on", "off", "on", "off", "on", "off"}},
    {"service-desk", {"off*", "on", "off", "on", "off", "on", "off"}},
    {"late-comer", {"on", "off"}},
};

TEST(HostTest, TheBuiltInScenarioShowsTheFlagAsAPersonWouldExpect) {
  const ChildResult run = runHost({"--timeout", kTimeout});
  // An ASSERT, because without a finished run the checks below would only add noise; the host's
  // output is printed with it.
  ASSERT_EQ(run.exitCode, 0) << run;
  EXPECT_EQ(run.errors, "");
  EXPECT_THAT(stepsConfirmed(run.out), ElementsAreArray(allSteps()));
  EXPECT_EQ(flagsHeard(run.out), kDefaultFlags);
  // Every observer call came on the module's one worker, named after the module.
  const std::vector<std::string> threads = flagThreads(run.out);
  // The next line takes front(), which needs at least one entry.
  ASSERT_FALSE(threads.empty());
  EXPECT_THAT(threads, ::testing::Each(threads.front()));
  EXPECT_NE(threads.front(), "main");
  EXPECT_THAT(run.out, HasSubstr("summary: 9 events sent (2 of them start-up events"));
  // Seven values but six changes, as the first one is the value given at the prepare step. They
  // are the same seven as in the panel row of kDefaultFlags.
  EXPECT_THAT(run.out, HasSubstr("summary: panel heard 7 values (6 changes): off (prepare) on off on off on off"));
  EXPECT_THAT(run.out, HasSubstr("summary: delay from event to observer: median "));
  EXPECT_THAT(run.out, HasSubstr("tarv-host: module library unloaded"));
  // Cuts the time stamp off the last line: two characters from the ']' on, the bracket and the
  // space, are skipped. Being last shows that the host reached its normal end and printed nothing
  // after it.
  EXPECT_EQ(linesOf(run.out).back().substr(linesOf(run.out).back().find(']') + 2), "tarv-host: done");
}

// Compares two runs with each other instead of with a fixed list, so the file and the built-in
// scenario have to be changed together.
TEST(HostTest, TheDefaultExampleIsTheBuiltInScenariosTwin) {
  const ChildResult builtIn = runHost({"--timeout", kTimeout});
  const ChildResult example = runHost({"--timeout", kTimeout, examplePath("default.scenario")});
  ASSERT_EQ(builtIn.exitCode, 0) << builtIn;
  ASSERT_EQ(example.exitCode, 0) << example;
  EXPECT_EQ(flagsHeard(example.out), flagsHeard(builtIn.out));
  // The same events too, in the same order.
  const auto events = [](const std::string& out) {
    std::vector<std::string> sent;
    for (const std::string& line : linesOf(out)) {
      const auto at = line.find(": event ");
      if (at != std::string::npos) sent.push_back(line.substr(at));
    }
    return sent;
  };
  EXPECT_EQ(events(example.out), events(builtIn.out));
  // Two empty lists would also be equal; this makes sure that the search text still finds events.
  EXPECT_FALSE(events(example.out).empty());
}

struct ExampleCase {
  const char* file;
  Flags flags;
};

TEST(HostTest, TheExampleScenariosGiveTheirFlags) {
  const ExampleCase cases[] = {
      {"early-events.scenario", {{"dashboard", {"off", "on", "on*"}}}},
      {"startup-burst.scenario", {{"console", {"off*", "on", "off", "on"}}}},
  };
  for (const ExampleCase& row : cases) {
    // Adds the row's file to each failure message in this pass, since all rows share the same
    // lines of code.
    SCOPED_TRACE(row.file);
    const ChildResult run = runHost({"--timeout", kTimeout, examplePath(row.file)});
    // Leaves the whole test, not just this row, so later rows do not run after a host that failed.
    ASSERT_EQ(run.exitCode, 0) << run;
    EXPECT_THAT(stepsConfirmed(run.out), ElementsAreArray(allSteps()));
    EXPECT_EQ(flagsHeard(run.out), row.flags);
  }
}

TEST(HostTest, WithoutAPrepareLineTheMiddleStepsRunAfterTheScenario) {
  const ChildResult run =
      runHost({"--timeout", kTimeout, examplePath("early-events.scenario")});
  ASSERT_EQ(run.exitCode, 0) << run;
  const std::vector<std::string> all = linesOf(run.out);
  const std::size_t lastEvent = lineIndexOf(all, "event notifyConnectionMode 7");
  // Makes sure the last event was found at all before its position is used as a bound.
  ASSERT_LT(lastEvent, all.size());
  EXPECT_LT(lineIndexOf(all, "step connectModule confirmed"), lineIndexOf(all, "line 6: event"));
  EXPECT_GT(lineIndexOf(all, "step recoverInternalModule confirmed"), lastEvent);
}

struct BrokenCase {
  const char* content;
  std::vector<std::string> errors;  // after "<path>:"
};

TEST(HostTest, ABrokenScenarioIsReportedAndNothingRuns) {
  const BrokenCase cases[] = {
      {"subscribe a\nprepare\n\n# fine so far\nmode Online\nsession\nmode Sideways\n",
       {"7: unknown connection mode 'Sideways'"}},
      {"status Lost\r\nstartup 9 1\r\npause\r\nsubscribe a\r\n",
       {"2: unknown start-up event '9' (1-8)", "3: pause needs a time in milliseconds"}},
      {"subscribe a\nsubscribe a\n", {"2: observer 'a' already subscribes on line 1"}},
  };
  for (const BrokenCase& row : cases) {
    SCOPED_TRACE(row.content);
    // Made anew for each row. It goes at the end of the pass, when runHost has already waited for
    // the host that reads the file.
    const kiv::testing::TemporaryFolder folder;
    const std::string path = folder.write("bad.scenario", row.content);
    const ChildResult run = runHost({path});
    EXPECT_EQ(run.exitCode, 2);
    std::vector<std::string> expected;
    for (const std::string& error : row.errors) expected.push_back(path + ":" + error);
    const std::vector<std::string> reported = linesOf(run.errors);
    // One line more than the errors, for the closing "nothing was run". It must be an ASSERT: with
    // no output at all, end() - 1 and back() below would be invalid.
    ASSERT_EQ(reported.size(), expected.size() + 1) << run.errors;
    EXPECT_THAT(std::vector<std::string>(reported.begin(), reported.end() - 1),
                ElementsAreArray(expected));
    EXPECT_THAT(reported.back(), HasSubstr("nothing was run"));
    // Not even loaded: no line at all on standard output.
    EXPECT_EQ(run.out, "");
  }
}

TEST(HostTest, AMissingScenarioFileIsABadArgument) {
  const kiv::testing::TemporaryFolder folder;
  // Only the path is made up; nothing writes the file, and the fresh folder cannot hold one left
  // by another test.
  const std::string path = folder.file("absent.scenario");
  const ChildResult run = runHost({path});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.errors, HasSubstr("tarv-host: cannot open scenario file '" + path + "'"));
  EXPECT_EQ(run.out, "");
}

struct BadArguments {
  std::vector<std::string> arguments;
  const char* message;
};

TEST(HostTest, BadArgumentsAreNamedAndNothingRuns) {
  const BadArguments cases[] = {
      {{"--frobnicate"}, "tarv-host: unknown option '--frobnicate'"},
      {{"--timeout", "soon"}, "tarv-host: bad value 'soon' for --timeout (milliseconds 1-3600000)"},
      {{"--trace"}, "tarv-host: option --trace needs a value"},
      {{"--threads", "2"}, "tarv-host: option --threads belongs to a stress run: give --events N"},
      {{"a.scenario", "b.scenario"}, "tarv-host: unexpected argument 'b.scenario'"},
  };
  for (const BadArguments& row : cases) {
    SCOPED_TRACE(row.message);
    const ChildResult run = runHost(row.arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.errors, HasSubstr(row.message));
    EXPECT_THAT(run.errors, HasSubstr("Try 'tarv-host --help'."));
    EXPECT_EQ(run.out, "");
  }
}

TEST(HostTest, HelpDocumentsTheProgramAndExitsZero) {
  const ChildResult run = runHost({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.out, HasSubstr("Usage: tarv-host [options] [SCENARIO]"));
  EXPECT_THAT(run.out, HasSubstr("Scenario files are plain text"));
  // Help that was asked for belongs on standard output; a text on standard error would mean it was
  // treated as a mistake.
  EXPECT_EQ(run.errors, "");
}

// Each line of `out` as a JSON object with a type; a line that is not one fails the test.
std::vector<boost::json::object> parseJsonLines(const std::string& out) {
  // The qualified name matters: without it the call would find this function itself and never end.
  std::vector<boost::json::object> objects = kiv::testing::parseJsonLines(out);
  for (const boost::json::object& object : objects) {
    // Checked for every object here because the tests read "type" with at(), which throws when the
    // key is missing.
    EXPECT_TRUE(object.contains("type")) << boost::json::serialize(object);
  }
  return objects;
}

TEST(HostTest, JsonLinesParseAndCarryWhatTheTextShows) {
  const ChildResult run = runHost({"--json", "--trace", "1", "--timeout", kTimeout});
  ASSERT_EQ(run.exitCode, 0) << run;
  const std::vector<boost::json::object> objects = parseJsonLines(run.out);
  ASSERT_FALSE(objects.empty());

  // Filled in the form flagsHeard gives, star included, so that the JSON output can be held
  // against the same constant as the text output.
  Flags flags;
  std::vector<std::string> steps;
  std::size_t traces = 0;
  for (const boost::json::object& object : objects) {
    const boost::json::string& type = object.at("type").as_string();
    if (type == "flag") {
      const std::string observer(object.at("observer").as_string());
      flags[observer].push_back(std::string(object.at("value").as_bool() ? "on" : "off") +
                                (object.at("prepare").as_bool() ? "*" : ""));
    } else if (type == "step" && object.at("confirmed").as_bool()) {
      steps.emplace_back(object.at("step").as_string());
    } else if (type == "trace") {
      ++traces;
      EXPECT_THAT(std::string(object.at("record").as_string()), HasSubstr("TRC TARV "));
    }
  }
  EXPECT_EQ(flags, kDefaultFlags);
  EXPECT_THAT(steps, ElementsAreArray(allSteps()));
  EXPECT_GE(traces, 7u);  // one for each step the module does itself
  // The end object must be the last line, so a reader can tell a complete stream from one that
  // broke off.
  EXPECT_EQ(objects.back().at("type").as_string(), "end");
  EXPECT_TRUE(objects.back().at("success").as_bool());
}

TEST(HostTest, TraceRecordsInterleaveWithTheSteps) {
  const ChildResult run = runHost({"--trace", "1", "--timeout", kTimeout});
  ASSERT_EQ(run.exitCode, 0) << run;
  const std::vector<std::string> all = linesOf(run.out);
  const std::size_t record = lineIndexOf(all, "TRC TARV ");
  // Guards the all[record] below, which would reach past the end if no record was found.
  ASSERT_LT(record, all.size()) << run.out;
  EXPECT_THAT(all[record], HasSubstr(": initModule"));
  // The init step's record comes before the step's own line, and after the start line.
  EXPECT_LT(lineIndexOf(all, "tarv-host: module library "), record);
  EXPECT_LT(record, lineIndexOf(all, "step initModule confirmed"));
  // The records are not written to standard error as well.
  EXPECT_THAT(run.errors, Not(HasSubstr("TRC")));
}

TEST(HostTest, ASmallStressRunPassesItsChecks) {
  // The count grows with testScale(). At a scale of 1 the host gets 2000, and the summary must
  // name 2000 for the four threads together, not for each.
  const std::string events = std::to_string(2000 * kiv::testing::testScale());
  const ChildResult run = runHost({"--events", events, "--threads", "4", "--observers", "3",
                                     "--timeout", kTimeout});
  ASSERT_EQ(run.exitCode, 0) << run;
  EXPECT_THAT(stepsConfirmed(run.out), ElementsAreArray(allSteps()));
  std::size_t passed = 0;
  for (const std::string& line : linesOf(run.out)) {
    if (line.find("] check passed: ") != std::string::npos) ++passed;
  }
  // An exact count, so a check that is silently left out fails the test just like one that does
  // not pass.
  EXPECT_EQ(passed, 5u) << run.out;
  EXPECT_THAT(run.out, Not(HasSubstr("FAILED")));
  EXPECT_THAT(run.out, HasSubstr("stress: " + events + " events from 4 threads delivered in "));
  EXPECT_THAT(run.out, HasSubstr(" events/s"));
  EXPECT_THAT(run.out, HasSubstr("stress: delay from event to observer: median "));
}

// Runs without --threads and --observers, so it also covers a stress run with the host's defaults
// for both.
TEST(HostTest, AStressRunInJsonParses) {
  const ChildResult run = runHost({"--json", "--events", "500", "--timeout", kTimeout});
  ASSERT_EQ(run.exitCode, 0) << run;
  std::size_t checks = 0;
  for (const boost::json::object& object : parseJsonLines(run.out)) {
    if (object.at("type").as_string() == "check") {
      ++checks;
      EXPECT_TRUE(object.at("passed").as_bool()) << boost::json::serialize(object);
    }
  }
  // The same number as in the text output; it also keeps the loop from passing because it met no
  // check object.
  EXPECT_EQ(checks, 5u);
}

struct UnloadableCase {
  std::string path;
  std::string message;
};

// Two different failures: a file that is not there, and one that is there but lacks the function
// the host looks up. The message has to tell them apart.
TEST(HostTest, AModuleLibraryThatCannotBeUsedIsAClearError) {
  const kiv::testing::TemporaryFolder folder;
  const std::string missing = folder.file("no-such-module.lib");
  const std::string notAModule = kiv::testing::besideProgram(TARV_NOT_A_MODULE_FILE_NAME);
  const UnloadableCase cases[] = {
      {missing, "tarv-host: error: cannot load module library " + missing},
      {notAModule, "tarv-host: error: module library " + notAModule + " has no GetQel2Module"},
  };
  for (const UnloadableCase& row : cases) {
    SCOPED_TRACE(row.path);
    const ChildResult run = runHost({"--module", row.path});
    // Not 2 as for bad arguments: the command line is well formed, and the trouble shows only when
    // the library is used.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.errors, HasSubstr(row.message));
    EXPECT_FALSE(hasStepLine(run.out)) << run.out;
  }
}

TEST(HostTest, AStepNotConfirmedInTimeEndsTheRunWithAnError) {
  const kiv::testing::TemporaryFolder folder;
  const std::string scenario = folder.write("prepare.scenario", "prepare\n");
  const ChildResult run =
      runHost({"--module", kiv::testing::besideProgram(TARV_STUCK_MODULE_FILE_NAME), "--timeout", "300", scenario});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.errors, HasSubstr("tarv-host: error: step prepareModule was not confirmed "
                                    "within 300 ms"));
  // The list stops right before prepareModule, so the host must neither count that step nor go on
  // to later ones.
  EXPECT_THAT(stepsConfirmed(run.out),
              ElementsAre("initModule", "infraRegisterModule", "registerModule", "connectModule",
                          "recoverInternalModule", "recoverSynchronizeModule",
                          "recoverCleanupModule", "startupExternalModule"));
  EXPECT_THAT(run.out, HasSubstr("step prepareModule NOT confirmed within 300 ms"));
  // After a step without an answer the run ends without the unload line that a normal run prints.
  EXPECT_THAT(run.out, Not(HasSubstr("unloaded")));
}

}  // namespace
