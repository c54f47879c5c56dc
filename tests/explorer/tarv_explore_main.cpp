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

// Turns the value of --schedule into actor numbers, one per choice: "2,0,1" gives {2, 0, 1} and
// "none" gives an empty list, which leaves the whole schedule to round robin. It runs as an option
// handler, so the UsageError it throws ends in the catch of parseCommand and exit code 2.
std::vector<std::size_t> scheduleList(const kiv::tools::OptionUse& use) {
  std::vector<std::size_t> choices;
  if (use.value == "none") return choices;
  std::size_t start = 0;
  // The bound is <= so that the text after a trailing comma is still looked at: for "1," the
  // second pass starts at 2, the size of the value, and hands an empty item to number() instead of
  // dropping it.
  while (start <= use.value.size()) {
    const std::size_t comma = use.value.find(',', start);
    const kiv::tools::OptionUse item{
        use.name,
        use.value.substr(start, comma == std::string::npos ? std::string::npos : comma - start)};
    try {
      choices.push_back(static_cast<std::size_t>(item.number(0, 1000000, "")));
    } catch (const kiv::tools::UsageError&) {
      // The error is raised on `use`, not on `item`, so the message is about the whole LIST and
      // not the one piece that failed.
      throw use.badValue("actor numbers, comma-separated, or none");
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return choices;
}

// What the command line asks for.
struct Command {
  kiv::explorer::Options options;
  std::string scenarioName;
  // The handlers of --delays, --random and --schedule each overwrite this, so the one handled last
  // decides. --limit, --seed and --depth only fill in numbers and leave the mode as it is.
  std::string mode = "delays";  // delays, random or schedule
  kiv::explorer::BoundedSearch bounded;
  kiv::explorer::RandomSearch random;
  std::vector<std::size_t> schedule;
  bool list = false;
  // Read by runGivenSchedule alone; the searches run their schedules in children whatever it says.
  bool inProcess = false;
  bool help = false;
  std::string helpText;
};

// The command line, or the usage error and exit code 2.
Command parseCommand(int argc, char** argv) {
  using kiv::tools::OptionUse;
  Command command;
  // Kept for the replay commands in failure reports, which call this program again under the name
  // it was started with.
  command.options.replayProgram = argv[0];
  command.random.count = 0;
  const auto number = [](const OptionUse& use) {
    return static_cast<std::size_t>(use.number(0, 999999999999u, "a number"));
  };
  const kiv::tools::OptionTable table({
      {0, "module", "PATH", "the module library (required)",
       [&](const OptionUse& use) { command.options.modulePath = use.value; }},
      {0, "scenario", "NAME", "the scenario to run (required; see --list)",
       [&](const OptionUse& use) { command.scenarioName = use.value; }},
      {0, "delays", "N",
       "every schedule with at most N delays (default 1), at most --limit schedules",
       [&](const OptionUse& use) {
         command.mode = "delays";
         // With 0 only the round-robin schedule runs, as exploreBounded then adds nothing after
         // it. With 2 a schedule may pass over one actor at two points, or over two actors at one
         // point, since the cost is the number of actors skipped.
         command.bounded.delays = number(use);
       }},
      {0, "limit", "M", "with --delays: at most M schedules (default 100000)",
       [&](const OptionUse& use) { command.bounded.limit = number(use); }},
      {0, "random", "N", "N PCT schedules with seeds S, S+1, ... of depth D",
       [&](const OptionUse& use) {
         command.mode = "random";
         command.random.count = number(use);
       }},
      {0, "seed", "S", "with --random: the first seed (default 1)",
       [&](const OptionUse& use) { command.random.firstSeed = number(use); }},
      {0, "depth", "D", "with --random: the depth (default 3)",
       [&](const OptionUse& use) { command.random.depth = number(use); }},
      {0, "schedule", "LIST",
       "the one schedule LIST (actor numbers, comma-separated, or none), as a failure report "
       "prints it",
       [&](const OptionUse& use) {
         command.mode = "schedule";
         command.schedule = scheduleList(use);
       }},
      {0, "in-process", "",
       "with --schedule: runs it in this process, for a debugger, and writes the raw report to "
       "standard output",
       [&](const OptionUse&) { command.inProcess = true; }},
      {0, "jobs", "N", "children at a time (default 2)",
       [&](const OptionUse& use) { command.options.jobs = number(use); }},
      {0, "list", "", "the scenarios", [&](const OptionUse&) { command.list = true; }},
      {'h', "help", "", "show this text", [&](const OptionUse&) { command.help = true; }},
  });
  try {
    // The program's own name is left out. The callback gets what is not an option; this program
    // takes no such arguments, so it throws and shares the catch below with bad option values.
    table.parse(std::vector<std::string>(argv + 1, argv + argc), [](const std::string& argument) {
      throw kiv::tools::UsageError("unexpected argument " + kiv::tools::quotedText(argument));
    });
  } catch (const kiv::tools::UsageError& error) {
    usageError(error.what());
  }
  // Built here because the option table ends with this function, while main prints the text later.
  command.helpText =
      "Usage: tarv-explore --module PATH --scenario NAME [--delays N | --random N |\n"
      "                    --schedule LIST] [options]\n\nOptions:\n" +
      table.help(20) +
      "\nExit code: 0 every schedule passed, 1 a schedule failed, 2 bad arguments.\n";
  return command;
}

// --schedule: the one schedule, in a child or in this process.
int runGivenSchedule(const Command& command, const kiv::explorer::Scenario& scenario) {
  using namespace kiv::explorer;
  if (command.inProcess) {
    Plan plan;
    plan.modulePath = command.options.modulePath;
    plan.scenario = scenario;
    plan.choices = command.schedule;
    // Text that stdio still holds must leave before the run writes its raw report, or it could
    // turn up after it.
    std::fflush(stdout);
    return runSchedule(plan, 1);
  }
  Failure run;
  run.outcome = runOne(command.options, scenario, command.schedule);
  // Read from the outcome, not copied from command.schedule: the run goes on choosing past the
  // given list, and the replay command should name those choices too.
  run.choices = choicesOf(run.outcome);
  run.replayCommand = replayCommand(command.options, scenario, run.choices);
  if (run.outcome.passed) {
    std::cout << "schedule passed: " << run.outcome.summary << "\n";
    for (const Point& point : run.outcome.points) std::cout << "  " << point.step << "\n";
    return 0;
  }
  std::cout << describe(run);
  return 1;
}

int runSearch(const Command& command, const kiv::explorer::Scenario& scenario) {
  using namespace kiv::explorer;
  // Every mode but "random" lands in the bounded search; main has already sent "schedule" to
  // runGivenSchedule.
  const SearchResult result = command.mode == "random"
                                  ? exploreRandom(command.options, scenario, command.random)
                                  : exploreBounded(command.options, scenario, command.bounded);
  std::cout << describe(result);
  // Buffered output can fail as late as the flush, so the stream is tested only after it. Without
  // this a report lost to a full disk could still end in exit code 0.
  std::cout.flush();
  if (!std::cout) {
    std::fprintf(stderr, "tarv-explore: cannot write the report\n");
    return 1;
  }
  // A search cut short does not count as a success: if --limit 10 stops a bounded search with
  // schedules still waiting, the result is 1 even when all ten passed.
  return result.failedSchedules == 0 && result.complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kiv::explorer;
  const Command command = parseCommand(argc, argv);
  // --help and --list come before the checks for required options, so both work without a module
  // or a scenario.
  if (command.help) {
    std::fputs(command.helpText.c_str(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  if (command.list) {
    for (const Scenario& scenario : scenarios()) {
      std::printf("%s: %s\n", scenario.name.c_str(), scenario.description.c_str());
    }
    return 0;
  }
  const std::string& module = command.options.modulePath;
  if (module.empty()) usageError("--module is required");
  // Tested here so that a mistyped path is a usage error with exit code 2, before any child is
  // started. It shows only that the file can be read, not that it loads as a module.
  if (access(module.c_str(), R_OK) != 0) usageError("cannot read the module library " + module);
  if (command.scenarioName.empty()) usageError("--scenario is required");
  const Scenario* scenario = nullptr;
  try {
    // Held as a pointer so that the scenario is still reachable after the try block. usageError
    // does not return, so the pointer is set whenever the code below runs.
    scenario = &scenarioNamed(command.scenarioName);
  } catch (const std::exception& error) {
    usageError(error.what());
  }
  // What goes wrong from here on is a failed run, exit code 1, as opposed to the 2 of a bad
  // command line.
  try {
    if (command.mode == "schedule") return runGivenSchedule(command, *scenario);
    return runSearch(command, *scenario);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarv-explore: %s\n", error.what());
    return 1;
  }
}
