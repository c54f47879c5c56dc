/*
 * Collects benchmark counters by name, turns them into medians and spreads, and prints them as
 * tables and goals together with the state of the machine. ReportRuns fills the collector's two
 * maps while the benchmarks run; the tables and goals are built from what spread and median read
 * out of them afterwards. NaN stands for "not measured" throughout and is printed as a dash. The
 * run conditions are one shared record: initialise creates it before the benchmarks, and finishRun
 * adds the load at the end.
 */
#include "bench_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sched.h>
#include <unistd.h>

namespace kiv::bench {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes a copy because it sorts. An even count gives the mean of the middle two: 4, 1, 3, 2 sorts
// to 1, 2, 3, 4 and gives 2.5. The list must not be empty, which valuesOf sees to.
double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Null when the benchmark or counter is unknown or has no values, so a caller with a pointer may
// read the first element without a further test.
const std::vector<double>* valuesOf(
    const std::map<std::string, std::map<std::string, std::vector<double>>>& source,
    const std::string& name, const std::string& counter) {
  const auto benchmark = source.find(name);
  if (benchmark == source.end()) return nullptr;
  const auto found = benchmark->second.find(counter);
  if (found == benchmark->second.end() || found->second.empty()) return nullptr;
  return &found->second;
}

}  // namespace

MedianCollector::MedianCollector()
    : ConsoleReporter(isatty(fileno(stdout)) != 0 ? OO_ColorTabular : OO_Tabular) {}

void MedianCollector::ReportRuns(const std::vector<Run>& runs) {
  // The console shows one line per benchmark: its median aggregate, or with a single
  // repetition the run itself. The tables at the end show the spread.
  std::vector<Run> shown;
  for (const Run& run : runs) {
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") shown.push_back(run);
  }
  if (shown.empty()) {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) shown.push_back(run);
    }
  }
  ConsoleReporter::ReportRuns(shown);
  // Goes through `runs` rather than `shown`, so figures left off the console still reach the
  // tables.
  for (const Run& run : runs) {
    if (run.error_occurred) continue;
    Counters* counters = nullptr;
    if (run.run_type == Run::RT_Iteration) {
      // Keyed by the registered name alone; the full run name would also carry suffixes such as
      // "/real_time", which the lookups do not spell out.
      counters = &repetitions_[run.run_name.function_name];
    } else if (run.aggregate_name == "median") {
      counters = &medians_[run.run_name.function_name];
    } else {
      // Other aggregates, such as the mean or the standard deviation, are not kept.
      continue;
    }
    for (const auto& [name, counter] : run.counters) (*counters)[name].push_back(counter.value);
  }
}

double MedianCollector::median(const std::string& name, const std::string& counter) const {
  return spread(name, counter).median;
}

// Prefers the single repetitions, from which it works out the median itself. The library's own
// median is the fallback; its count of 0 says that the lowest and highest values are unknown.
Spread MedianCollector::spread(const std::string& name, const std::string& counter) const {
  if (const std::vector<double>* values = valuesOf(repetitions_, name, counter)) {
    const auto [low, high] = std::minmax_element(values->begin(), values->end());
    return {*low, medianOf(*values), *high, values->size()};
  }
  // Only aggregates were reported (a command line that asked for that).
  if (const std::vector<double>* values = valuesOf(medians_, name, counter)) {
    return {kNaN, values->front(), kNaN, 0};
  }
  return {kNaN, kNaN, kNaN, 0};
}

// Three significant digits without an exponent: 0.01234 has -1 digits before the point, so it gets
// 4 decimals and reads "0.0123". From 100 upwards there are no decimals and the whole digits all
// stay, so 1234.6 reads "1235".
std::string significant3(double value) {
  if (std::isnan(value) || std::isinf(value)) return "-";
  // Zero has no finite logarithm, so it must leave before log10.
  if (value == 0) return "0";
  const double magnitude = std::fabs(value);
  const int digitsBeforePoint = static_cast<int>(std::floor(std::log10(magnitude))) + 1;
  int decimals = std::max(0, 3 - digitsBeforePoint);
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  // Rounding may carry into a new digit (9.996 -> "10.00"): one decimal fewer then.
  const double rounded = std::fabs(std::atof(text));
  if (decimals > 0 && rounded > 0 &&
      static_cast<int>(std::floor(std::log10(rounded))) + 1 > digitsBeforePoint) {
    std::snprintf(text, sizeof text, "%.*f", decimals - 1, value);
  }
  return text;
}

