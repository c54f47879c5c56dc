/*
 * Turns Google Benchmark runs into median tables. initialise() must come first, since it sets the
 * repetitions that the reporter later receives. As results arrive, the reporter prints them and
 * files their counters under benchmark name and counter name, repetitions apart from library
 * medians. After the run, median() looks figures up by those names, and printTable() lays out rows
 * that the caller has filled with them. A missing figure travels as NaN and ends as a dash.
 */
#include "bench_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <unistd.h>

namespace kiv::bench {

MedianCollector::MedianCollector()
    : ConsoleReporter(isatty(fileno(stdout)) != 0 ? OO_ColorTabular : OO_Tabular) {}

void MedianCollector::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    // A failed run's counters would distort the median, so none are kept.
    if (run.error_occurred) continue;
    Counters* counters = nullptr;
    if (run.run_type == Run::RT_Iteration) {
      // function_name is the registered name without the parts the library appends, such as
      // "/real_time", so callers can look up exactly what they registered.
      counters = &repetitions_[run.run_name.function_name];
    } else if (run.aggregate_name == "median") {
      counters = &medians_[run.run_name.function_name];
    } else {
      // Other aggregates, such as mean and standard deviation, are dropped.
      continue;
    }
    for (const auto& [name, counter] : run.counters) (*counters)[name].push_back(counter.value);
  }
}

// Library medians are tried first; a benchmark run once has no aggregates and falls through to its
// own value.
double MedianCollector::median(const std::string& name, const std::string& counter) const {
  for (const auto* source : {&medians_, &repetitions_}) {
    const auto benchmark = source->find(name);
    if (benchmark == source->end()) continue;
    const auto found = benchmark->second.find(counter);
    if (found == benchmark->second.end() || found->second.empty()) continue;
    std::vector<double> sorted = found->second;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    // Values 3, 1, 2 sort to 1, 2, 3 and give element 1, which is 2; four values 1, 2, 3, 4 give
    // (2 + 3) / 2 = 2.5.
    return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

namespace {

void printCell(double value, int decimals, int width) {
  // Also catches ratios whose divisor is zero or missing.
  if (std::isnan(value) || std::isinf(value)) {
    std::printf(" %*s", width, "-");
  } else {
    std::printf(" %*.*f", width, decimals, value);
  }
}

}  // namespace

void printTable(const std::string& title, const std::vector<std::string>& columns,
                const std::vector<TableRow>& rows, int decimals) {
  constexpr int kLabelWidth = 44;
  constexpr int kWidth = 10;
  std::printf("\n%s\n", title.c_str());
  std::printf("%-*s", kLabelWidth, "");
  for (const std::string& column : columns) std::printf(" %*s", kWidth, column.c_str());
  for (std::size_t column = 1; column < columns.size(); ++column) {
    const std::string ratio = columns[0] + "/" + columns[column];
    std::printf(" %*s", kWidth, ratio.c_str());
  }
  std::printf("\n");
  for (const TableRow& row : rows) {
    std::printf("%-*s", kLabelWidth, row.label.c_str());
    for (const double value : row.values) printCell(value, decimals, kWidth);
    for (std::size_t column = 1; column < row.values.size(); ++column) {
      // Column 0 is the numerator: values 6 and 4 print 1.50.
      printCell(row.values[0] / row.values[column], 2, kWidth);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

CommandLine initialise(int argc, char** argv) {
  CommandLine found;
  bool interleavingGiven = false;
  bool displayGiven = false;
  const auto given = [](const char* argument, const char* flag) {
    // Compares only the prefix, so "--benchmark_repetitions=3" counts as given whatever its value.
    return std::strncmp(argument, flag, std::strlen(flag)) == 0;
  };
  for (int argument = 1; argument < argc; ++argument) {
    found.setsRepetitions |= given(argv[argument], "--benchmark_repetitions");
    interleavingGiven |= given(argv[argument], "--benchmark_enable_random_interleaving");
    displayGiven |= given(argv[argument], "--benchmark_display_aggregates_only");
  }
  // Static, so the pointers passed to the library stay valid after this function returns.
  static std::string repetitions = "--benchmark_repetitions=5";
  static std::string interleaving = "--benchmark_enable_random_interleaving=true";
  static std::string display = "--benchmark_display_aggregates_only=true";
  static std::vector<char*> arguments;
  arguments.assign(argv, argv + argc);
  if (!found.setsRepetitions) arguments.push_back(repetitions.data());
  if (!interleavingGiven) arguments.push_back(interleaving.data());
  if (!displayGiven) arguments.push_back(display.data());
  // Taken before the closing null is added, as argc leaves it out: a bare program name plus three
  // defaults gives 4.
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  // Initialize has removed the flags it knows and lowered count, so anything left after the
  // program name is unknown.
  found.valid = !benchmark::ReportUnrecognizedArguments(count, arguments.data());
  return found;
}

}  // namespace kiv::bench
