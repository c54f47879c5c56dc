// The host program's timeline end to end: the page of a run and of its saved JSON lines, on
// standard output, of a stress run, and saved runs and arguments that are not right. (How
// the page renders in a browser: timeline_browser_test.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "host_run.h"
#include "json_lines.h"
#include "program_folder.h"
#include "temporary_folder.h"

#if !defined(TARV_HOST_FILE_NAME) || !defined(TARV_STUCK_MODULE_FILE_NAME)
#error "the build passes the host's and the stand-in module's file names"
#endif

namespace {

using kiv::testing::ChildResult;
using kiv::testing::runHost;
using kiv::testing::shownPath;
using kiv::testing::TemporaryFolder;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kTimeout = "60000";

// The count the chart's attribute `name` states.
std::size_t chartCount(const std::string& page, const std::string& name) {
  const std::size_t at = page.find(" " + name + "=\"", page.find("id=\"chart\""));
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << name << " on the chart";
    return 0;
  }
  return std::stoul(page.substr(at + name.size() + 3));
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++found;
  return found;
}

double number(const boost::json::object& object, const char* key) {
  return object.at(key).to_number<double>();
}

TEST(HostTimelineTest, ARunsPageIsThePageOfItsJsonLinesAndTheLinesTellEachEventsThreadAndHandling) {
  const TemporaryFolder folder;
  const std::string page = folder.file("run.html");
  const ChildResult run = runHost({"--json", "--timeout", kTimeout, "--timeline", page});
  ASSERT_EQ(run.exitCode, 0) << run;
  EXPECT_EQ(run.errors, "");
  const std::string drawn = kiv::testing::readFile(page);

  // Each event names its engine thread and its index, and a handling time follows it: no
  // earlier than the event, no earlier than the notifications it caused, on their thread.
  const std::vector<boost::json::object> records = kiv::testing::parseJsonLines(run.out);
  std::size_t events = 0;
  std::size_t flags = 0;
  const boost::json::object* event = nullptr;
  double lastFlagMs = 0;
  std::set<std::string> flagThreads;
  for (const boost::json::object& record : records) {
    const auto& type = record.at("type").as_string();
    if (type == "event") {
      ASSERT_EQ(event, nullptr) << "no handling time before the next event";
      EXPECT_EQ(record.at("index").as_int64(), static_cast<std::int64_t>(events));
      EXPECT_EQ(record.at("thread").as_string(), "engine");
      event = &record;
      ++events;
    } else if (type == "flag") {
      ++flags;
      lastFlagMs = number(record, "time_ms");
      flagThreads.insert(std::string(record.at("thread").as_string()));
    } else if (type == "handled") {
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(record.at("index"), event->at("index"));
      EXPECT_EQ(number(record, "handled_by_ms"), number(record, "time_ms"));
      EXPECT_GE(number(record, "handled_by_ms"), number(*event, "time_ms"));
      EXPECT_GE(number(record, "handled_by_ms"), lastFlagMs);
      flagThreads.insert(std::string(record.at("thread").as_string()));
      event = nullptr;
    } else if (type == "start") {
      EXPECT_EQ(record.at("framework_thread").as_string(), "main");
    }
  }
  EXPECT_EQ(event, nullptr);
  EXPECT_EQ(events, 9u);
  EXPECT_EQ(flags, 16u);
  // The worker under the host's name for it, the module's full name.
  EXPECT_EQ(flagThreads, std::set<std::string>{"TARV_MAINTENANCE"});

  EXPECT_EQ(chartCount(drawn, "data-posted-steps"), 7u);
  EXPECT_EQ(chartCount(drawn, "data-events"), 9u);
  EXPECT_EQ(chartCount(drawn, "data-notifications"), 16u);
  EXPECT_EQ(count(drawn, "<g class=\"arrow "), 2 * 7 + 9 + 16u);

  // The same page from the saved lines, also with Windows line ends and after a byte-order
  // mark that an editor put there.
  for (const char* form : {"LF", "CR LF", "byte-order mark"}) {
    SCOPED_TRACE(form);
    std::string saved = run.out;
    if (form == std::string("CR LF")) {
      saved.clear();
      for (const std::string& line : kiv::testing::linesOf(run.out)) saved += line + "\r\n";
    } else if (form == std::string("byte-order mark")) {
      saved = "\xef\xbb\xbf" + saved;
    }
    const std::string jsonl = folder.write("run.jsonl", saved);
    const std::string again = folder.file("again.html");
    const ChildResult redraw = runHost({"--timeline-from", jsonl, again});
    ASSERT_EQ(redraw.exitCode, 0) << redraw;
    EXPECT_EQ(redraw.out, "");
    EXPECT_EQ(redraw.errors, "");
    EXPECT_EQ(kiv::testing::readFile(again), drawn);
  }
}