namespace {

void printCell(double value, int decimals, int width) {
  if (std::isnan(value) || std::isinf(value)) {
    std::printf(" %*s", width, "-");
  } else {
    std::printf(" %*.*f", width, decimals, value);
  }
}

// One figure when there is no spread to show, otherwise lowest, median and highest, as in
// "9.80/10.1/10.4".
std::string spreadText(const Spread& spread) {
  if (spread.repetitions == 0) return significant3(spread.median);
  if (spread.repetitions == 1) return significant3(spread.median);
  return significant3(spread.min) + "/" + significant3(spread.median) + "/" +
         significant3(spread.max);
}

std::string coresText() {
  const int cores = availableCores();
  std::string text = std::to_string(cores) + (cores == 1 ? " core" : " cores");
  if (runConditions().loadedAtStart()) text += ", LOADED MACHINE";
  return text;
}

// The one-minute load average, or NaN when the system gives none. Comparisons with NaN are false,
// so an unknown load does not mark the machine as loaded.
double loadAverage() {
  double load[1];
  return getloadavg(load, 1) == 1 ? load[0] : kNaN;
}

}  // namespace

// After the value columns come the ratios of the first column to each later one. A ratio that is
// infinite or NaN, as after a division by zero, shows as a dash.
void printTable(const std::string& title, const std::vector<std::string>& columns,
                const std::vector<TableRow>& rows, int decimals) {
  constexpr int kLabelWidth = 44;
  constexpr int kWidth = 10;
  std::printf("\n%s (%s)\n", title.c_str(), coresText().c_str());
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
      std::printf(" %*s", kWidth, significant3(row.values[0] / row.values[column]).c_str());
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

// Works in two passes: the first finds the column widths from the finished cell texts, the second
// prints. Both must use spreadText, or the columns would no longer line up.
void printSpreadTable(const std::string& title, const std::vector<std::string>& columns,
                      const std::vector<SpreadRow>& rows, const std::vector<std::string>& notes) {
  const int cores = availableCores();
  std::size_t labelWidth = 0;
  std::size_t repetitions = 0;
  std::vector<std::size_t> widths(columns.size());
  for (std::size_t column = 0; column < columns.size(); ++column) {
    widths[column] = columns[column].size();
  }
  bool anyBeyondCores = false;
  for (const SpreadRow& row : rows) {
    // The 2 makes room for the "* " or the two blanks put before each label below.
    labelWidth = std::max(labelWidth, row.label.size() + 2);
    anyBeyondCores |= row.threads > cores;
    for (std::size_t column = 0; column < row.cells.size() && column < columns.size(); ++column) {
      widths[column] = std::max(widths[column], spreadText(row.cells[column]).size());
      repetitions = std::max(repetitions, row.cells[column].repetitions);
    }
  }
  std::vector<std::string> ratios;
  for (std::size_t column = 1; column < columns.size(); ++column) {
    ratios.push_back(columns[0] + "/" + columns[column]);
  }
  std::printf("\n%s; %s", title.c_str(), coresText().c_str());
  if (repetitions > 1) {
    std::printf("; min/median/max of %zu repetitions, ratios of the medians", repetitions);
  }
  std::printf("\n%-*s", static_cast<int>(labelWidth), "");
  for (std::size_t column = 0; column < columns.size(); ++column) {
    std::printf("  %*s", static_cast<int>(widths[column]), columns[column].c_str());
  }
  for (const std::string& ratio : ratios) {
    // The same minimum width of 6 is used for the ratio cells in the rows; change both together.
    std::printf("  %*s", static_cast<int>(std::max<std::size_t>(ratio.size(), 6)), ratio.c_str());
  }
  std::printf("\n");
  for (const SpreadRow& row : rows) {
    const std::string label = (row.threads > cores ? "* " : "  ") + row.label;
    std::printf("%-*s", static_cast<int>(labelWidth), label.c_str());
    for (std::size_t column = 0; column < columns.size(); ++column) {
      const std::string text =
          column < row.cells.size() ? spreadText(row.cells[column]) : std::string("-");
      std::printf("  %*s", static_cast<int>(widths[column]), text.c_str());
    }
    for (std::size_t column = 1; column < columns.size(); ++column) {
      // A row may have fewer cells than there are columns. The test also covers cells[0], since
      // `column` starts at 1.
      const double ratio =
          column < row.cells.size() ? row.cells[0].median / row.cells[column].median : kNaN;
      std::printf("  %*s", static_cast<int>(std::max<std::size_t>(ratios[column - 1].size(), 6)),
                  significant3(ratio).c_str());
    }
    std::printf("\n");
  }
  if (anyBeyondCores) {
    std::printf("* needs more threads than the %d cores: not counted in the goals\n", cores);
  }
  for (const std::string& note : notes) std::printf("%s\n", note.c_str());
  std::fflush(stdout);
}

// The value is ours over the other, and `atMost` says on which side of the limit it has to lie.
// With 12 against 1.5 the value is 8, which misses a limit of 10 when atMost is false.
Goal ratioGoal(const std::string& what, const Figure& ours, const Figure& other, const char* unit,
               double limit, bool atMost, int threads) {
  return {what,
          ours.value / other.value,
          limit,
          atMost,
          ours.name + " " + significant3(ours.value) + unit + ", " + other.name + " " +
              significant3(other.value) + unit,
          threads};
}

void printGoals(const std::string& title, const std::vector<Goal>& goals) {
  const int cores = availableCores();
  std::size_t width = 0;
  for (const Goal& goal : goals) width = std::max(width, goal.what.size());
  std::printf("\n%s; %s, medians\n", title.c_str(), coresText().c_str());
  for (const Goal& goal : goals) {
    std::string verdict;
    // The order of the tests matters: a goal beyond the cores is left out whatever its value, and
    // NaN must be caught before the comparison, where it would count as missed.
    if (goal.threads > cores) {
      verdict = "left out, needs " + std::to_string(goal.threads) + " threads";
    } else if (std::isnan(goal.value)) {
      verdict = "not measured";
    } else if (goal.atMost ? goal.value <= goal.limit : goal.value >= goal.limit) {
      verdict = "met";
    } else {
      verdict = "MISSED";
    }
    std::printf("  %-*s  %-9s %s (%s)\n", static_cast<int>(width), goal.what.c_str(),
                significant3(goal.value).c_str(), verdict.c_str(), goal.measured.c_str());
  }
  std::fflush(stdout);
}

// Counts the processors this process may run on, so a run pinned to 4 of 16 gives 4. If the
// affinity mask cannot be read, the processors online are taken; the result is at least 1.
int availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
  }
  return std::max(1, CPU_COUNT(&set));
}

