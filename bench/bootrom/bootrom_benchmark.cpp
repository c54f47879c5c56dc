// Throughput of Bootrom::parse against two baselines measured in the same run: the reference
// classification (13 pattern compilations per line) and the bare line split (the same line
// reading from a string stream with nothing matched). Two logs: a controller console log in
// which about one line in ten is a boot-ROM message, and a log of boot-ROM messages only.
// After the runs the ratios are printed with the targets they must reach.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bootrom.h"
#include "bootrom_reference.h"

namespace {

using kiv::dvcprx::tuif::Bootrom;

// Boot-ROM lines as a firmware download writes them, most of them progress lines.
std::string bootromLine(std::mt19937& random) {
  static const char* const lines[] = {
      "DLM,--- Download Mode ---",
      "DLM,Download Mode Version 2.14",
      "DLM,<<<<<<<<<< download-shell >>>>>>>>>>",
      "DLM,[BOOTROM] Writing... Don't cut power",
      "EXT,///Upload 'engine_fw_v3.bin'. Do not cut power.///",
      "EXT,[engine_fw_v3.bin /Upload] NG!",
      "EXT,+++ REBOOT +++",
      "DLM,--- Please hit Reset Key to start shutdown. ---",
      "EXT,+++ Switch OFF the power then ON. +++",
      "DLM,DEEPSLEEP IN",
      "DLM,DEEPSLEEP OUT",
      "ECODE,E1042,3,heater",
  };
  static const char* const parts[] = {"MAIN", "SUB", "FPGA", "PANEL", "BOOTROM"};
  static const char* const states[] = {"Erasing", "Writing", "Verifying", "OK",
                                       "Upgrading complete", "error 4", "NOK"};
  std::uniform_int_distribution<int> kind(0, 3);
  if (kind(random) != 0) {
    std::uniform_int_distribution<int> part(0, 4);
    std::uniform_int_distribution<int> state(0, 6);
    std::uniform_int_distribution<int> percent(0, 100);
    std::string line = "DLM,[";
    line += parts[part(random)];
    line += "] ";
    line += states[state(random)];
    line += ' ';
    line += std::to_string(percent(random));
    line += '%';
    return line;
  }
  std::uniform_int_distribution<int> which(0, sizeof lines / sizeof lines[0] - 1);
  return lines[which(random)];
}

// Everything else a controller console shows: time-stamped lines of its components.
std::string consoleLine(std::mt19937& random, int number) {
  static const char* const sources[] = {"engine", "tuif", "spooler", "heater", "panel", "net"};
  static const char* const levels[] = {"INFO ", "DEBUG", "WARN ", "TRACE"};
  static const char* const texts[] = {
      "connection status changed to 3 (online)",
      "job 4711 page 12 of 40 sent to the engine",
      "fuser zone 2 at 168 C, target 170 C",
      "ping from 127.0.0.1 answered in 2 ms",
      "toner level K 64%, C 71%, M 58%, Y 80%",
      "session TARV_MAINTENANCE opened",
      "paper tray 3 empty, switching to tray 2",
      "DLM mode query returned 0",
  };
  std::uniform_int_distribution<int> source(0, 5);
  std::uniform_int_distribution<int> level(0, 3);
  std::uniform_int_distribution<int> text(0, 7);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "2024-06-11 12:%02d:%02d.%03d ", (number / 6000) % 60,
                (number / 100) % 60, number % 1000);
  std::string line = stamp;
  line += levels[level(random)];
  line += " [";
  line += sources[source(random)];
  line += "] ";
  line += texts[text(random)];
  return line;
}

std::string makeLog(int lines, int bootromEvery) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> draw(0, bootromEvery - 1);
  std::string log;
  for (int number = 0; number < lines; ++number) {
    log += bootromEvery == 1 || draw(random) == 0 ? bootromLine(random) : consoleLine(random, number);
    log += '\n';
  }
  return log;
}

const std::string& consoleLog() {
  static const std::string log = makeLog(20000, 10);
  return log;
}

const std::string& bootromLog() {
  static const std::string log = makeLog(2000, 1);
  return log;
}

const std::string& logNamed(int which) { return which == 0 ? consoleLog() : bootromLog(); }

void BM_Parse(benchmark::State& state) {
  const std::string& log = logNamed(static_cast<int>(state.range(0)));
  std::size_t records = 0;
  for (auto _ : state) {
    const auto result = Bootrom::parse(log);
    records = result.size();
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}

void BM_Reference(benchmark::State& state) {
  const std::string& log = logNamed(static_cast<int>(state.range(0)));
  std::size_t records = 0;
  for (auto _ : state) {
    const auto result = kiv::dvcprx::tuif::testing::referenceParse(log);
    records = result.size();
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}

// The reference's line reading alone.
void BM_Split(benchmark::State& state) {
  const std::string& log = logNamed(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::istringstream stream(log);
    std::string line;
    std::size_t lines = 0;
    while (stream.good()) {
      std::getline(stream, line, '\n');
      benchmark::DoNotOptimize(line.data());
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}

// Argument 0: the console log; 1: the boot-ROM log.
BENCHMARK(BM_Parse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Split)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Keeps the seconds per iteration of every benchmark run, by name, besides the console output;
// with repetitions the ratios use the median.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds_[name].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // Only the aggregates are reported with --benchmark_report_aggregates_only.
        medians_[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() const {
    std::printf("\nRatios (same run):\n");
    printLog("console log, 1 line in 10 from the boot ROM", "0", 500.0, 3.0);
    printLog("boot-ROM log, every line from the boot ROM", "1", 60.0, 0.0);
  }

 private:
  double seconds(const std::string& name) const {
    const auto median = medians_.find(name);
    if (median != medians_.end()) return median->second;
    const auto found = seconds_.find(name);
    if (found == seconds_.end()) return 0.0;
    std::vector<double> times = found->second;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

  void printLog(const char* what, const std::string& argument, double throughputTarget,
                double splitTarget) const {
    const double parse = seconds("BM_Parse/" + argument);
    const double reference = seconds("BM_Reference/" + argument);
    const double split = seconds("BM_Split/" + argument);
    std::printf("  %s:\n", what);
    if (parse > 0.0 && reference > 0.0) {
      const double ratio = reference / parse;
      std::printf("    parse throughput / reference throughput: %10.1f  (target >= %.0f: %s)\n",
                  ratio, throughputTarget, ratio >= throughputTarget ? "met" : "MISSED");
    }
    if (parse > 0.0 && split > 0.0) {
      const double ratio = parse / split;
      if (splitTarget > 0.0) {
        std::printf("    parse time / bare split time:            %10.2f  (target <= %.0f: %s)\n",
                    ratio, splitTarget, ratio <= splitTarget ? "met" : "MISSED");
      } else {
        std::printf("    parse time / bare split time:            %10.2f\n", ratio);
      }
    }
  }

  std::map<std::string, std::vector<double>> seconds_;
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Build the logs and compile the patterns before the first measurement.
  for (const std::string* log : {&consoleLog(), &bootromLog()}) {
    benchmark::DoNotOptimize(Bootrom::parse(*log).size());
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