TEST(HostTimelineTest, APageOnStandardOutputSendsTheRunsLinesToStandardError) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON" : "text");
    std::vector<std::string> arguments = {"--timeout", kTimeout, "--timeline", "-"};
    if (json) arguments.push_back("--json");
    const ChildResult run = runHost(arguments);
    ASSERT_EQ(run.exitCode, 0) << run;
    EXPECT_THAT(run.out, StartsWith("<!DOCTYPE html>\n"));
    EXPECT_THAT(run.out, HasSubstr("</html>\n"));
    EXPECT_EQ(count(run.out, "<g class=\"arrow "), 2 * 7 + 9 + 16u);
    EXPECT_THAT(run.errors, HasSubstr(json ? "{\"type\":\"step\"" : "] step initModule confirmed"));
    EXPECT_THAT(run.errors, Not(HasSubstr("<svg")));
  }
}

TEST(HostTimelineTest, AStressRunDrawsItsFirstAndLastEventsAndSaysWhatIsLeftOut) {
  const TemporaryFolder folder;
  const std::string page = folder.file("stress.html");
  const std::size_t events = 5000;
  const ChildResult run = runHost(
      {"--json", "--events", std::to_string(events), "--timeout", kTimeout, "--timeline", page});
  ASSERT_EQ(run.exitCode, 0) << run;
  const std::string drawn = kiv::testing::readFile(page);
  std::size_t eventRecords = 0;
  std::size_t handled = 0;
  std::size_t flags = 0;
  std::size_t heard = 0;
  std::set<std::string> engines;
  std::size_t leftOutEvents = 0;
  std::size_t leftOutNotifications = 0;
  std::size_t leftOutRecords = 0;
  const boost::json::object* worst = nullptr;
  std::vector<std::pair<double, std::int64_t>> window;  // the window's events: when, which
  std::size_t bins = 0;
  std::size_t profiledEvents = 0;
  std::set<std::string> profiledEngines;
  std::map<std::string, std::int64_t> heardBy;  // the summary's, then less the profile's
  const std::vector<boost::json::object> records = kiv::testing::parseJsonLines(run.out);
  for (const boost::json::object& record : records) {
    const auto& type = record.at("type").as_string();
    if (type == "event") {
      ++eventRecords;
      engines.insert(std::string(record.at("thread").as_string()));
      window.emplace_back(number(record, "time_ms"), record.at("index").as_int64());
    } else if (type == "handled") {
      ++handled;
    } else if (type == "flag") {
      ++flags;
    } else if (type == "left_out") {
      ++leftOutRecords;
      leftOutEvents += static_cast<std::size_t>(record.at("events").as_int64());
      leftOutNotifications += static_cast<std::size_t>(record.at("notifications").as_int64());
      EXPECT_LE(number(record, "from_ms"), number(record, "to_ms"));
      EXPECT_TRUE(record.contains("after_event"));
    } else if (type == "stress_worst") {
      worst = &record;
    } else if (type == "stress_bin") {
      ++bins;
    } else if (type == "stress_thread") {
      profiledEngines.insert(std::string(record.at("thread").as_string()));
      profiledEvents += static_cast<std::size_t>(record.at("events").as_int64());
      std::size_t perBin = 0;
      for (const auto& sent : record.at("sent_per_bin").as_array())
        perBin += static_cast<std::size_t>(sent.as_int64());
      EXPECT_EQ(perBin, static_cast<std::size_t>(record.at("events").as_int64()));
    } else if (type == "stress_observer") {
      heardBy[std::string(record.at("observer").as_string())] -= record.at("heard").as_int64();
    } else if (type == "summary") {
      for (const auto& observer : record.at("observers").as_array()) {
        heard += static_cast<std::size_t>(observer.at("heard").as_int64());
        heardBy[std::string(observer.at("name").as_string())] += observer.at("heard").as_int64();
      }
    }
  }
  // The window: the first and the last 2000 of the run's events and its last one, the
  // opposite of the flag then heard, and the 12 sent before and after the one with the worst
  // delay (apart from those or among them); four engine threads and the one that sent the
  // last event. Only events at the ends have their handling recorded.
  ASSERT_NE(worst, nullptr);
  const std::int64_t worstIndex = worst->at("index").as_int64();
  EXPECT_GE(eventRecords, 4000u);
  EXPECT_LE(eventRecords, 4000u + 25u);
  EXPECT_GE(handled, 4000u);
  EXPECT_LE(handled, eventRecords);
  const std::set<std::string> all = {"engine", "engine-1", "engine-2", "engine-3", "engine-4"};
  EXPECT_EQ(engines, all);
  EXPECT_EQ(leftOutRecords, eventRecords == 4000u ? 1u : 2u);
  EXPECT_EQ(leftOutEvents + eventRecords, events + 1);
  EXPECT_EQ(leftOutNotifications + flags, heard);
  // The worst delay's event is in the window, sent at the record's time, with the delay of
  // the record's call.
  std::sort(window.begin(), window.end());
  std::size_t worstAt = window.size();
  for (std::size_t k = 0; k < window.size(); ++k) {
    if (window[k].second == worstIndex) worstAt = k;
  }
  ASSERT_LT(worstAt, window.size());
  EXPECT_DOUBLE_EQ(window[worstAt].first, number(*worst, "time_ms"));
  EXPECT_NEAR(number(*worst, "heard_ms") - number(*worst, "time_ms"), number(*worst, "delay_ms"),
              0.0015);
  EXPECT_TRUE(worstAt >= 2000 || window.size() == 4000u);
  // The profile: every event sent by its thread, every observer's calls.
  EXPECT_EQ(bins, 100u);
  EXPECT_EQ(profiledEngines, all);
  EXPECT_EQ(profiledEvents, events + 1);
  EXPECT_EQ(heardBy.size(), 3u);
  for (const auto& [observer, difference] : heardBy) EXPECT_EQ(difference, 0) << observer;

  // The chart: the first and the last few of the window's events and those around the
  // worst delay.
  std::set<std::size_t> shown;
  for (std::size_t k = 0; k < 24; ++k) shown.insert({k, window.size() - 1 - k});
  for (std::size_t k = worstAt >= 12 ? worstAt - 12 : 0; k <= worstAt + 12 && k < window.size();
       ++k)
    shown.insert(k);
  const std::size_t detail = shown.size();
  EXPECT_EQ(chartCount(drawn, "data-events"), detail);
  EXPECT_THAT(drawn, HasSubstr("<g class=\"worst-mark\" id=\"worst-mark\">"));
  EXPECT_THAT(drawn,
              HasSubstr("and the 12 sent before and the 12 after the event with the worst delay."));
  EXPECT_EQ(chartCount(drawn, "data-events-left-out"), events + 1 - detail);
  EXPECT_EQ(
      chartCount(drawn, "data-notifications") + chartCount(drawn, "data-notifications-left-out"),
      heard);
  EXPECT_EQ(count(drawn, "<g class=\"arrow "),
            2 * 7 + detail + chartCount(drawn, "data-notifications"));
  EXPECT_THAT(drawn,
              HasSubstr("Left out: " + std::to_string(events + 1 - detail) + " events and "));
  EXPECT_THAT(drawn,
              HasSubstr("data-bins=\"100\" data-events=\"" + std::to_string(events + 1) + "\""));

  const std::string jsonl = folder.write("stress.jsonl", run.out);
  const std::string again = folder.file("again.html");
  const ChildResult redraw = runHost({"--timeline-from", jsonl, again});
  ASSERT_EQ(redraw.exitCode, 0) << redraw;
  EXPECT_EQ(kiv::testing::readFile(again), drawn);
}