// Load that fits on the processors outside our share is tolerated, plus half a process. With 16
// processors and 4 of them ours the limit is 12.5; with all 16 ours it is 0.5.
bool RunConditions::loadedAtStart() const {
  return loadAtStart > static_cast<double>(processors - cores) + 0.5;
}

// The benchmarks themselves add to the load by the end, so here the limit is the full processor
// count. Until finishRun has run, loadAtEnd is NaN and this half is false.
bool RunConditions::loaded() const {
  return loadedAtStart() || loadAtEnd > static_cast<double>(processors) + 0.5;
}

std::string RunConditions::text() const {
  char line[200];
  std::snprintf(line, sizeof line, "build %s, %d of %d processors, load average %.1f at the start",
                buildType, cores, processors, loadAtStart);
  std::string text = line;
  if (!std::isnan(loadAtEnd)) {
    std::snprintf(line, sizeof line, ", %.1f at the end", loadAtEnd);
    text += line;
  }
  if (loaded())
    text += "; LOADED MACHINE: other work took cores, the figures are not the machine's";
  return text;
}

// The record is made on the first call, which fixes the load at the start; a first call after the
// benchmarks would measure their own load. The reference lets finishRun change it.
RunConditions& runConditions() {
  static RunConditions conditions{TARV_BENCH_BUILD_TYPE, availableCores(),
                                  static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))),
                                  loadAverage(), kNaN};
  return conditions;
}

void finishRun() { runConditions().loadAtEnd = loadAverage(); }

// Takes out --smoke, which the library does not know, and adds defaults for repetitions and
// interleaving unless the command line sets them. Everything else goes to the library unchanged.
CommandLine initialise(int argc, char** argv) {
  runConditions();  // the load at the start
  CommandLine found;
  bool interleavingGiven = false;
  // Compares the beginning only, so that "--benchmark_repetitions=3" matches with its value
  // attached.
  const auto given = [](const char* argument, const char* flag) {
    return std::strncmp(argument, flag, std::strlen(flag)) == 0;
  };
  static std::vector<char*> arguments;
  arguments.clear();
  for (int argument = 0; argument < argc; ++argument) {
    if (argument > 0 && std::strcmp(argv[argument], "--smoke") == 0) {
      found.smoke = true;
      continue;
    }
    found.setsRepetitions |= argument > 0 && given(argv[argument], "--benchmark_repetitions");
    interleavingGiven |=
        argument > 0 && given(argv[argument], "--benchmark_enable_random_interleaving");
    arguments.push_back(argv[argument]);
  }
  // Static strings, because the argument list holds pointers into them and is itself static.
  static std::string repetitions = "--benchmark_repetitions=5";
  static std::string once = "--benchmark_repetitions=1";
  static std::string interleaving = "--benchmark_enable_random_interleaving=true";
  if (!found.setsRepetitions) arguments.push_back(found.smoke ? once.data() : repetitions.data());
  if (!interleavingGiven) arguments.push_back(interleaving.data());
  // Counted before the closing null pointer is added, as argc does not count the null at the end
  // of argv.
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  // Initialize has removed the flags it knows and lowered `count`, so anything left after the
  // program name is unknown and makes the command line invalid.
  found.valid = !benchmark::ReportUnrecognizedArguments(count, arguments.data());
  return found;
}

}  // namespace kiv::bench
