// The road of one engine event through the real module: the engine simulator delivers an event
// to the module's session client on an engine thread, the client posts it to the module's
// worker, and there the Engine client's handler sets the maintenance flag and the State tells
// the observer that a component subscribed through the broker. The module library is loaded by
// path; each measured road runs a lifecycle of its own up to the start step, as the
// controller's host does, and the rest of it when it is done.
//
// The baseline in the same run goes through the same simulator, with its reference to the
// session client taken per delivery, to a minimal session client: each notify posts one task to
// an active object of the same stand-in, and the task calls a minimal handler, a plain call
// into the observer through a pointer it reads from the client. So module/minimal charges the
// module only with what it does beyond a hand-off to its worker.
//
// Connection-mode and session events alternate, so that every event changes the flag and
// reaches the observer, which checks that it hears them in turn. Measured:
//   open loop     events due at fixed rates (10k, 100k and 1M a second) from one engine
//                 thread, each delayed from its due time until the observer hears it, so a
//                 delivery that leaves late counts in full; with the worker's CPU time
//   back to back  events per second, one engine thread delivering rounds of 4096 events
//   worker held   the same rounds delivered while the worker waits inside the observer, then
//                 run by the worker alone: each side's own cost per event
// and a cache-line experiment: the minimal client with the pointer its tasks read on the cache
// line of the client's reference counts, which the simulator writes twice per delivery.
// Ends with tables of min/median/max over the repetitions, the ratios, and the goals.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "active_object.h"
#include "bench_program.h"
#include "bench_table.h"
#include "engine_simulator.h"
#include "lifecycle.h"
#include "module_library.h"
#include "open_loop.h"
#include "roads.h"
#include "tarvimaintenance.h"
#include "tuifi.h"