// Given up on after its events began (a step not confirmed in time), a stress run still
// writes the window of the events it sent, and its page draws them.
TEST(HostTimelineTest, AStressRunGivenUpOnWritesTheWindowOfWhatItSent) {
  const TemporaryFolder folder;
  const std::string page = folder.file("given-up.html");
  const ChildResult run =
      runHost({"--json", "--module", kiv::testing::besideProgram(TARV_STUCK_MODULE_FILE_NAME),
               "--timeout", "300", "--events", "5000", "--timeline", page});
  ASSERT_EQ(run.exitCode, 1) << run;
  EXPECT_THAT(run.errors, HasSubstr("step prepareModule was not confirmed within 300 ms"));
  const std::vector<boost::json::object> records = kiv::testing::parseJsonLines(run.out);
  std::size_t events = 0;
  const boost::json::object* leftOut = nullptr;
  for (const boost::json::object& record : records) {
    if (record.at("type").as_string() == "event") ++events;
    if (record.at("type").as_string() == "left_out") leftOut = &record;
  }
  // No last event was sent: the first and last 2000 of the 5000 sent, 1000 left out.
  EXPECT_EQ(events, 4000u);
  ASSERT_NE(leftOut, nullptr);
  EXPECT_EQ(leftOut->at("events").as_int64(), 1000);
  EXPECT_LE(number(*leftOut, "from_ms"), number(*leftOut, "to_ms"));
  EXPECT_GT(number(*leftOut, "from_ms"), 0);
  // The chart draws some of them and counts the rest as left out: all 5000 in all.
  const std::string drawn = kiv::testing::readFile(page);
  EXPECT_GT(chartCount(drawn, "data-events"), 0u);
  EXPECT_EQ(chartCount(drawn, "data-events") + chartCount(drawn, "data-events-left-out"), 5000u);
  EXPECT_THAT(drawn, HasSubstr("The run FAILED."));
}

