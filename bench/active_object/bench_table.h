// Shared by the benchmark programs: run the registered benchmarks with at least five
// repetitions, keep every repetition's counters, and print a short table of medians and ratios.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kiv::bench {

// Console output as usual (coloured on a terminal), keeping the user counters of every run by
// benchmark name.
class MedianCollector : public benchmark::ConsoleReporter {
 public:
  MedianCollector();
  void ReportRuns(const std::vector<Run>& runs) override;

  // Median over the repetitions of benchmark `name` of its counter `counter`: the library's
  // median aggregate, or with a single repetition its value; NaN when there is none.
  double median(const std::string& name, const std::string& counter) const;

 private:
  using Counters = std::map<std::string, std::vector<double>>;
  std::map<std::string, Counters> repetitions_;
  std::map<std::string, Counters> medians_;
};

// One row of a table: a label and one value per column.
struct TableRow {
  std::string label;
  std::vector<double> values;
};

// Prints `rows` under `title` with the columns `columns`, followed by the ratios of column 0
// to each of the other columns. NaN shows as "-".
void printTable(const std::string& title, const std::vector<std::string>& columns,
                const std::vector<TableRow>& rows, int decimals);

// What initialise() found on the command line.
struct CommandLine {
  bool valid = true;               // false (after printing why) on an unknown argument
  bool setsRepetitions = false;    // --benchmark_repetitions was given
};

// Initialises the benchmark library from the command line, adding five repetitions, random
// interleaving of the repetitions (so that a spell of noise on the machine does not hit one
// contender alone) and aggregate-only display, unless the command line chooses otherwise.
CommandLine initialise(int argc, char** argv);

}  // namespace kiv::bench
