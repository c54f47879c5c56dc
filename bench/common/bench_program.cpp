/*
 * Runs the stages of a benchmark program in a fixed order and turns their outcome into an exit
 * status. The command line comes first because the later stages may depend on the smoke flag it
 * yields. The figures gather in one MedianCollector, which printResults reads after the library
 * has shut down.
 */
#include "bench_program.h"

#include <cstdio>
#include <exception>

namespace kiv::bench {

int runProgram(int argc, char** argv, const Program& program) {
  const CommandLine commandLine = initialise(argc, argv);
  if (!commandLine.valid) return 1;
  std::printf("%s: %s\n", program.name, runConditions().text().c_str());
  if (program.smoke != nullptr) *program.smoke = commandLine.smoke;
  try {
    if (program.prepare && !program.prepare()) return 1;
    program.registerAll();
    MedianCollector results;
    benchmark::RunSpecifiedBenchmarks(&results);
    benchmark::Shutdown();
    if (commandLine.smoke) {
      std::printf("\nSmoke run: %s; the figures below only show that every benchmark runs.\n",
                  program.smokeRun);
    }
    // Takes the closing load before the tables, so that the run conditions printed last can
    // include it.
    finishRun();
    program.printResults(results);
    std::printf("\nRun conditions: %s\n", runConditions().text().c_str());
    if (program.succeeded && !program.succeeded()) {
      std::fprintf(stderr, "%s: a benchmark failed\n", program.name);
      return 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", program.name, error.what());
    return 1;
  }
  return 0;
}

}  // namespace kiv::bench
