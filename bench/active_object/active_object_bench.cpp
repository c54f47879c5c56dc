// Post-to-run throughput and latency and heap allocations per post of the active object,
// beside Boost.Asio's io_context run by one thread and a plain mutex-and-condition-variable
// queue (the floor). Every task captures a pointer and a 32-bit value, like the module's
// event tasks. Ends with a table of medians and the ratios ours/asio and ours/floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "active_object.h"
#include "allocation_counter.h"
#include "bench_table.h"
#include "executors.h"
#include "latency_probe.h"

namespace kiv::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for `condition`, giving the processor away between looks.
template <typename Condition>
void awaitCondition(Condition condition) {
  while (!condition()) std::this_thread::yield();
}

// Worker-side target of the throughput tasks.
struct Sink {
  std::uint64_t total = 0;  // worker only
  // Polled by the measuring thread; on a line of its own so that polling does not slow the
  // worker's adds.
  alignas(64) std::atomic<bool> done{false};
  void add(std::uint32_t value) { total += value; }
};

// Producer threads that each run `work(index)` once per round.
class ProducerCrew {
 public:
  ProducerCrew(int count, std::function<void(int)> work) : work_(std::move(work)) {
    for (int index = 0; index < count; ++index) {
      threads_.emplace_back([this, index] { run(index); });
    }
  }
  ~ProducerCrew() {
    stopping_ = true;
    generation_.fetch_add(1);
    for (auto& thread : threads_) thread.join();
  }
  ProducerCrew(const ProducerCrew&) = delete;
  ProducerCrew& operator=(const ProducerCrew&) = delete;

  // Starts a round; returns at once.
  void startRound() { generation_.fetch_add(1); }

 private:
  void run(int index) {
    int seen = 0;
    for (;;) {
      awaitCondition([&] { return generation_.load() != seen; });
      seen = generation_.load();
      if (stopping_) return;
      work_(index);
    }
  }

  std::function<void(int)> work_;
  std::atomic<int> generation_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

constexpr int kTasksPerRound = 1 << 16;

// Tasks posted by `producers` threads at once, each round timed until the last one ran.
template <typename Runner>
void throughput(benchmark::State& state, int producers) {
  Runner runner;
  Sink sink;
  const int perProducer = kTasksPerRound / producers;
  std::atomic<int> producersDone{0};
  ProducerCrew crew(producers, [&](int index) {
    const auto base = static_cast<std::uint32_t>(index * perProducer);
    for (int task = 0; task < perProducer; ++task) {
      runner.post([target = &sink, value = base + static_cast<std::uint32_t>(task)] {
        target->add(value);
      });
    }
    // The last producer to finish posts the marker: it runs after every task of the round.
    if (producersDone.fetch_add(1) + 1 == producers) {
      runner.post([target = &sink] { target->done.store(true, std::memory_order_release); });
    }
  });
  std::int64_t tasks = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    producersDone = 0;
    sink.done = false;
    crew.startRound();
    awaitCondition([&] { return sink.done.load(std::memory_order_acquire); });
    tasks += static_cast<std::int64_t>(perProducer) * producers;
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  benchmark::DoNotOptimize(sink.total);
  state.counters["Mtasks_per_s"] = static_cast<double>(tasks) / elapsed.count() / 1e6;
}

constexpr std::uint32_t kInFlight = 64;

// One producer keeps kInFlight probes queued: the worker never waits.
template <typename Runner>
void busyLatency(benchmark::State& state) {
  Runner runner;
  LatencyProbe probe;
  std::uint32_t index = 0;
  for (auto _ : state) {
    while (index - probe.completed() >= kInFlight) pollPause();
    probe.markPost(index);
    runner.post([target = &probe, index] { target->markRun(index); });
    ++index;
  }
  awaitCondition([&] { return probe.completed() == index; });
  probe.report(state, index);
}

constexpr std::chrono::microseconds kIdleGap{100};

// One probe at a time, each after the worker has been idle for about kIdleGap.
template <typename Runner>
void idleLatency(benchmark::State& state) {
  Runner runner;
  LatencyProbe probe;
  std::uint32_t index = 0;
  for (auto _ : state) {
    const auto gapEnd = Clock::now() + kIdleGap;
    while (Clock::now() < gapEnd) {
    }
    probe.markPost(index);
    runner.post([target = &probe, index] { target->markRun(index); });
    ++index;
    while (probe.completed() != index) pollPause();
  }
  probe.report(state, index);
}

// Heap allocations per post once the runner has warmed up, counted on every thread.
template <typename Runner>
void allocationsPerPost(benchmark::State& state) {
  constexpr int kBatch = 1000;
  Runner runner;
  Sink sink;
  const auto batch = [&] {
    sink.done = false;
    for (std::uint32_t task = 0; task < kBatch; ++task) {
      runner.post([target = &sink, value = task] { target->add(value); });
    }
    runner.post([target = &sink] { target->done.store(true, std::memory_order_release); });
    awaitCondition([&] { return sink.done.load(std::memory_order_acquire); });
  };
  for (int warmUp = 0; warmUp < 10; ++warmUp) batch();
  std::uint64_t allocations = 0;
  std::uint64_t posts = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocationCount();
    batch();
    allocations += allocationCount() - before;
    posts += kBatch + 1;
  }
  state.counters["allocs_per_post"] = static_cast<double>(allocations) / static_cast<double>(posts);
}

