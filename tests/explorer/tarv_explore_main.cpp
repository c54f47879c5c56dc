// tarv-explore: runs schedules of a scenario against a module library, each in a child process
// of its own, and reports their outcomes.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "explorer.h"

namespace {

const char* const kUsage =
    "usage: tarv-explore --module PATH --scenario NAME [how] [--jobs N]\n"
    "  how, one of:\n"
    "    --delays N [--limit M]    every schedule with at most N delays (default 1), at most M\n"
    "                              schedules (default 100000)\n"
    "    --random N [--seed S] [--depth D]\n"
    "                              N PCT schedules with seeds S, S+1, ... (default 1) of depth D\n"
    "                              (default 3)\n"
    "    --schedule LIST           the one schedule LIST (actor numbers, comma-separated, or\n"
    "                              none), as a failure report prints it\n"
    "  --in-process                with --schedule: runs it in this process, for a debugger,\n"
    "                              and writes the raw report to standard output\n"
    "  --list                      the scenarios\n"
    "exit code: 0 every schedule passed, 1 a schedule failed, 2 bad arguments\n";

// Never returns, which is what lets number() end without a return statement after calling it. Exit
// code 2 keeps bad arguments apart from 1, a failed run.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "tarv-explore: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

// Accepts the text only if the conversion consumed all of it: "12" gives 12, while "12x" stops
// with used at 2 of 3 characters and is refused. Empty text and values too large for the type make
// stoull throw, and the empty catch lets them fall through to the same usage error.
std::size_t number(const std::string& option, const std::string& text) {
  try {
    std::size_t used = 0;
    const unsigned long long value = std::stoull(text, &used);
    if (used == text.size()) return static_cast<std::size_t>(value);
  } catch (const std::exception&) {
  }
  usageError(option + " needs a number, not \"" + text + "\"");
}

// Splits at the commas: "0,2,1" gives {0, 2, 1}. The word "none" gives an empty list, so no choice
// is forced and the run follows the default order from its first point.
std::vector<std::size_t> scheduleList(const std::string& text) {
  std::vector<std::size_t> choices;
  if (text == "none") return choices;
  std::size_t start = 0;
  // The bound includes text.size() so that a trailing comma yields one more, empty item: for "1,"
  // start becomes 2, the item is "", and number() refuses it.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                             : comma - start);
    choices.push_back(number("--schedule", item));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return choices;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kiv::explorer;
  Options options;
  options.replayProgram = argv[0];
  std::string scenarioName;
  std::string mode = "delays";
  std::size_t delays = 1;
  std::size_t limit = 100000;
  std::size_t count = 0;
  std::size_t seed = 1;
  std::size_t depth = 3;
  std::vector<std::size_t> schedule;
  bool list = false;
  bool inProcess = false;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    // Moves the loop's own index past the value, so each branch must call it at most once. The
    // option name in argument is a copy and still fits the error message afterwards.
    auto value = [&]() -> std::string {
      if (index + 1 >= argc) usageError(argument + " needs a value");
      return argv[++index];
    };
    if (argument == "--module") {
      options.modulePath = value();
    } else if (argument == "--scenario") {
      scenarioName = value();
    } else if (argument == "--delays") {
      // The last of --delays, --random and --schedule on the command line decides the mode;
      // --limit, --seed and --depth only set values.
      mode = "delays";
      delays = number(argument, value());
    } else if (argument == "--limit") {
      limit = number(argument, value());
    } else if (argument == "--random") {
      mode = "random";
      count = number(argument, value());
    } else if (argument == "--seed") {
      seed = number(argument, value());
    } else if (argument == "--depth") {
      depth = number(argument, value());
    } else if (argument == "--schedule") {
      mode = "schedule";
      schedule = scheduleList(value());
    } else if (argument == "--jobs") {
      options.jobs = number(argument, value());
    } else if (argument == "--in-process") {
      inProcess = true;
    } else if (argument == "--list") {
      list = true;
    } else if (argument == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      usageError("unknown argument \"" + argument + "\"");
    }
  }
  // Comes before the checks for required options, so listing works without a module or a scenario.
  if (list) {
    for (const Scenario& scenario : scenarios()) {
      std::printf("%s: %s\n", scenario.name.c_str(), scenario.description.c_str());
    }
    return 0;
  }
  if (options.modulePath.empty()) usageError("--module is required");
  if (access(options.modulePath.c_str(), R_OK) != 0) {
    usageError("cannot read the module library " + options.modulePath);
  }
  if (scenarioName.empty()) usageError("--scenario is required");
  const Scenario* scenario = nullptr;
  try {
    // Keeps a pointer because the scenario is needed after this try block, which exists to turn a
    // failed lookup into exit code 2 instead of 1.
    scenario = &scenarioNamed(scenarioName);
  } catch (const std::exception& error) {
    usageError(error.what());
  }

  try {
    if (mode == "schedule" && inProcess) {
      Plan plan;
      plan.modulePath = options.modulePath;
      plan.scenario = *scenario;
      plan.choices = schedule;
      // The report goes straight to descriptor 1, past stdio's buffer, so anything still buffered
      // has to go out first to keep its place.
      std::fflush(stdout);
      return runSchedule(plan, 1);
    }
    if (mode == "schedule") {
      Failure run;
      run.outcome = runOne(options, *scenario, schedule);
      // Taken from the outcome, not from the argument, so the replay command reflects the run
      // itself.
      run.choices = choicesOf(run.outcome);
      run.replayCommand = replayCommand(options, *scenario, run.choices);
      if (run.outcome.passed) {
        std::cout << "schedule passed: " << run.outcome.summary << "\n";
        for (const Point& point : run.outcome.points) std::cout << "  " << point.step << "\n";
        return 0;
      }
      std::cout << describe(run);
      return 1;
    }
    const SearchResult result =
        mode == "random" ? exploreRandom(options, *scenario, seed, count, depth, false)
                         : exploreBounded(options, *scenario, delays, limit, false);
    std::cout << describe(result);
    // Buffered output may fail only when flushed, so the stream is tested after this; otherwise a
    // lost report could still exit with 0.
    std::cout.flush();
    if (!std::cout) {
      std::fprintf(stderr, "tarv-explore: cannot write the report\n");
      return 1;
    }
    // Zero failures are not enough for exit code 0: a search that isn't marked complete also gives
    // 1.
    return result.failedSchedules == 0 && result.complete ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarv-explore: %s\n", error.what());
    return 1;
  }
}