// Given up on while the module's worker still has events to hand to its observers (a million
// queued, the worker allowed 2 ms for a task), a stress run ends with its failure and its page:
// the observers the module still calls touch nothing of the run once it has ended (they did,
// and the host ended by SIGSEGV while it drew the page). A fast machine may get through the
// run instead.
TEST(HostTimelineTest, AStressRunGivenUpOnWhileTheWorkerStillCallsEndsWithItsPage) {
  for (int attempt = 0; attempt < 1; ++attempt) {
    SCOPED_TRACE(attempt);
    const TemporaryFolder folder;
    const std::string page = folder.file("busy.html");
    // The lines to a file: written at once, they do not hold the host back.
    kiv::testing::ChildOptions options;
    options.output = kiv::testing::ChildOutput::file(folder.file("busy.jsonl"));
    const ChildResult run = runHost({"--json", "--events", "1000000", "--threads", "8",
                                     "--observers", "16", "--timeout", "2", "--timeline", page},
                                    options);
    ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run;
    EXPECT_THAT(kiv::testing::readFile(page),
                HasSubstr(run.exitCode == 0 ? "The run succeeded." : "The run FAILED."));
  }
}

#if !defined(_WIN32)
// Stopped by a signal while it waits for the module (which never confirms its prepare step),
// after its events began, a stress run writes the window of the events it sent before its
// end record, and the saved run draws them.
TEST(HostTimelineTest, AStressRunStoppedBySignalWritesTheWindowOfWhatItSent) {
  const TemporaryFolder folder;
  const std::string stuck = kiv::testing::besideProgram(TARV_STUCK_MODULE_FILE_NAME);
  // Where the run is waiting for the prepare step: the line of the step before it, found in a
  // run that gives up at once (the lines up to there differ only in their times).
  const ChildResult probe =
      runHost({"--json", "--module", stuck, "--timeout", "300", "--events", "5000"});
  ASSERT_EQ(probe.exitCode, 1) << probe;
  const std::size_t step = probe.out.find("\"step\":\"startupExternalModule\"");
  ASSERT_NE(step, std::string::npos) << probe;
  kiv::testing::ChildOptions options;
  options.signal = SIGINT;
  // Inside that line, whatever the widths of the times before it.
  options.signalAfterBytes = step;
  const ChildResult run =
      runHost({"--json", "--module", stuck, "--timeout", "60000", "--events", "5000"}, options);
  ASSERT_EQ(run.signal, SIGINT) << run;
  const std::vector<boost::json::object> records = kiv::testing::parseJsonLines(run.out);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().at("signal").as_string(), "SIGINT");
  std::size_t events = 0;
  std::size_t leftOut = 0;
  for (const boost::json::object& record : records) {
    if (record.at("type").as_string() == "event") ++events;
    if (record.at("type").as_string() == "left_out")
      leftOut = static_cast<std::size_t>(record.at("events").as_int64());
  }
  // The engine threads began at once and had the worker's waits and four steps' time to send.
  EXPECT_GT(events, 0u);
  EXPECT_LE(events + leftOut, 5000u);
  EXPECT_EQ(events, std::min<std::size_t>(events + leftOut, 4000));
  const std::string saved = folder.write("stopped.jsonl", run.out);
  const std::string page = folder.file("stopped.html");
  const ChildResult redraw = runHost({"--timeline-from", saved, page});
  ASSERT_EQ(redraw.exitCode, 0) << redraw;
  const std::string drawn = kiv::testing::readFile(page);
  EXPECT_GT(chartCount(drawn, "data-events"), 0u);
  EXPECT_EQ(chartCount(drawn, "data-events") + chartCount(drawn, "data-events-left-out"),
            events + leftOut);
}
#endif

