// The active object's post-to-run figures beside three peers run by one worker thread each:
// Boost.Asio's io_context, a plain mutex-and-condition-variable queue (the floor), and a
// lock-free queue drained in bulk (mc-bulk). Every task captures a pointer and a 32-bit value,
// like the module's event tasks.
//   open loop    latency at fixed send rates from 1 and 4 producers, from each task's due
//                time, with the worker thread's CPU time per second and per task
//   throughput   rounds of 65,536 tasks posted by 1, 2, 4 and 8 producers while the worker runs
//   depth        D tasks posted while a gate task holds the worker, timed from the first post
//                to the end of the last task
//   allocations  heap allocations per post in bursts that queue up behind a gate
// Ends with tables of min/median/max over the repetitions, the ratios of ours to each peer,
// and the goals, each met or missed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "active_object.h"
#include "allocation_counter.h"
#include "annotated_mutex.h"
#include "bench_program.h"
#include "bench_table.h"
#include "executors.h"
#include "latency_probe.h"
#include "open_loop.h"
#include "round_parts.h"
#include "worker_cpu.h"

namespace kiv::bench {
namespace {

// Whether this is a smoke run (--smoke): every benchmark short, one repetition.
bool smokeRun = false;

constexpr int kTasksPerRound = 1 << 16;

// Rounds of tasks posted by `producers` threads at once while the worker runs, each timed
// from the first post to the end of the last task.
template <typename Runner>
void throughput(benchmark::State& state, int producers) {
  Sink sink;
  FirstPosts firstPosts(producers);
  Runner runner;  // its worker goes before what its tasks touch
  const int perProducer = kTasksPerRound / producers;
  ProducerCrew crew(producers, [&](int index) {
    const auto base = static_cast<std::uint32_t>(index * perProducer);
    firstPosts.mark(index);
    for (int task = 0; task < perProducer; ++task) {
      runner.post([target = &sink, value = base + static_cast<std::uint32_t>(task)] {
        target->add(value);
      });
    }
  });
  std::int64_t tasks = 0;
  std::int64_t elapsedNs = 0;
  for (auto _ : state) {
    sink.expect(static_cast<std::uint64_t>(perProducer) * producers);
    crew.startRound();
    sink.await();
    elapsedNs += sink.endNs - firstPosts.earliest();
    tasks += static_cast<std::int64_t>(perProducer) * producers;
  }
  benchmark::DoNotOptimize(sink.total);
  state.counters["Mtasks_per_s"] =
      static_cast<double>(tasks) / (static_cast<double>(elapsedNs) * 1e-9) / 1e6;
}

// `queued` tasks posted by `producers` threads while a gate task holds the worker; each round
// timed from the first post to the end of the last task, the gate opened by the last producer
// to finish posting.
template <typename Runner>
void depth(benchmark::State& state, int queued, int producers) {
  Sink sink;
  Gate gate;
  FirstPosts firstPosts(producers);
  std::atomic<int> producersDone{0};
  Runner runner;
  const int perProducer = queued / producers;
  ProducerCrew crew(producers, [&](int index) {
    const auto base = static_cast<std::uint32_t>(index * perProducer);
    firstPosts.mark(index);
    for (int task = 0; task < perProducer; ++task) {
      runner.post([target = &sink, value = base + static_cast<std::uint32_t>(task)] {
        target->add(value);
      });
    }
    if (producersDone.fetch_add(1) + 1 == producers) gate.open();
  });
  // One round; its time from the first post to the end of the last task.
  const auto round = [&] {
    sink.expect(static_cast<std::uint64_t>(perProducer) * producers);
    producersDone.store(0);
    gate.hold(runner);
    crew.startRound();
    sink.await();
    return sink.endNs - firstPosts.earliest();
  };
  // An unmeasured round first, so that a deep queue is timed once it has held a burst before,
  // as a shallow one is (its first round is one of a thousand): otherwise a repetition of a
  // million tasks times its queue's first touch of fresh memory, page faults and all.
  round();
  std::int64_t tasks = 0;
  std::int64_t elapsedNs = 0;
  for (auto _ : state) {
    elapsedNs += round();
    tasks += static_cast<std::int64_t>(perProducer) * producers;
  }
  benchmark::DoNotOptimize(sink.total);
  state.counters["Mtasks_per_s"] =
      static_cast<double>(tasks) / (static_cast<double>(elapsedNs) * 1e-9) / 1e6;
}

// Heap allocations per post, on every thread, in bursts of `burst` tasks posted behind a gate
// (so the whole burst is queued at once), once the runner has warmed up.
template <typename Runner>
void allocationsPerPost(benchmark::State& state, int burst) {
  Sink sink;
  Gate gate;
  Runner runner;
  const auto round = [&] {
    sink.expect(static_cast<std::uint64_t>(burst));
    gate.hold(runner);
    for (int task = 0; task < burst; ++task) {
      runner.post(
          [target = &sink, value = static_cast<std::uint32_t>(task)] { target->add(value); });
    }
    gate.open();
    sink.await();
  };
  for (int warmUp = 0; warmUp < 10; ++warmUp) round();
  std::uint64_t allocations = 0;
  std::uint64_t posts = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocationCount();
    round();
    allocations += allocationCount() - before;
    posts += static_cast<std::uint64_t>(burst) + 1;  // with the gate
  }
  state.counters["allocs_per_post"] = static_cast<double>(allocations) / static_cast<double>(posts);
}

// The open-loop rates, and the producer counts each is sent from.
struct OpenLoopRate {
  const char* label;
  double rate;
  std::vector<int> producers;
};
const std::vector<OpenLoopRate>& openLoopRates() {
  static const std::vector<OpenLoopRate> rates = {
      {"1k", 1e3, {1}}, {"10k", 1e4, {1, 4}}, {"100k", 1e5, {1, 4}}, {"1M", 1e6, {1, 4}}};
  return rates;
}

// Enough tasks for a p99.9 (10^5) from 10k/s up; at 1k/s (the idle worker) two seconds.
OpenLoopPlan openLoopPlan(double rate, int producers) {
  OpenLoopPlan plan;
  plan.rate = rate;
  plan.producers = producers;
  if (smokeRun) {
    plan.measured = static_cast<std::uint32_t>(std::max(10.0, rate * 0.005));
    return plan;
  }
  plan.warmUp = static_cast<std::uint32_t>(std::max(10.0, rate * 0.02));
  plan.measured = rate < 1e4 ? static_cast<std::uint32_t>(rate * 2)
                             : static_cast<std::uint32_t>(std::max(1e5, rate * 0.2));
  return plan;
}

template <typename Runner>
void openLoop(benchmark::State& state, double rate, int producers) {
  const OpenLoopPlan plan = openLoopPlan(rate, producers);
  for (auto _ : state) {
    OpenLoopProbe probe(plan);
    Runner runner;
    const clockid_t clock = workerCpuClock(runner);
    const OpenLoopResult result = runOpenLoop(plan, probe, clock, [&](std::uint32_t index) {
      runner.post([target = &probe, index] { target->markRun(index); });
    });
    recordOpenLoop(state.counters, result, "cpu_us_per_task");
  }
}

constexpr int kProducerCounts[] = {1, 2, 4, 8};
constexpr int kDepths[] = {1 << 10, 1 << 16, 1 << 17, 1 << 20};
constexpr int kDepthProducers[] = {1, 4};
constexpr int kBursts[] = {1000, 10000};

// "1,048,576"
std::string withSeparators(int value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

std::string depthLabel(int queued) {
  switch (queued) {
    case 1 << 10:
      return "1k";
    case 1 << 16:
      return "65k";
    case 1 << 17:
      return "131k";
    case 1 << 20:
      return "1M";
    default:
      return std::to_string(queued);
  }
}

const std::vector<std::string>& runnerNames() {
  static const std::vector<std::string> names = {ActiveObjectRunner::kName, AsioRunner::kName,
                                                 MutexQueueRunner::kName, BulkQueueRunner::kName};
  return names;
}

// Registers `Benchmark<Runner>::run` as "<kind>/<runner><suffix>" for the four runners side by
// side. `iterations` other than 0 fixes the iterations of each repetition.
template <template <typename> class Benchmark, typename... Arguments>
void registerForEachRunner(const std::string& kind, const std::string& suffix,
                           benchmark::TimeUnit unit, benchmark::IterationCount iterations,
                           Arguments... arguments) {
  const auto add = [&](const char* runner, auto function) {
    auto* registered =
        benchmark::RegisterBenchmark((kind + "/" + runner + suffix).c_str(), function, arguments...)
            ->UseRealTime()
            ->Unit(unit);
    if (iterations != 0) {
      registered->Iterations(iterations);
    } else if (smokeRun) {
      registered->MinTime(0.01);
    }
  };
  add(ActiveObjectRunner::kName, Benchmark<ActiveObjectRunner>::run);
  add(AsioRunner::kName, Benchmark<AsioRunner>::run);
  add(MutexQueueRunner::kName, Benchmark<MutexQueueRunner>::run);
  add(BulkQueueRunner::kName, Benchmark<BulkQueueRunner>::run);
}

template <typename Runner>
struct Throughput {
  static void run(benchmark::State& state, int producers) { throughput<Runner>(state, producers); }
};
template <typename Runner>
struct Depth {
  static void run(benchmark::State& state, int queued, int producers) {
    depth<Runner>(state, queued, producers);
  }
};
template <typename Runner>
struct OpenLoop {
  static void run(benchmark::State& state, double rate, int producers) {
    openLoop<Runner>(state, rate, producers);
  }
};
template <typename Runner>
struct AllocationsPerPost {
  static void run(benchmark::State& state, int burst) { allocationsPerPost<Runner>(state, burst); }
};

std::string openLoopSuffix(const OpenLoopRate& rate, int producers) {
  return std::string("/") + rate.label + "/" + std::to_string(producers);
}
std::string depthSuffix(int queued, int producers) {
  return "/" + depthLabel(queued) + "/" + std::to_string(producers);
}

void registerAll() {
  for (const OpenLoopRate& rate : openLoopRates()) {
    for (const int producers : rate.producers) {
      registerForEachRunner<OpenLoop>("open_loop", openLoopSuffix(rate, producers),
                                      benchmark::kMillisecond, 1, rate.rate, producers);
    }
  }
  for (const int producers : kProducerCounts) {
    registerForEachRunner<Throughput>("throughput", "/" + std::to_string(producers),
                                      benchmark::kMillisecond, 0, producers);
  }
  for (const int queued : kDepths) {
    // A smoke run shows the shallow case and the one past the directory only.
    if (smokeRun && queued != kDepths[0] && queued != kDepths[2]) continue;
    // About a million tasks a repetition.
    const benchmark::IterationCount rounds = smokeRun ? 1 : std::max(1, kDepths[3] / queued);
    for (const int producers : kDepthProducers) {
      registerForEachRunner<Depth>("depth", depthSuffix(queued, producers), benchmark::kMillisecond,
                                   rounds, queued, producers);
    }
  }
  for (const int burst : kBursts) {
    registerForEachRunner<AllocationsPerPost>("allocations", "/" + std::to_string(burst),
                                              benchmark::kMicrosecond, 0, burst);
  }
}

// The counts must see allocations made inside the active-object library too, or a zero in the
// table would mean nothing.
bool countsReachTheLibrary() {
  const std::uint64_t before = allocationCount();
  auto activeObject =
      kiv::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject("probe");
  return allocationCount() > before;
}

std::string producersText(int producers) {
  return std::to_string(producers) + (producers == 1 ? " producer" : " producers");
}

class Report {
 public:
  explicit Report(const MedianCollector& results) : results_(results) {}

  // One row: the spread of `counter` of "<kind>/<runner><suffix>" for each runner.
  SpreadRow row(const std::string& label, const std::string& kind, const std::string& suffix,
                const std::string& counter, int threads) const {
    SpreadRow result{label, {}, threads};
    for (const std::string& runner : runnerNames()) {
      result.cells.push_back(results_.spread(kind + "/" + runner + suffix, counter));
    }
    return result;
  }
  double median(const std::string& kind, const std::string& runner, const std::string& suffix,
                const std::string& counter) const {
    return results_.median(kind + "/" + runner + suffix, counter);
  }

 private:
  const MedianCollector& results_;
};

const char* const kBulkNote =
    "mc-bulk: moodycamel::BlockingConcurrentQueue, its worker dequeuing up to 64 tasks at a "
    "time; it keeps each producer's order only, the others one order across producers";

void printOpenLoop(const Report& report) {
  std::vector<SpreadRow> latency;
  std::vector<SpreadRow> cpu;
  for (const OpenLoopRate& rate : openLoopRates()) {
    for (const int producers : rate.producers) {
      const std::string suffix = openLoopSuffix(rate, producers);
      const std::string cell = std::string(rate.label) + "/s, " + producersText(producers);
      const int threads = producers + 1;
      latency.push_back(report.row(cell + ": p50", "open_loop", suffix, "p50_us", threads));
      latency.push_back(report.row(cell + ": p99", "open_loop", suffix, "p99_us", threads));
      if (rate.rate >= 1e4) {
        latency.push_back(report.row(cell + ": p99.9", "open_loop", suffix, "p999_us", threads));
      }
      latency.push_back(
          report.row(cell + ": worker CPU %", "open_loop", suffix, "cpu_pct", threads));
      cpu.push_back(report.row(cell, "open_loop", suffix, "cpu_us_per_task", threads));
    }
  }
  printSpreadTable(
      "Open-loop latency from each task's due time, microseconds, and the worker's CPU time "
      "(% of one core)",
      runnerNames(), latency,
      {"task i of rate r is due at i/r and sent by producer i mod P when due; a late post "
       "counts in full",
       "tasks measured a repetition (after 20 ms of warm-up): 2,000 at 1k/s, 100,000 at 10k/s "
       "and 100k/s, 200,000 at 1M/s",
       kBulkNote});
  printSpreadTable("Worker CPU time per task at fixed send rates, microseconds", runnerNames(), cpu,
                   {});
}

void printThroughput(const Report& report) {
  std::vector<SpreadRow> rows;
  for (const int producers : kProducerCounts) {
    rows.push_back(report.row(producersText(producers), "throughput",
                              "/" + std::to_string(producers), "Mtasks_per_s", producers + 1));
  }
  printSpreadTable(
      "Post-to-run throughput while the worker runs, million tasks per second (rounds of "
      "65,536 tasks)",
      runnerNames(), rows, {kBulkNote});
}

void printDepth(const Report& report) {
  std::vector<SpreadRow> rows;
  for (const int queued : kDepths) {
    for (const int producers : kDepthProducers) {
      rows.push_back(report.row(withSeparators(queued) + " queued, " + producersText(producers),
                                "depth", depthSuffix(queued, producers), "Mtasks_per_s",
                                producers + 1));
    }
  }
  printSpreadTable(
      "Throughput at depth: tasks posted behind a gate that holds the worker, from the first "
      "post to the end of the last task, million tasks per second",
      runnerNames(), rows, {});
}

void printAllocations(const Report& report) {
  std::vector<SpreadRow> rows;
  for (const int burst : kBursts) {
    rows.push_back(report.row("burst of " + std::to_string(burst) + " queued at once",
                              "allocations", "/" + std::to_string(burst), "allocs_per_post", 1));
  }
  printSpreadTable("Heap allocations per post, a task capturing a pointer and a 32-bit value",
                   runnerNames(), rows, {});
}

void printGoalRows(const Report& report) {
  const std::string ours = ActiveObjectRunner::kName;
  const std::string asio = AsioRunner::kName;
  const std::string bulk = BulkQueueRunner::kName;
  std::vector<Goal> goals;
  for (const int producers : {1, 4}) {
    const std::string suffix = "/100k/" + std::to_string(producers);
    const double oursP99 = report.median("open_loop", ours, suffix, "p99_us");
    const double asioP99 = report.median("open_loop", asio, suffix, "p99_us");
    const double bulkP99 = report.median("open_loop", bulk, suffix, "p99_us");
    const std::string where = "open-loop p99 at 100k/s, " + producersText(producers);
    goals.push_back(ratioGoal(where + ": ours/asio <= 1", {ours, oursP99}, {asio, asioP99}, " us",
                              1.0, true, producers + 1));
    goals.push_back(ratioGoal(where + ": ours/mc-bulk <= 1.5", {ours, oursP99}, {bulk, bulkP99},
                              " us", 1.5, true, producers + 1));
  }
  for (const int producers : {1, 4}) {
    const std::string suffix = "/10k/" + std::to_string(producers);
    const double oursCpu = report.median("open_loop", ours, suffix, "cpu_pct");
    const double asioCpu = report.median("open_loop", asio, suffix, "cpu_pct");
    goals.push_back(
        ratioGoal("worker CPU at 10k/s, " + producersText(producers) + ": ours/asio <= 1.5",
                  {ours, oursCpu}, {asio, asioCpu}, " %", 1.5, true, producers + 1));
  }
  for (const int producers : {4, 8}) {
    const std::string suffix = "/" + std::to_string(producers);
    const double oursRate = report.median("throughput", ours, suffix, "Mtasks_per_s");
    const double asioRate = report.median("throughput", asio, suffix, "Mtasks_per_s");
    goals.push_back(ratioGoal("throughput, " + producersText(producers) + ": ours/asio >= 5",
                              {ours, oursRate}, {asio, asioRate}, " M/s", 5.0, false,
                              producers + 1));
  }
  for (const int producers : kDepthProducers) {
    const double deep =
        report.median("depth", ours, depthSuffix(kDepths[3], producers), "Mtasks_per_s");
    const double shallow =
        report.median("depth", ours, depthSuffix(kDepths[0], producers), "Mtasks_per_s");
    goals.push_back({"ours, " + producersText(producers) + ": " + withSeparators(kDepths[3]) +
                         " queued / " + withSeparators(kDepths[0]) + " queued >= 0.8",
                     deep / shallow, 0.8, false,
                     significant3(deep) + " M/s / " + significant3(shallow) + " M/s",
                     producers + 1});
  }
  printGoals("Goals", goals);
}

void printResults(const MedianCollector& results) {
  const Report report(results);
  printOpenLoop(report);
  printThroughput(report);
  printDepth(report);
  printAllocations(report);
  printGoalRows(report);
}

}  // namespace
}  // namespace kiv::bench

int main(int argc, char** argv) {
  using namespace kiv::bench;
  if (!countsReachTheLibrary()) {
    std::fprintf(stderr,
                 "active_object_bench: allocations inside the active-object library are not "
                 "counted; the replaced operator new does not reach it\n");
    return 1;
  }
  return runProgram(argc, argv,
                    {"active_object_bench",
                     "one short repetition of each benchmark",
                     &smokeRun,
                     {},
                     registerAll,
                     printResults,
                     {}});
}
