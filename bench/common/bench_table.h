// Shared by the benchmark programs: run the registered benchmarks with at least five
// repetitions, keep every repetition's counters, and print tables of the spread over the
// repetitions (min / median / max) with the ratios of the medians, and a table of goals.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace kiv::bench {

// Where a counter's values fell over the repetitions of one benchmark.
struct Spread {
  double min;
  double median;
  double max;
  std::size_t repetitions;  // 0: no value (the other fields are NaN)
};

// Console output of the median of each benchmark's repetitions (coloured on a terminal),
// keeping the user counters of every repetition by benchmark name.
class MedianCollector : public benchmark::ConsoleReporter {
 public:
  MedianCollector();
  void ReportRuns(const std::vector<Run>& runs) override;

  // Median over the repetitions of benchmark `name` of its counter `counter`; NaN when there
  // is none.
  double median(const std::string& name, const std::string& counter) const;
  // Min, median and max over the repetitions of benchmark `name` of its counter `counter`.
  Spread spread(const std::string& name, const std::string& counter) const;

 private:
  using Counters = std::map<std::string, std::vector<double>>;
  std::map<std::string, Counters> repetitions_;
  std::map<std::string, Counters> medians_;  // the library's median aggregates
};

// One row of a table: a label and one value per column.
struct TableRow {
  std::string label;
  std::vector<double> values;
};

// Prints `rows` under `title` with the columns `columns`, followed by the ratios of column 0
// to each of the other columns (three significant digits). NaN shows as "-".
void printTable(const std::string& title, const std::vector<std::string>& columns,
                const std::vector<TableRow>& rows, int decimals);

// One row of a spread table. A row whose run needed more threads than there are cores is
// marked, and left out of the goals.
struct SpreadRow {
  std::string label;
  std::vector<Spread> cells;
  int threads = 1;  // threads the row's runs keep busy at once
};

// Prints `rows` under `title` (with the core count): each cell "min/median/max" of the
// repetitions, then the ratios of column 0's median to each other column's (three significant
// digits). `notes` are printed under the table, one a line.
void printSpreadTable(const std::string& title, const std::vector<std::string>& columns,
                      const std::vector<SpreadRow>& rows, const std::vector<std::string>& notes);

// A goal: `value` compared with `limit`, which it must not exceed (`atMost`) or fall below.
struct Goal {
  std::string what;  // e.g. "open-loop p99 at 100k/s, 1 producer: ours/asio <= 1"
  double value;      // NaN: not measured
  double limit;
  bool atMost;
  std::string measured;  // the figures the value comes from, e.g. "ours 3.1 us, asio 5.2 us"
  int threads = 1;       // threads its runs kept busy: more than the cores leaves it out
};

// One contender's median in a goal's figures: its name and value.
struct Figure {
  std::string name;
  double value;
};

// The goal that ours.value / other.value not exceed (`atMost`) or fall below `limit`, its
// figures written "<name> <value><unit>" for both, e.g. "ours 3.1 us, asio 5.2 us" (the unit
// with its leading space; values with three significant digits).
Goal ratioGoal(const std::string& what, const Figure& ours, const Figure& other, const char* unit,
               double limit, bool atMost, int threads = 1);

// Prints each goal as a row: met, missed, or left out (too few cores, or not measured).
void printGoals(const std::string& title, const std::vector<Goal>& goals);

// Processor cores this process may run on (its affinity mask), at least 1.
int availableCores();

// What a run had: the build type, its cores beside the machine's processors, and the 1-minute
// load average at its start and end. A machine counts as loaded when, at the start, more was
// running than the processors the run leaves to others, or at the end more than the
// processors in all (the run's own threads are part of that load).
struct RunConditions {
  const char* buildType;
  int cores;
  int processors;
  double loadAtStart;  // NaN when unknown
  double loadAtEnd;
  bool loadedAtStart() const;
  bool loaded() const;
  // "build RelWithDebInfo, 9 of 15 processors, load average 3.1 at the start, 9.8 at the end"
  // (with "; LOADED MACHINE" when loaded); the end figure only once `loadAtEnd` is known.
  std::string text() const;
};

// The conditions of this run; initialise() takes the load at the start, finishRun() at the end.
RunConditions& runConditions();
void finishRun();

// `value` with three significant digits and no exponent ("0.0213", "5.32", "12.4", "1234");
// "-" for NaN or infinity.
std::string significant3(double value);

// What initialise() found on the command line.
struct CommandLine {
  bool valid = true;             // false (after printing why) on an unknown argument
  bool setsRepetitions = false;  // --benchmark_repetitions was given
  bool smoke = false;            // --smoke: a short run that only shows every benchmark works
};

// Initialises the benchmark library from the command line, adding five repetitions and random
// interleaving of the repetitions (so that a spell of noise on the machine does not hit one
// contender alone), unless the command line chooses otherwise. `--smoke` (our own flag, taken
// out before the library sees the arguments) asks for one repetition of each benchmark, and
// tells the program to make each one short.
CommandLine initialise(int argc, char** argv);

}  // namespace kiv::bench
