// The schedule explorer: runs schedules of a scenario, each in a fresh child process forked
// from this one (which loads nothing of the module), and collects their outcomes. A crash, a
// fatal report or a sanitizer report in a child is an outcome like any other.
//
// Two ways to choose schedules:
//  - exploreBounded: every schedule with at most `delays` delays. The scheduler runs the
//    enabled actors round robin, one step each; a delay at a scheduling point skips the actor
//    whose turn it is in favour of the next enabled one. Depth-first, each schedule once.
//  - exploreRandom: PCT (probabilistic concurrency testing). Each actor gets a random priority,
//    the highest-priority enabled actor runs, and at d - 1 random points of the k steps the
//    running actor drops below all others. A bug that needs d ordering constraints is found by
//    one schedule with a chance of at least 1 / (n k^(d-1)) for n actors.
// The searches are in strategies.cpp, the children that run their schedules in explorer.cpp.
// Linux only: it forks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "schedule_run.h"

namespace kiv::explorer {

struct Options {
  std::string modulePath;
  // The program whose command line replays a schedule (tarv-explore).
  std::string replayProgram;
  std::size_t jobs = 2;      // children at a time
  bool keepChoices = false;  // SearchResult::choices lists every schedule run
  std::chrono::seconds childDeadline{180};
};

struct Point {
  std::size_t chosen = 0;
  std::vector<std::size_t> order;  // the enabled actors, round-robin order
  std::string step;
};

struct Outcome {
  bool passed = false;
  // "pass: ..." with what the schedule ended with, or the first thing that went wrong.
  std::string summary;
  std::vector<std::string> failures;  // every broken invariant and report, in order
  std::vector<std::string> actors;
  std::vector<Point> points;
  std::string errorOutput;  // the child's standard error
};

struct Failure {
  Outcome outcome;
  std::vector<std::size_t> choices;
  std::optional<std::uint64_t> seed;
  std::string replayCommand;
};

struct SearchResult {
  std::string method;                           // how the schedules were chosen, with the bound
  std::size_t schedules = 0;                    // schedules run
  bool complete = true;                         // false when a bounded search stopped at its limit
  std::map<std::string, std::size_t> outcomes;  // distinct outcomes, how often each
  std::size_t failedSchedules = 0;
  std::vector<Failure> failures;                  // the first few
  std::vector<std::vector<std::size_t>> choices;  // with Options::keepChoices
  double seconds = 0;
};

// One schedule: `choices` first, then round robin.
Outcome runOne(const Options& options, const Scenario& scenario,
               const std::vector<std::size_t>& choices);

// Every schedule with at most `delays` delays, depth first.
struct BoundedSearch {
  std::size_t delays = 1;
  std::size_t limit = 100000;  // at most this many schedules: the result is then incomplete
  bool stopAtFirstFailure = false;
};
SearchResult exploreBounded(const Options& options, const Scenario& scenario,
                            const BoundedSearch& search);

// `count` PCT schedules with the seeds firstSeed, firstSeed + 1, ...
struct RandomSearch {
  std::uint64_t firstSeed = 1;
  std::size_t count = 100;
  std::size_t depth = 3;  // bugs of this depth are found with a known chance
  bool stopAtFirstFailure = false;
};
SearchResult exploreRandom(const Options& options, const Scenario& scenario,
                           const RandomSearch& search);

// The command line that replays exactly these choices.
std::string replayCommand(const Options& options, const Scenario& scenario,
                          const std::vector<std::size_t>& choices);

// The choices a schedule made, one per point.
std::vector<std::size_t> choicesOf(const Outcome& outcome);
// The delays a schedule took.
std::size_t delaysOf(const Outcome& outcome);

// For people: the outcome, the schedule as a list of steps, the replay command.
std::string describe(const Failure& failure);
std::string describe(const SearchResult& result);

}  // namespace kiv::explorer