TEST(HostTimelineTest, AStressRunOfFewerEventsThanThreadsDrawsThemAll) {
  const TemporaryFolder folder;
  const std::string page = folder.file("few.html");
  const ChildResult run =
      runHost({"--events", "3", "--threads", "8", "--timeout", kTimeout, "--timeline", page});
  ASSERT_EQ(run.exitCode, 0) << run;
  const std::string drawn = kiv::testing::readFile(page);
  EXPECT_EQ(chartCount(drawn, "data-events"), 4u);  // and the last one
  EXPECT_EQ(chartCount(drawn, "data-events-left-out"), 0u);
  EXPECT_THAT(drawn, HasSubstr("Nothing was left out."));
}

struct SavedRunMode {
  const char* name;
  std::vector<std::string> arguments;  // "{scenario}": a scenario that stops at the prepare step
  int exitCode;
};

// A run's JSON lines saved and drawn again give its page byte for byte, in every mode: also
// a quiet run, whose JSON lines keep every record its page draws, and a failed one.
TEST(HostTimelineTest, ASavedRunDrawsTheLiveRunsPageInEveryMode) {
  const SavedRunMode modes[] = {
      {"the built-in scenario", {}, 0},
      {"quiet", {"--quiet"}, 0},
      {"traced", {"--trace", "2"}, 0},
      {"a stress run", {"--events", "5000"}, 0},
      {"a quiet stress run", {"--events", "5000", "--quiet"}, 0},
      {"a quiet stress run of few events", {"--events", "3", "--threads", "8", "--quiet"}, 0},
      {"a module that stops answering",
       {"--module", kiv::testing::besideProgram(TARV_STUCK_MODULE_FILE_NAME), "--timeout", "300",
        "{scenario}"},
       1},
      {"a stress run given up on",
       {"--module", kiv::testing::besideProgram(TARV_STUCK_MODULE_FILE_NAME), "--timeout", "300",
        "--events", "5000"},
       1},
  };
  for (const SavedRunMode& mode : modes) {
    SCOPED_TRACE(mode.name);
    const TemporaryFolder folder;
    const std::string scenario = folder.write("prepare.scenario", "subscribe a\nprepare\n");
    const std::string page = folder.file("live.html");
    std::vector<std::string> arguments{"--json", "--timeline", page};
    if (mode.exitCode == 0) arguments.insert(arguments.end(), {"--timeout", kTimeout});
    for (const std::string& argument : mode.arguments) {
      arguments.push_back(argument == "{scenario}" ? scenario : argument);
    }
    const ChildResult run = runHost(arguments);
    ASSERT_EQ(run.exitCode, mode.exitCode) << run;
    const std::string saved = folder.write("run.jsonl", run.out);
    const std::string again = folder.file("again.html");
    const ChildResult redraw = runHost({"--timeline-from", saved, again});
    ASSERT_EQ(redraw.exitCode, 0) << redraw;
    EXPECT_EQ(redraw.errors, "");
    EXPECT_EQ(kiv::testing::readFile(again), kiv::testing::readFile(page));
  }
}

TEST(HostTimelineTest, AQuietRunLeavesTheEventsOutOfItsTextButNotOutOfItsJsonOrItsPage) {
  const TemporaryFolder folder;
  const std::string page = folder.file("quiet.html");
  const ChildResult text = runHost({"--quiet", "--timeout", kTimeout, "--timeline", page});
  ASSERT_EQ(text.exitCode, 0) << text;
  EXPECT_THAT(text.out, Not(HasSubstr(": event ")));
  EXPECT_THAT(text.out, Not(HasSubstr(" heard on, ")));
  EXPECT_THAT(text.out, Not(HasSubstr(" heard off, ")));
  EXPECT_THAT(text.out, HasSubstr("] step initModule confirmed"));
  const std::string drawn = kiv::testing::readFile(page);
  EXPECT_EQ(chartCount(drawn, "data-events"), 9u);
  EXPECT_EQ(chartCount(drawn, "data-notifications"), 16u);
  const ChildResult json = runHost({"--json", "--quiet", "--timeout", kTimeout});
  ASSERT_EQ(json.exitCode, 0) << json;
  EXPECT_EQ(count(json.out, "{\"type\":\"event\""), 9u);
  EXPECT_EQ(count(json.out, "{\"type\":\"flag\""), 16u);
}

struct LackingRun {
  const char* what;
  std::vector<std::string> arguments;
  std::vector<std::string> dropped;  // the types of the records left out of the saved run
  std::string lack;                  // what the message says is missing
};