namespace kiv::bench {
namespace {

// Whether this is a smoke run (--smoke): every benchmark short, one repetition.
bool smokeRun = false;

// Set once any benchmark failed: the program then ends with a failure.
bool anyFailed = false;

void fail(benchmark::State& state, const std::string& why) {
  anyFailed = true;
  std::fprintf(stderr, "event_road_bench: %s\n", why.c_str());
  state.SkipWithError(why.c_str());
}

void checkInTurn(benchmark::State& state, Road& road) {
  if (road.undelivered()) {
    fail(state, "a delivery did not reach exactly one session client");
  } else if (road.listener().outOfTurn()) {
    fail(state, "the observer heard an event out of turn");
  }
}

// The open-loop rates.
struct Rate {
  const char* label;
  double perSecond;
  bool withExperiment;  // the shared-line client too
};
const std::vector<Rate>& rates() {
  // At 10k/s the worker parks between events and the wake-up dominates; the experiment is left
  // out there to keep the run short.
  static const std::vector<Rate> all = {
      {"10k", 1e4, false}, {"100k", 1e5, true}, {"1M", 1e6, true}};
  return all;
}

// Enough events for a p99.9 (10^5), after 20 ms of warm-up.
OpenLoopPlan openLoopPlan(double rate) {
  OpenLoopPlan plan;
  plan.rate = rate;
  plan.producers = 1;
  if (smokeRun) {
    plan.measured = static_cast<std::uint32_t>(std::max(10.0, rate * 0.002));
    return plan;
  }
  plan.warmUp = static_cast<std::uint32_t>(std::max(10.0, rate * 0.02));
  plan.measured = static_cast<std::uint32_t>(std::max(1e5, rate * 0.2));
  return plan;
}

template <typename Column>
void openLoop(benchmark::State& state, double rate) {
  const OpenLoopPlan plan = openLoopPlan(rate);
  for (auto _ : state) try {
      typename Column::RoadType road;
      road.prime();
      OpenLoopProbe probe(plan);
      road.listener().measureInto(&probe);
      const OpenLoopResult result = runOpenLoop(plan, probe, road.listener().workerClock(),
                                                [&road](std::uint32_t /*index*/) { road.fire(); });
      road.drain();
      road.listener().measureInto(nullptr);
      checkInTurn(state, road);
      recordOpenLoop(state.counters, result, "cpu_us_per_event");
    } catch (const std::exception& error) {
      fail(state, error.what());
    }
}

constexpr int kEventsPerRound = 4096;

// Rounds of events delivered back to back by this thread, each waited for to the last.
template <typename Column>
void backToBack(benchmark::State& state) try {
  typename Column::RoadType road;
  road.prime();
  std::int64_t events = 0;
  const std::int64_t start = nowNanoseconds();
  for (auto _ : state) {
    for (int event = 0; event < kEventsPerRound; ++event) road.fire();
    road.drain();
    events += kEventsPerRound;
  }
  const std::int64_t elapsedNs = nowNanoseconds() - start;
  checkInTurn(state, road);
  state.counters["kevents_per_s"] =
      static_cast<double>(events) / (static_cast<double>(elapsedNs) * 1e-9) / 1e3;
} catch (const std::exception& error) {
  fail(state, error.what());
}

// Rounds of events delivered while the worker is held, then run by the worker alone: what each
// side costs when the other leaves the shared lines alone.
template <typename Column>
void heldBurst(benchmark::State& state) try {
  typename Column::RoadType road;
  road.prime();
  Listener& listener = road.listener();
  std::int64_t engineNs = 0;
  std::int64_t workerNs = 0;
  std::int64_t events = 0;
  for (auto _ : state) {
    listener.holdNext();
    road.fire();
    if (road.undelivered()) break;  // nobody to hold: reported below
    listener.awaitHeld();
    listener.stampAt(road.fired() + kEventsPerRound - 1);
    const std::int64_t start = nowNanoseconds();
    for (int event = 0; event < kEventsPerRound; ++event) road.fire();
    const std::int64_t delivered = nowNanoseconds();
    listener.open();
    road.drain();
    engineNs += delivered - start;
    workerNs += listener.stamp() - delivered;
    events += kEventsPerRound;
  }
  checkInTurn(state, road);
  state.counters["engine_ns_per_event"] =
      static_cast<double>(engineNs) / static_cast<double>(events);
  state.counters["worker_ns_per_event"] =
      static_cast<double>(workerNs) / static_cast<double>(events);
} catch (const std::exception& error) {
  fail(state, error.what());
}

template <typename Column>
struct HeldBurst {
  static void run(benchmark::State& state) { heldBurst<Column>(state); }
};
template <typename Column>
struct OpenLoop {
  static void run(benchmark::State& state, double rate) { openLoop<Column>(state, rate); }
};
template <typename Column>
struct BackToBack {
  static void run(benchmark::State& state) { backToBack<Column>(state); }
};

template <template <typename> class Benchmark, typename Column, typename... Arguments>
void add(const std::string& kind, const std::string& suffix, benchmark::TimeUnit unit,
         benchmark::IterationCount iterations, Arguments... arguments) {
  auto* registered = benchmark::RegisterBenchmark((kind + "/" + Column::kName + suffix).c_str(),
                                                  Benchmark<Column>::run, arguments...)
                         ->UseRealTime()
                         ->Unit(unit);
  if (iterations != 0) {
    registered->Iterations(iterations);
  } else if (smokeRun) {
    registered->MinTime(0.01);
  }
}

void registerAll() {
  for (const Rate& rate : rates()) {
    const std::string suffix = std::string("/") + rate.label;
    add<OpenLoop, ModuleColumn>("open_loop", suffix, benchmark::kMillisecond, 1, rate.perSecond);
    add<OpenLoop, MinimalColumn>("open_loop", suffix, benchmark::kMillisecond, 1, rate.perSecond);
    if (rate.withExperiment) {
      add<OpenLoop, SharedLineColumn>("open_loop", suffix, benchmark::kMillisecond, 1,
                                      rate.perSecond);
    }
  }
  add<BackToBack, ModuleColumn>("back_to_back", "", benchmark::kMillisecond, 0);
  add<BackToBack, MinimalColumn>("back_to_back", "", benchmark::kMillisecond, 0);
  add<BackToBack, SharedLineColumn>("back_to_back", "", benchmark::kMillisecond, 0);
  add<HeldBurst, ModuleColumn>("held_burst", "", benchmark::kMillisecond, 0);
  add<HeldBurst, MinimalColumn>("held_burst", "", benchmark::kMillisecond, 0);
  add<HeldBurst, SharedLineColumn>("held_burst", "", benchmark::kMillisecond, 0);
}

// The engine thread and the worker; the main thread sleeps while they run.
constexpr int kRoadThreads = 2;

class Report {
 public:
  explicit Report(const MedianCollector& results) : results_(results) {}

