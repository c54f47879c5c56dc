// tarv-explore: runs schedules of a scenario against a module library, each in a child process
// of its own, and reports their outcomes.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "command_line.h"
#include "explorer.h"
#include "message_text.h"

namespace {

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "%s\n", kiv::tools::usageText("tarv-explore", message).c_str());
  std::exit(2);
}

std::vector<std::size_t> scheduleList(const kiv::tools::OptionUse& use) {
  std::vector<std::size_t> choices;
  if (use.value == "none") return choices;
  std::size_t start = 0;
  while (start <= use.value.size()) {
    const std::size_t comma = use.value.find(',', start);
    const kiv::tools::OptionUse item{
        use.name, use.value.substr(start, comma == std::string::npos ? std::string::npos
                                                                      : comma - start)};
    try {
      choices.push_back(static_cast<std::size_t>(item.number(0, 1000000, "")));
    } catch (const kiv::tools::UsageError&) {
      throw use.badValue("actor numbers, comma-separated, or none");
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return choices;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kiv::explorer;
  using kiv::tools::OptionUse;
  Options options;
  options.replayProgram = argv[0];
  std::string scenarioName;
  std::string mode = "delays";
  BoundedSearch bounded;
  RandomSearch random;
  random.count = 0;
  std::vector<std::size_t> schedule;
  bool list = false;
  bool inProcess = false;
  bool help = false;
  const auto number = [](const OptionUse& use) {
    return static_cast<std::size_t>(use.number(0, 999999999999u, "a number"));
  };
  const kiv::tools::OptionTable table({
      {0, "module", "PATH", "the module library (required)",
       [&](const OptionUse& use) { options.modulePath = use.value; }},
      {0, "scenario", "NAME", "the scenario to run (required; see --list)",
       [&](const OptionUse& use) { scenarioName = use.value; }},
      {0, "delays", "N",
       "every schedule with at most N delays (default 1), at most --limit schedules",
       [&](const OptionUse& use) {
         mode = "delays";
         bounded.delays = number(use);
       }},
      {0, "limit", "M", "with --delays: at most M schedules (default 100000)",
       [&](const OptionUse& use) { bounded.limit = number(use); }},
      {0, "random", "N", "N PCT schedules with seeds S, S+1, ... of depth D",
       [&](const OptionUse& use) {
         mode = "random";
         random.count = number(use);
       }},
      {0, "seed", "S", "with --random: the first seed (default 1)",
       [&](const OptionUse& use) { random.firstSeed = number(use); }},
      {0, "depth", "D", "with --random: the depth (default 3)",
       [&](const OptionUse& use) { random.depth = number(use); }},
      {0, "schedule", "LIST",
       "the one schedule LIST (actor numbers, comma-separated, or none), as a failure report "
       "prints it",
       [&](const OptionUse& use) {
         mode = "schedule";
         schedule = scheduleList(use);
       }},
      {0, "in-process", "",
       "with --schedule: runs it in this process, for a debugger, and writes the raw report to "
       "standard output",
       [&](const OptionUse&) { inProcess = true; }},
      {0, "jobs", "N", "children at a time (default 2)",
       [&](const OptionUse& use) { options.jobs = number(use); }},
      {0, "list", "", "the scenarios", [&](const OptionUse&) { list = true; }},
      {'h', "help", "", "show this text", [&](const OptionUse&) { help = true; }},
  });
  try {
    table.parse(std::vector<std::string>(argv + 1, argv + argc), [](const std::string& argument) {
      throw kiv::tools::UsageError("unexpected argument " + kiv::tools::quotedText(argument));
    });
  } catch (const kiv::tools::UsageError& error) {
    usageError(error.what());
  }
  if (help) {
    const std::string text =
        "Usage: tarv-explore --module PATH --scenario NAME [--delays N | --random N |\n"
        "                    --schedule LIST] [options]\n\nOptions:\n" +
        table.help(20) +
        "\nExit code: 0 every schedule passed, 1 a schedule failed, 2 bad arguments.\n";
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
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
      std::fflush(stdout);
      return runSchedule(plan, 1);
    }
    if (mode == "schedule") {
      Failure run;
      run.outcome = runOne(options, *scenario, schedule);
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
        mode == "random" ? exploreRandom(options, *scenario, random)
                         : exploreBounded(options, *scenario, bounded);
    std::cout << describe(result);
    std::cout.flush();
    if (!std::cout) {
      std::fprintf(stderr, "tarv-explore: cannot write the report\n");
      return 1;
    }
    return result.failedSchedules == 0 && result.complete ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarv-explore: %s\n", error.what());
    return 1;
  }
}
