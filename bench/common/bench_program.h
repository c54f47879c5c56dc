// The frame of a benchmark program's main(): read the command line, prepare, register the
// benchmarks, run them with a MedianCollector, shut the library down and print the tables.
// Whatever goes wrong is said on the standard error under the program's name, with exit
// status 1.
#pragma once

#include <functional>

#include "bench_table.h"

namespace kiv::bench {

struct Program {
  const char* name;  // the program's name, at the start of each of its error messages
  // What a smoke run does, in the note printed before the tables: "Smoke run: <smokeRun>; the
  // figures below only show that every benchmark runs."
  const char* smokeRun;
  bool* smoke;  // set from --smoke before prepare (may be null)
  // Before registering: build the inputs, check the baselines. False stops the program with
  // status 1, after saying why. May be empty.
  std::function<bool()> prepare;
  std::function<void()> registerAll;
  std::function<void(const MedianCollector&)> printResults;
  // After the tables: false when a benchmark failed. May be empty.
  std::function<bool()> succeeded;
};

// Runs `program` on the command line; the exit status for main(): 0, or 1 on an unknown
// argument, a failed preparation, an exception or a failed benchmark.
int runProgram(int argc, char** argv, const Program& program);

}  // namespace kiv::bench