  SpreadRow row(const std::string& label, const std::vector<std::string>& columns,
                const std::string& benchmark, const std::string& counter) const {
    SpreadRow result{label, {}, kRoadThreads};
    for (const std::string& column : columns) {
      result.cells.push_back(
          results_.spread(kind(benchmark) + "/" + column + suffix(benchmark), counter));
    }
    return result;
  }
  double median(const std::string& benchmark, const std::string& column,
                const std::string& counter) const {
    return results_.median(kind(benchmark) + "/" + column + suffix(benchmark), counter);
  }

 private:
  // "open_loop/100k" -> "open_loop" and "/100k"; "back_to_back" -> itself and "".
  static std::string kind(const std::string& benchmark) {
    return benchmark.substr(0, benchmark.find('/'));
  }
  static std::string suffix(const std::string& benchmark) {
    const std::size_t slash = benchmark.find('/');
    return slash == std::string::npos ? std::string() : benchmark.substr(slash);
  }

  const MedianCollector& results_;
};

const std::vector<std::string>& roadColumns() {
  static const std::vector<std::string> columns = {ModuleColumn::kName, MinimalColumn::kName};
  return columns;
}

const char* const kMinimalNote =
    "minimal: the same simulator (its reference to the session client taken per delivery) to a "
    "session client whose notify posts one task to an active object of the same stand-in; the "
    "task reads the observer's pointer from the client, on a cache line of its own, and calls it";

void printRoad(const Report& report) {
  std::vector<SpreadRow> latency;
  std::vector<SpreadRow> cpu;
  for (const Rate& rate : rates()) {
    const std::string benchmark = std::string("open_loop/") + rate.label;
    const std::string cell = std::string(rate.label) + "/s";
    latency.push_back(report.row(cell + ": p50", roadColumns(), benchmark, "p50_us"));
    latency.push_back(report.row(cell + ": p99", roadColumns(), benchmark, "p99_us"));
    latency.push_back(report.row(cell + ": p99.9", roadColumns(), benchmark, "p999_us"));
    latency.push_back(report.row(cell + ": worker CPU %", roadColumns(), benchmark, "cpu_pct"));
    cpu.push_back(report.row(cell, roadColumns(), benchmark, "cpu_us_per_event"));
  }
  printSpreadTable(
      "Event road, open loop from one engine thread: delay from each event's due time until the "
      "observer hears it, microseconds, and the worker's CPU time (% of one core)",
      roadColumns(), latency,
      {"event i of rate r is due at i/r and delivered when due; a late delivery counts in full",
       "events measured a repetition (after 20 ms of warm-up): 100,000 at 10k/s and 100k/s, "
       "200,000 at 1M/s",
       kMinimalNote});
  printSpreadTable("Event road, worker CPU time per event, microseconds", roadColumns(), cpu, {});
  printSpreadTable(
      "Event road, one engine thread delivering rounds of 4096 events", roadColumns(),
      {report.row("back to back: thousand events per second", roadColumns(), "back_to_back",
                  "kevents_per_s"),
       report.row("worker held: engine thread per delivery, ns", roadColumns(), "held_burst",
                  "engine_ns_per_event"),
       report.row("then the worker alone, per event, ns", roadColumns(), "held_burst",
                  "worker_ns_per_event")},
      {"back to back has two modes: while the worker keeps up it waits on the very slot the "
       "engine thread writes next, and the two fight over the queue's lines (200-350 ns an "
       "event); once it lags they do not (about the engine thread's own cost); a slower worker "
       "can so make the road faster, and the ratio says little",
       "worker held: the events are delivered while the worker waits inside the observer, then "
       "run by the worker alone; each side's own cost, with no line moving between them"});
}

void printExperiment(const Report& report) {
  const std::vector<std::string> columns = {SharedLineColumn::kName, MinimalColumn::kName};
  std::vector<SpreadRow> rows;
  rows.push_back(report.row("back to back, thousand events per second", columns, "back_to_back",
                            "kevents_per_s"));
  rows.push_back(report.row("worker held: engine thread per delivery, ns", columns, "held_burst",
                            "engine_ns_per_event"));
  rows.push_back(report.row("then the worker alone, per event, ns", columns, "held_burst",
                            "worker_ns_per_event"));
  for (const Rate& rate : rates()) {
    if (!rate.withExperiment) continue;
    const std::string benchmark = std::string("open_loop/") + rate.label;
    const std::string cell = std::string(rate.label) + "/s";
    rows.push_back(report.row(cell + ": p50, us", columns, benchmark, "p50_us"));
    rows.push_back(report.row(cell + ": p99, us", columns, benchmark, "p99_us"));
    rows.push_back(
        report.row(cell + ": worker CPU per event, us", columns, benchmark, "cpu_us_per_event"));
  }
  printSpreadTable(
      "Cache-line experiment: the minimal client with the pointer its tasks read on the line of "
      "its reference counts (shared-line), which the engine thread increments and decrements on "
      "every delivery, and on a line of its own (minimal)",
      columns, rows, {});
}

// The road's speed is judged by its delays, where every cost of an event shows: a delay 1.25
// times the baseline's is a road 0.8 times as fast. Back to back is not a goal: see its note.
void printGoalRows(const Report& report) {
  const std::string module = ModuleColumn::kName;
  const std::string minimal = MinimalColumn::kName;
  struct Percentile {
    const char* rate;
    const char* counter;
    const char* label;
  };
  std::vector<Goal> goals;
  for (const Percentile& at :
       {Percentile{"100k", "p50_us", "p50"}, Percentile{"100k", "p99_us", "p99"},
        Percentile{"1M", "p50_us", "p50"}}) {
    const std::string benchmark = std::string("open_loop/") + at.rate;
    const double moduleDelay = report.median(benchmark, module, at.counter);
    const double minimalDelay = report.median(benchmark, minimal, at.counter);
    goals.push_back(ratioGoal(
        std::string("open loop at ") + at.rate + "/s, " + at.label + ": module/minimal <= 1.25",
        {module, moduleDelay}, {minimal, minimalDelay}, " us", 1.25, true, kRoadThreads));
  }
  printGoals("Goals", goals);
}

void printResults(const MedianCollector& results) {
  const Report report(results);
  printRoad(report);
  printExperiment(report);
  printGoalRows(report);
}

}  // namespace
}  // namespace kiv::bench

// An exception that gets past runProgram's own handler (the module library's unload at the end)
// ends the program with std::terminate, which its smoke test reports as a failure.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  using namespace kiv::bench;
  // Loaded before the benchmarks are registered, unloaded after the tables are printed.
  std::unique_ptr<kiv::iface::qel2::ModuleLibrary> library;
  const auto load = [&library] {
    kiv::tuifi::resetEngine();
    library = std::make_unique<kiv::iface::qel2::ModuleLibrary>(TARV_MODULE_LIBRARY_PATH);
    theModule = library->getModule("TARV_MAINTENANCE");
    if (theModule == nullptr) {
      throw std::runtime_error("GetQel2Module(\"TARV_MAINTENANCE\") answered null");
    }
    return true;
  };
  return runProgram(argc, argv,
                    {"event_road_bench", "one short repetition of each benchmark", &smokeRun, load,
                     registerAll, printResults, [] { return !anyFailed; }});
}