// Against its own summary: a saved run that lacks records its page would draw is named, with
// exit code 1 and no page.
TEST(HostTimelineTest, ASavedRunWithoutTheRecordsItsPageNeedsSaysSoAndDrawsNothing) {
  const LackingRun cases[] = {
      {"a scenario without its events and notifications",
       {},
       {"event", "handled", "flag"},
       "its summary counts 9 events and 16 notifications, the file holds 0 and 0"},
      {"a scenario without its notifications",
       {},
       {"flag"},
       "its summary counts 9 events and 16 notifications, the file holds 9 and 0"},
      {"a stress run without its window",
       {"--events", "50", "--threads", "2"},
       {"event", "handled", "flag"},
       "its summary counts 51 events and "},
      {"a run that succeeded without its summary",
       {},
       {"summary"},
       "a successful run without its 'summary' record"},
  };
  for (const LackingRun& row : cases) {
    SCOPED_TRACE(row.what);
    const TemporaryFolder folder;
    std::vector<std::string> arguments{"--json", "--timeout", kTimeout};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    const ChildResult run = runHost(arguments);
    ASSERT_EQ(run.exitCode, 0) << run;
    std::string kept;
    for (const std::string& line : kiv::testing::linesOf(run.out)) {
      bool drop = false;
      for (const std::string& type : row.dropped) {
        drop = drop || line.rfind("{\"type\":\"" + type + "\"", 0) == 0;
      }
      if (!drop) kept += line + "\n";
    }
    const std::string saved = folder.write("run.jsonl", kept);
    const std::string page = folder.file("page.html");
    const ChildResult redraw = runHost({"--timeline-from", saved, page});
    EXPECT_EQ(redraw.exitCode, 1) << redraw;
    EXPECT_THAT(redraw.errors, StartsWith("tarv-host: " + shownPath(saved) +
                                          " lacks records its page needs: " + row.lack));
    EXPECT_THAT(redraw.errors, HasSubstr("; no page was written\n"));
    EXPECT_FALSE(std::ifstream(page).good()) << "a page was written";
  }
}

struct SameFileRow {
  const char* what;
  std::vector<std::string> arguments;  // "{file}": the input, "{dir}": the test's folder
  std::string named;                   // how the output is given, with the same markers
  std::string message;                 // after "tarv-host: " on standard error
  bool throughStandardInput = false;   // the input is standard input, opened on {file}
};

// An output that is one of the run's inputs, through any spelling or link, is refused before
// anything is written: the input stays as it was.
TEST(HostTimelineTest, AnOutputThatIsAnInputIsRefusedAndTheInputStays) {
  const std::string asRun =
      "the timeline '{named}' is the same file as the run '{file}'; nothing was written";
  const std::string asScenario =
      "error: the timeline '{named}' is the same file as the scenario '{file}'; nothing was "
      "written";
  std::vector<SameFileRow> cases = {
      {"a saved run drawn over itself", {"--timeline-from", "{file}", "{named}"}, "{file}", asRun},
      {"another spelling of it", {"--timeline-from", "{file}", "{named}"}, "{dir}/./input", asRun},
      {"through a folder and back",
       {"--timeline-from", "{file}", "{named}"},
       "{dir}/sub/../input",
       asRun},
      {"a saved run from standard input",
       {"--timeline-from", "-", "{named}"},
       "{file}",
       "the timeline '{named}' is the same file as the run '<stdin>'; nothing was written",
       true},
      {"a scenario drawn over itself", {"--timeline", "{named}", "{file}"}, "{file}", asScenario},
      {"a scenario in JSON",
       {"--json", "--timeline", "{named}", "{file}"},
       "{dir}/./input",
       asScenario},
      {"a scenario from standard input",
       {"--timeline", "{named}", "-"},
       "{file}",
       "error: the timeline '{named}' is the same file as the scenario '<stdin>'; nothing was "
       "written",
       true},
      {"the module library",
       {"--module", "{file}", "--timeline", "{named}"},
       "{file}",
       "error: the timeline '{named}' is the same file as the module library '{file}'; nothing was "
       "written"},
  };
#if !defined(_WIN32)
  cases.push_back(
      {"a symbolic link to it", {"--timeline-from", "{file}", "{named}"}, "{dir}/link", asRun});
  cases.push_back(
      {"a hard link to it", {"--timeline", "{named}", "{file}"}, "{dir}/hard", asScenario});
#endif
  const auto fill = [](std::string text, const std::string& marker, const std::string& value) {
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size())) {
      text.replace(at, marker.size(), value);
    }
    return text;
  };
  const ChildResult good = runHost({"--json", "--timeout", kTimeout});
  ASSERT_EQ(good.exitCode, 0) << good;
  for (const SameFileRow& row : cases) {
    SCOPED_TRACE(row.what);
    const TemporaryFolder folder;
    std::filesystem::create_directory(folder.file("sub"));
    const bool scenario = row.message.find("scenario") != std::string::npos;
    const std::string content = scenario ? std::string("subscribe a\nprepare\n") : good.out;
    const std::string input = folder.write("input", content);
#if !defined(_WIN32)
    std::filesystem::create_symlink(input, folder.file("link"));
    std::filesystem::create_hard_link(input, folder.file("hard"));
#endif
    const std::string named = fill(fill(row.named, "{file}", input), "{dir}", folder.path());
    std::vector<std::string> arguments;
    for (const std::string& argument : row.arguments) {
      arguments.push_back(fill(fill(argument, "{named}", named), "{file}", input));
    }
    kiv::testing::ChildOptions options;
    if (row.throughStandardInput) options.input = kiv::testing::ChildInput::file(input);
    const ChildResult run = runHost(arguments, options);
    EXPECT_EQ(run.exitCode, 2) << run;
    EXPECT_EQ(run.errors,
              "tarv-host: " +
                  fill(fill(row.message, "{named}", shownPath(named)), "{file}", shownPath(input)) +
                  "\n");
    EXPECT_EQ(kiv::testing::readFile(input), content);
    EXPECT_THAT(run.out, Not(HasSubstr("\"start\"")));
  }
}