constexpr int kProducerCounts[] = {1, 2, 4, 8};

// Registers `benchmark` for the three runners side by side, so that the runs being compared
// are close in time.
// `repetitions` other than 0 replaces the command line's count for these benchmarks.
template <template <typename> class Benchmark, typename... Arguments>
void registerForEachRunner(const std::string& kind, const std::string& suffix,
                           benchmark::TimeUnit unit, int repetitions, Arguments... arguments) {
  const auto add = [&](const char* runner, auto function) {
    auto* registered =
        benchmark::RegisterBenchmark((kind + "/" + runner + suffix).c_str(), function,
                                     arguments...)
            ->UseRealTime()
            ->Unit(unit);
    if (repetitions != 0) registered->Repetitions(repetitions);
  };
  add(ActiveObjectRunner::kName, Benchmark<ActiveObjectRunner>::run);
  add(AsioRunner::kName, Benchmark<AsioRunner>::run);
  add(MutexQueueRunner::kName, Benchmark<MutexQueueRunner>::run);
}

template <typename Runner>
struct Throughput {
  static void run(benchmark::State& state, int producers) { throughput<Runner>(state, producers); }
};
template <typename Runner>
struct BusyLatency {
  static void run(benchmark::State& state) { busyLatency<Runner>(state); }
};
template <typename Runner>
struct IdleLatency {
  static void run(benchmark::State& state) { idleLatency<Runner>(state); }
};
template <typename Runner>
struct AllocationsPerPost {
  static void run(benchmark::State& state) { allocationsPerPost<Runner>(state); }
};

// The 99th percentile of the idle latency rests on few samples per run (one every 100 us) and
// one spell of noise on the machine moves it: unless the command line says otherwise, its
// median is taken over more runs.
constexpr int kIdleRepetitions = 11;

void registerAll(const CommandLine& commandLine) {
  for (const int producers : kProducerCounts) {
    registerForEachRunner<Throughput>("throughput", "/" + std::to_string(producers),
                                      benchmark::kMillisecond, 0, producers);
  }
  registerForEachRunner<BusyLatency>("busy_latency", "", benchmark::kNanosecond, 0);
  registerForEachRunner<IdleLatency>("idle_latency", "", benchmark::kMicrosecond,
                                     commandLine.setsRepetitions ? 0 : kIdleRepetitions);
  registerForEachRunner<AllocationsPerPost>("allocations", "", benchmark::kMicrosecond, 0);
}

// The counts must see allocations made inside the active-object library too, or a zero in the
// table would mean nothing.
bool countsReachTheLibrary() {
  const std::uint64_t before = allocationCount();
  auto activeObject =
      kiv::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject("probe");
  return allocationCount() > before;
}

void printResults(const MedianCollector& results) {
  const std::vector<std::string> columns = {ActiveObjectRunner::kName, AsioRunner::kName,
                                            MutexQueueRunner::kName};
  // The benchmark of a row and column is named "<kind>/<column><suffix>".
  const auto row = [&](const std::string& label, const std::string& kind,
                       const std::string& suffix, const std::string& counter) {
    TableRow result{label, {}};
    for (const std::string& column : columns) {
      result.values.push_back(results.median(kind + "/" + column + suffix, counter));
    }
    return result;
  };
  std::vector<TableRow> throughputRows;
  for (const int producers : kProducerCounts) {
    const std::string count = std::to_string(producers);
    throughputRows.push_back(row(count + (producers == 1 ? " producer" : " producers"),
                                 "throughput", "/" + count, "Mtasks_per_s"));
  }
  printTable("Post-to-run throughput, million tasks per second (medians)", columns,
             throughputRows, 2);
  printTable("Post-to-run latency, microseconds (medians)", columns,
             {row("busy worker (64 in flight), median", "busy_latency", "", "p50_us"),
              row("busy worker (64 in flight), p99", "busy_latency", "", "p99_us"),
              row("idle worker (100 us gaps), median", "idle_latency", "", "p50_us"),
              row("idle worker (100 us gaps), p99", "idle_latency", "", "p99_us")},
             2);
  printTable("Heap allocations per post, steady state (medians)", columns,
             {row("task capturing a pointer and a 32-bit value", "allocations", "",
                  "allocs_per_post")},
             3);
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
  const CommandLine commandLine = initialise(argc, argv);
  if (!commandLine.valid) return 1;
  registerAll(commandLine);
  MedianCollector results;
  benchmark::RunSpecifiedBenchmarks(&results);
  benchmark::Shutdown();
  printResults(results);
  return 0;
}
