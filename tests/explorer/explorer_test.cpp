// The schedule explorer on the module library: every schedule of the scenarios within the
// stated bound passes, seeded random schedules of the large scenario pass, and each mutant that
// removes one protection fails within the bound, with a replay command that reproduces the
// failure. Also the explorer's own promises: each schedule once, and replays that repeat
// exactly.
#include "explorer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "tarv_testing.h"

namespace kiv::explorer {
namespace {

using ::testing::HasSubstr;

const std::string kModule = TARV_MODULE_LIBRARY_PATH;
const std::string kMutantFolder = TARV_MUTANT_FOLDER;

Options options(const std::string& module = kModule) {
  Options result;
  result.modulePath = module;
  result.replayProgram = TARV_EXPLORE_PROGRAM;
  result.jobs = 2;
  return result;
}

// The bounded search of the tests: at most 20000 schedules unless a test says otherwise.
BoundedSearch withDelays(std::size_t delays) {
  BoundedSearch search;
  search.delays = delays;
  search.limit = 20000;
  return search;
}

// PCT of depth 3 with the seeds 1 to `count` unless a test says otherwise.
RandomSearch seeds(std::size_t count) {
  RandomSearch search;
  search.firstSeed = 1;
  search.count = count;
  search.depth = 3;
  return search;
}

std::string mutantLibrary(const std::string& name) {
  return kMutantFolder + "/libk540wtz-mutant-" + name + ".so";
}

// The first line of a search's report, with the bound and the number of schedules.
std::string firstLine(const SearchResult& result) {
  const std::string text = describe(result);
  return text.substr(0, text.find('\n'));
}

// Every failure of a search, for a test's failure message.
std::string failuresOf(const SearchResult& result) {
  std::string text;
  for (const Failure& failure : result.failures) text += describe(failure);
  return text;
}

// Two components that make two steps each and nothing else: the interleavings are the
// C(4, 2) = 6 orders of their steps.
Scenario twoComponents() {
  Scenario scenario;
  scenario.name = "two-components";
  scenario.components = {{{ComponentAction::GetServer, {}}, {ComponentAction::DropServer, {}}},
                         {{ComponentAction::GetServer, {}}, {ComponentAction::DropServer, {}}}};
  return scenario;
}

TEST(ExplorerTest, ABoundedSearchRunsEveryScheduleOnceAndNoMore) {
  Options settings = options();
  settings.keepChoices = true;
  BoundedSearch search = withDelays(0);
  search.limit = 100;
  const SearchResult none = exploreBounded(settings, twoComponents(), search);
  EXPECT_EQ(none.schedules, 1u) << "without delays there is only round robin";

  search.delays = 4;
  const SearchResult all = exploreBounded(settings, twoComponents(), search);
  EXPECT_TRUE(all.complete);
  EXPECT_EQ(all.failedSchedules, 0u) << failuresOf(all);
  const std::set<std::vector<std::size_t>> distinct(all.choices.begin(), all.choices.end());
  EXPECT_EQ(all.schedules, 6u) << firstLine(all);
  EXPECT_EQ(distinct.size(), 6u) << "a schedule was run twice";
  for (const auto& choices : distinct) {
    EXPECT_EQ(std::count(choices.begin(), choices.end(), 2u), 2) << "component 1 made two steps";
    EXPECT_EQ(std::count(choices.begin(), choices.end(), 3u), 2) << "component 2 made two steps";
  }
}

TEST(ExplorerTest, AReplayRepeatsTheScheduleStepByStep) {
  const Scenario& scenario = scenarioNamed("lifecycle-large");
  Options settings = options();
  settings.keepChoices = true;
  RandomSearch search = seeds(1);
  search.firstSeed = 7;
  const SearchResult random = exploreRandom(settings, scenario, search);
  ASSERT_EQ(random.choices.size(), 1u);
  const Outcome first = runOne(settings, scenario, random.choices.front());
  const Outcome second = runOne(settings, scenario, random.choices.front());
  ASSERT_FALSE(first.points.empty());
  ASSERT_EQ(first.points.size(), second.points.size());
  for (std::size_t point = 0; point < first.points.size(); ++point) {
    EXPECT_EQ(first.points[point].chosen, second.points[point].chosen) << "point " << point;
    EXPECT_EQ(first.points[point].order, second.points[point].order) << "point " << point;
    EXPECT_EQ(first.points[point].step, second.points[point].step) << "point " << point;
  }
  EXPECT_EQ(first.summary, second.summary);
  EXPECT_EQ(choicesOf(first), random.choices.front());
}

TEST(ExplorerTest, AScheduleThatDoesNotFitItsScenarioIsReportedAsSuch) {
  // Actor 4 is the engine; at the first point only the framework can run.
  const Outcome outcome = runOne(options(), scenarioNamed("lifecycle"), {4});
  EXPECT_FALSE(outcome.passed);
  EXPECT_THAT(outcome.summary, HasSubstr("does not fit this scenario"));
}

// The command line: what a search prints, and bad arguments named with exit code 2.
TEST(ExplorerToolTest, ASearchPrintsItsBoundAndItsCountAndAScheduleReplays) {
  const kiv::testing::ChildResult search = kiv::testing::runChild(
      TARV_EXPLORE_PROGRAM, {"--module", kModule, "--scenario", "lifecycle", "--delays", "0"});
  EXPECT_EQ(search.exitCode, 0) << search;
  EXPECT_THAT(search.out, HasSubstr("every schedule with at most 0 delays (round robin, one step "
                                    "per turn): 1 schedules"));
  EXPECT_THAT(search.out, HasSubstr("1 distinct outcomes, 0 failed"));

  const kiv::testing::ChildResult replay = kiv::testing::runChild(
      TARV_EXPLORE_PROGRAM, {"--module", kModule, "--scenario", "lifecycle", "--schedule", "none"});
  EXPECT_EQ(replay.exitCode, 0) << replay;
  EXPECT_THAT(replay.out, HasSubstr("schedule passed: "));
  EXPECT_THAT(replay.out, HasSubstr("host: unloads the module library"));
}

TEST(ExplorerToolTest, BadArgumentsAreNamed) {
  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } rows[] = {
      {{"--scenario", "lifecycle"}, "--module is required"},
      {{"--module", kModule}, "--scenario is required"},
      {{"--module", kModule, "--scenario", "nope"}, "unknown scenario \"nope\" (known: lifecycle,"},
      {{"--module", "/nonexistent/libk540wtz.so", "--scenario", "lifecycle"},
       "cannot read the module library /nonexistent/libk540wtz.so"},
      {{"--module", kModule, "--scenario", "lifecycle", "--delays", "two"},
       "bad value 'two' for --delays (a number)"},
      {{"--module", kModule, "--scenario", "lifecycle", "--schedule", "0,,1"},
       "bad value '0,,1' for --schedule (actor numbers, comma-separated, or none)"},
      {{"--module", kModule, "--scenario", "lifecycle", "--jobs"}, "option --jobs needs a value"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--module", kModule, "stray"}, "unexpected argument 'stray'"},
  };
  for (const auto& row : rows) {
    const kiv::testing::ChildResult run =
        kiv::testing::runChild(TARV_EXPLORE_PROGRAM, row.arguments);
    EXPECT_EQ(run.exitCode, 2) << row.message << "\n" << run;
    EXPECT_THAT(run.errors, HasSubstr(std::string("tarv-explore: ") + row.message)) << run;
  }
}

// (a) to (d), the early unload, the second init, the exits and the steps, subscriptions and
// releases out of the usual order: every schedule within the bound.
struct BoundedCase {
  const char* scenario;
  std::size_t delays;
  // What some schedule of the search must end with, so that the scenario shows what it is
  // for; empty for none.
  const char* someOutcome = "";
};

void PrintTo(const BoundedCase& row, std::ostream* out) {
  *out << row.scenario << " within " << row.delays << " delays";
}

class ExplorerScenarioTest : public ::testing::TestWithParam<BoundedCase> {};

TEST_P(ExplorerScenarioTest, EveryScheduleWithinTheBoundPasses) {
  const BoundedCase& row = GetParam();
  const SearchResult result =
      exploreBounded(options(), scenarioNamed(row.scenario), withDelays(row.delays));
  std::cout << row.scenario << ": " << firstLine(result) << "\n";
  EXPECT_TRUE(result.complete) << firstLine(result);
  EXPECT_GT(result.schedules, 1u);
  EXPECT_EQ(result.failedSchedules, 0u) << failuresOf(result);
  if (*row.someOutcome != '\0') {
    const bool shown =
        std::any_of(result.outcomes.begin(), result.outcomes.end(), [&](const auto& outcome) {
          return outcome.first.find(row.someOutcome) != std::string::npos;
        });
    EXPECT_TRUE(shown) << "no schedule ended with \"" << row.someOutcome << "\"\n"
                       << describe(result);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ExplorerScenarioTest,
    ::testing::Values(BoundedCase{"lifecycle", 2}, BoundedCase{"terminate-without-disconnect", 2},
                      BoundedCase{"unload-without-terminate", 2}, BoundedCase{"reconnect", 2},
                      BoundedCase{"unload-early", 2}, BoundedCase{"second-init", 2},
                      BoundedCase{"exit-anywhere", 2}, BoundedCase{"exit-connected", 2},
                      BoundedCase{"steps-outside-init", 1},
                      BoundedCase{"double-subscription", 1, "component 1=tt;"},
                      BoundedCase{"connect-without-register", 2},
                      BoundedCase{"engine-releases-last", 2,
                                  "an engine let go of an event client's "
                                  "last reference"},
                      BoundedCase{"connect-off-the-worker", 2,
                                  "off the worker stopped with the "
                                  "expected records"}),
    [](const auto& info) {
      std::string name = info.param.scenario;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

// (e) Seeded random schedules of the whole lifecycle with three components and two engines:
// 100 in CI, 100,000 with TARV_TEST_SCALE=1000.
TEST(ExplorerRandomTest, SeededRandomSchedulesOfTheLargeScenarioPass) {
  const std::size_t count = 100 * static_cast<std::size_t>(kiv::testing::testScale());
  const SearchResult result =
      exploreRandom(options(), scenarioNamed("lifecycle-large"), seeds(count));
  std::cout << firstLine(result) << "\n";
  EXPECT_EQ(result.schedules, count);
  EXPECT_EQ(result.failedSchedules, 0u) << failuresOf(result);
}

// Every other scenario under PCT as well, 100 seeded schedules each: orders of more than two
// delays that the bounded search leaves out.
const char* const kRandomScenarios[] = {"lifecycle",
                                        "terminate-without-disconnect",
                                        "unload-without-terminate",
                                        "reconnect",
                                        "unload-early",
                                        "second-init",
                                        "exit-anywhere",
                                        "exit-connected",
                                        "steps-outside-init",
                                        "double-subscription",
                                        "connect-without-register",
                                        "engine-releases-last",
                                        "connect-off-the-worker"};

class ExplorerRandomScenarioTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ExplorerRandomScenarioTest, SeededRandomSchedulesPass) {
  const SearchResult result = exploreRandom(options(), scenarioNamed(GetParam()), seeds(100));
  std::cout << GetParam() << ": " << firstLine(result) << "\n";
  EXPECT_EQ(result.schedules, 100u);
  EXPECT_EQ(result.failedSchedules, 0u) << failuresOf(result);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ExplorerRandomScenarioTest,
                         ::testing::ValuesIn(kRandomScenarios), [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// No scenario is left out of the random schedules.
TEST(ExplorerRandomTest, EveryScenarioHasItsSeededRandomSchedules) {
  std::set<std::string> named;
  for (const Scenario& scenario : scenarios()) named.insert(scenario.name);
  std::set<std::string> random(std::begin(kRandomScenarios), std::end(kRandomScenarios));
  random.insert("lifecycle-large");  // SeededRandomSchedulesOfTheLargeScenarioPass, with the scale
  EXPECT_EQ(random, named);
}

// Each mutant removes one protection; the explorer finds a failing schedule within the bound
// (or among the first seeds of PCT), and both a replay of its choices and its printed replay
// command fail the same way.
struct MutantCase {
  const char* mutant;
  const char* scenario;
  std::size_t delays;
  const char* expected;      // part of a failure of the failing schedule
  std::size_t pctSeeds = 0;  // PCT with seeds 1 to this instead of the bounded search
};

void PrintTo(const MutantCase& row, std::ostream* out) {
  *out << row.mutant << " in " << row.scenario;
  if (row.pctSeeds > 0) {
    *out << " within " << row.pctSeeds << " PCT seeds";
  } else {
    *out << " within " << row.delays << " delays";
  }
}

class ExplorerMutantTest : public ::testing::TestWithParam<MutantCase> {};

TEST_P(ExplorerMutantTest, TheExplorerFindsTheRemovedProtectionAndReplaysIt) {
  const MutantCase& row = GetParam();
  const Options settings = options(mutantLibrary(row.mutant));
  const Scenario& scenario = scenarioNamed(row.scenario);
  RandomSearch random = seeds(row.pctSeeds);
  random.stopAtFirstFailure = true;
  BoundedSearch bounded = withDelays(row.delays);
  bounded.stopAtFirstFailure = true;
  const SearchResult result = row.pctSeeds > 0 ? exploreRandom(settings, scenario, random)
                                               : exploreBounded(settings, scenario, bounded);
  std::cout << row.mutant << " in " << row.scenario << ": found after " << result.schedules
            << " schedules, " << result.seconds << " s\n";
  // With two children at a time, the one that ran beside the first failure may fail too.
  ASSERT_FALSE(result.failures.empty()) << "no failing schedule: " << firstLine(result);
  const Failure& failure = result.failures.front();
  EXPECT_THAT(failure.outcome.failures, ::testing::Contains(HasSubstr(row.expected)))
      << describe(failure);

  const Outcome replayed = runOne(settings, scenario, failure.choices);
  EXPECT_FALSE(replayed.passed);
  EXPECT_EQ(replayed.summary, failure.outcome.summary);
  EXPECT_EQ(choicesOf(replayed), failure.choices);

  // The printed command, as a person would run it.
  kiv::testing::ChildOptions run;
  run.errorsIntoOutput = true;
  const kiv::testing::ChildResult replay =
      kiv::testing::runChild("/bin/sh", {"-c", failure.replayCommand}, run);
  EXPECT_EQ(replay.exitCode, 1) << replay;
  const std::string& printed = replay.out;
  EXPECT_THAT(printed, HasSubstr("failing schedule: " + failure.outcome.summary));
  EXPECT_THAT(printed, HasSubstr(row.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Mutants, ExplorerMutantTest,
    ::testing::Values(
        MutantCase{"deferred-release", "lifecycle", 2, "heap-use-after-free"},
        MutantCase{"handler-weak-reference", "terminate-without-disconnect", 2,
                   "heap-use-after-free"},
        MutantCase{"subscription-server-reference", "terminate-without-disconnect", 2,
                   "heap-use-after-free"},
        MutantCase{"library-pin", "unload-without-terminate", 2,
                   "the library was unloaded at the host's unload"},
        MutantCase{"flag-change-test", "lifecycle", 2, "twice in a row"},
        MutantCase{"stop-drops-observers", "lifecycle", 2, "after the stop step's task"},
        MutantCase{"unregister-at-terminate", "lifecycle", 2, "the broker held a Server after"},
        MutantCase{"destroyed-at-exit", "exit-anywhere", 1,
                   "the module instance was destroyed at exit"},
        MutantCase{"trace-after-work", "lifecycle", 2, "before it wrote its trace record"},
        MutantCase{"observers-in-reverse", "lifecycle", 2,
                   "in this order, but they were listed as"},
        MutantCase{"withdrawal-before-engine-release", "terminate-without-disconnect", 2,
                   "withdrew the broker registration while the module still held its engine "
                   "session"},
        MutantCase{"registration-owns-nothing", "second-init", 0,
                   "the broker was given a reference to the Server that owns nothing", 100},
        MutantCase{"lost-connection-clears-flag", "lifecycle-large", 0,
                   "but the events handled after its subscription task ran change the flag to",
                   100},
        MutantCase{"connect-data-before-trace", "connect-off-the-worker", 2,
                   "off the worker wrote SDS TARV"}),
    [](const auto& info) {
      std::string name = info.param.mutant;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace kiv::explorer