TEST(HostTimelineTest, ARunThatGaveUpOnTheModuleIsDrawnUpToThere) {
  const TemporaryFolder folder;
  const std::string scenario = folder.write("prepare.scenario", "prepare\n");
  const std::string page = folder.file("stuck.html");
  const ChildResult run =
      runHost({"--module", kiv::testing::besideProgram(TARV_STUCK_MODULE_FILE_NAME), "--timeout",
               "300", "--timeline", page, scenario});
  EXPECT_EQ(run.exitCode, 1) << run;
  const std::string drawn = kiv::testing::readFile(page);
  EXPECT_THAT(drawn, HasSubstr("prepareModule: NOT confirmed"));
  EXPECT_THAT(drawn, HasSubstr("The run FAILED."));
  EXPECT_THAT(drawn, HasSubstr("<li>error: step prepareModule was not confirmed within 300 ms"));
}

TEST(HostTimelineTest, ScenarioTextsReachThePageEscaped) {
  const TemporaryFolder folder;
  const std::string scenario =
      folder.write("hostile.scenario",
                   "subscribe panel\nprepare\nstartup 6 1 <script>alert(1)</script> & \"x\"\n");
  const ChildResult run = runHost({"--timeout", kTimeout, "--timeline", "-", scenario});
  ASSERT_EQ(run.exitCode, 0) << run;
  EXPECT_THAT(run.out, Not(HasSubstr("<script")));
  EXPECT_THAT(run.out,
              HasSubstr("startup 6 1 &lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;x&quot;"));
}

struct BadSavedRun {
  const char* what;
  std::string content;  // of the saved run; empty: the path given is none
  std::string message;  // on standard error, after "tarv-host: " or the path
};

TEST(HostTimelineTest, ASavedRunThatIsNotWholeIsNamedByLineAndNoPageIsWritten) {
  const TemporaryFolder folder;
  const ChildResult good = runHost({"--json", "--timeout", kTimeout});
  ASSERT_EQ(good.exitCode, 0) << good;
  const std::string whole = good.out;
  const std::size_t lines = count(whole, "\n");
  const std::size_t lastLine = whole.rfind('\n', whole.size() - 2) + 1;
  const BadSavedRun cases[] = {
      {"empty", "", "no records: the file is empty"},
      {"cut in its last line", whole.substr(0, lastLine + 10),
       std::to_string(lines) + ": not a JSON object: incomplete JSON"},
      {"cut after a line", whole.substr(0, lastLine),
       std::to_string(lines - 1) + ": the run stops after this record, without its 'end' record: "
                                   "the file is cut short"},
      {"the text form", "[     0.288 ms] tarv-host: module library x\n",
       "1: not a JSON object: syntax error"},
      {"an event without its thread",
       whole.substr(0, whole.find("{\"type\":\"step\"")) +
           "{\"type\":\"event\",\"time_ms\":1,\"index\":0,\"event\":\"notifySessionEvent\"}\n" +
           whole.substr(whole.find("{\"type\":\"step\"")),
       "2: 'event' record without the text 'thread'"},
  };
  for (const BadSavedRun& row : cases) {
    SCOPED_TRACE(row.what);
    const std::string saved = folder.write("bad.jsonl", row.content);
    const std::string page = folder.file("bad.html");
    const ChildResult run = runHost({"--timeline-from", saved, page});
    EXPECT_EQ(run.exitCode, 2);
    const std::string separator = row.message[0] >= '0' && row.message[0] <= '9' ? ":" : ": ";
    EXPECT_THAT(run.errors, StartsWith(shownPath(saved) + separator + row.message + "\n"));
    EXPECT_THAT(run.errors, HasSubstr("tarv-host: " + shownPath(saved) +
                                      " is not a whole run written by tarv-host --json; no page "
                                      "was written"));
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::ifstream(page).good()) << "a page was written";
  }
  // A file that cannot be read.
  const std::string absent = folder.file("absent.jsonl");
  const ChildResult missing = runHost({"--timeline-from", absent, folder.file("page.html")});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_THAT(missing.errors,
              StartsWith("tarv-host: cannot read the run '" + shownPath(absent) + "': "));
  const ChildResult folderGiven =
      runHost({"--timeline-from", folder.path(), folder.file("page.html")});
  EXPECT_EQ(folderGiven.exitCode, 2);
  EXPECT_THAT(folderGiven.errors,
              StartsWith("tarv-host: cannot read the run '" + shownPath(folder.path()) + "'"));
}

struct BadTimelineArguments {
  std::vector<std::string> arguments;
  std::string message;
};

TEST(HostTimelineTest, TimelineArgumentsThatCannotWorkStopBeforeAnythingRuns) {
  const TemporaryFolder folder;
  const std::string noFolder = folder.file("no-such-folder") + "/page.html";
  const BadTimelineArguments cases[] = {
      {{"--timeline-from", "run.jsonl"},
       "tarv-host: option --timeline-from needs the page to write: --timeline-from RUN FILE"},
      {{"--timeline-from", "run.jsonl", "page.html", "--events", "10"},
       "tarv-host: option --events has no use with --timeline-from, which runs nothing"},
      {{"--json", "--timeline-from", "run.jsonl", "page.html"},
       "tarv-host: option --json has no use with --timeline-from, which runs nothing"},
      {{"--timeline", ""}, "tarv-host: option --timeline needs a file name"},
      {{"--timeline", noFolder},
       "tarv-host: error: cannot write the timeline '" + shownPath(noFolder) + "': "},
  };
  for (const BadTimelineArguments& row : cases) {
    SCOPED_TRACE(row.message);
    const ChildResult run = runHost(row.arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.errors, StartsWith(row.message));
    // Nothing ran: no line, or with --json the error and the end alone.
    if (row.arguments.front() == "--json") {
      EXPECT_THAT(run.out, StartsWith("{\"type\":\"error\""));
      EXPECT_THAT(run.out, Not(HasSubstr("\"start\"")));
    } else {
      EXPECT_EQ(run.out, "");
    }
  }
}

#if defined(__linux__)
TEST(HostTimelineTest, AnOutputThatCannotBeWrittenIsTheReasonOnThePage) {
  const TemporaryFolder folder;
  const std::string page = folder.file("full.html");
  const ChildResult run =
      kiv::testing::runChild("/bin/sh", {"-c", "exec \"$0\" \"$@\" > /dev/full",
                                         kiv::testing::besideProgram(TARV_HOST_FILE_NAME),
                                         "--timeout", kTimeout, "--timeline", page});
  EXPECT_EQ(run.exitCode, 1) << run;
  EXPECT_THAT(kiv::testing::readFile(page),
              HasSubstr("<li>error: cannot write the output: No space left on device (at "));
}

TEST(HostTimelineTest, APageThatCannotBeWrittenFailsTheRun) {
  const TemporaryFolder folder;
  const std::string saved =
      folder.write("run.jsonl", runHost({"--json", "--timeout", kTimeout}).out);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--timeout", kTimeout, "--timeline", "/dev/full"},
        std::vector<std::string>{"--timeline-from", saved, "/dev/full"}}) {
    SCOPED_TRACE(arguments.front());
    const ChildResult run = runHost(arguments);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.errors, HasSubstr("cannot write the timeline '/dev/full': No space left on "
                                      "device\n"));
  }
}
#endif

}  // namespace
