// Open-loop latency: tasks are due at fixed times whatever the receiver does. At `rate` tasks a
// second from `producers` threads, task i is due at start + i / rate and sent by producer
// i % producers as soon as it is due. A task's latency runs from its due time to the moment
// it runs, so a post that leaves late because its producer was still held up in an earlier
// post counts in full. Beside the percentiles: the CPU time the worker thread used over the
// measured span, per second and per task. Shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "latency_probe.h"
#include "worker_cpu.h"

namespace kiv::bench {

struct OpenLoopPlan {
  double rate = 1000;  // tasks a second, all producers together
  int producers = 1;
  std::uint32_t warmUp = 0;    // the first tasks: sent, not measured
  std::uint32_t measured = 0;  // the tasks after them, measured
};

struct OpenLoopResult {
  double p50Us = 0;
  double p99Us = 0;
  double p999Us = 0;
  double maxUs = 0;
  double workerCpuShare = 0;      // worker CPU seconds per second over the measured span
  double workerCpuPerTaskUs = 0;  // worker CPU microseconds per measured task
};

// Due times and run times of the tasks of one plan. The worker marks each task as it runs.
class OpenLoopProbe {
 public:
  explicit OpenLoopProbe(const OpenLoopPlan& plan)
      : periodNs_(1e9 / plan.rate), latencyNs_(plan.warmUp + plan.measured) {}

  // Before any task is sent: task 0 is due at `startNs`.
  void setStart(std::int64_t startNs) { startNs_ = startNs; }
  std::int64_t dueNs(std::uint32_t index) const {
    return startNs_ + static_cast<std::int64_t>(static_cast<double>(index) * periodNs_);
  }

  // Worker: task `index` runs now. One thread marks all tasks, in any order.
  void markRun(std::uint32_t index) {
    latencyNs_[index] = nowNanoseconds() - dueNs(index);
    completed_.store(completed_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  std::uint32_t completed() const { return completed_.load(std::memory_order_acquire); }

  // Once every task ran: the latencies of the tasks from `first` on, sorted.
  std::vector<std::int64_t> sortedFrom(std::uint32_t first) const {
    std::vector<std::int64_t> sorted(latencyNs_.begin() + first, latencyNs_.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  const double periodNs_;
  std::int64_t startNs_ = 0;
  std::vector<std::int64_t> latencyNs_;  // written by the worker, one entry per task
  alignas(64) std::atomic<std::uint32_t> completed_{0};
};

namespace openloop_detail {

// Waits until `dueNs`: sleeps while the wait is long, then polls.
inline void waitUntil(std::int64_t dueNs) {
  constexpr std::int64_t kSleepAboveNs = 300'000;
  constexpr std::int64_t kWakeEarlyNs = 200'000;
  for (;;) {
    const std::int64_t remaining = dueNs - nowNanoseconds();
    if (remaining <= 0) return;
    if (remaining > kSleepAboveNs) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(remaining - kWakeEarlyNs));
    } else {
      pollPause();
    }
  }
}

inline double percentileUs(const std::vector<std::int64_t>& sorted, double fraction) {
  if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
  const auto nth = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return static_cast<double>(sorted[nth]) / 1000.0;
}

}  // namespace openloop_detail

// Runs `plan`: `send(index)` is called on producer index % producers when task `index` is due;
// it must make `probe.markRun(index)` happen on the worker whose CPU clock is `workerClock`.
// Returns once every task ran.
template <typename Send>
OpenLoopResult runOpenLoop(const OpenLoopPlan& plan, OpenLoopProbe& probe, clockid_t workerClock,
                           Send send) {
  const std::uint32_t total = plan.warmUp + plan.measured;
  const auto producers = static_cast<std::uint32_t>(plan.producers);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (std::uint32_t producer = 0; producer < producers; ++producer) {
    threads.emplace_back([&, producer] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (std::uint32_t index = producer; index < total; index += producers) {
        openloop_detail::waitUntil(probe.dueNs(index));
        send(index);
      }
    });
  }
  // The producers start polling now; the first task is due once they all surely run.
  probe.setStart(nowNanoseconds() + 2'000'000);
  go.store(true, std::memory_order_release);

  openloop_detail::waitUntil(probe.dueNs(plan.warmUp));
  const double cpuBefore = cpuSeconds(workerClock);
  const std::int64_t wallBefore = nowNanoseconds();
  while (probe.completed() != total) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double cpuAfter = cpuSeconds(workerClock);
  const std::int64_t wallAfter = nowNanoseconds();
  for (std::thread& thread : threads) thread.join();

  const std::vector<std::int64_t> sorted = probe.sortedFrom(plan.warmUp);
  OpenLoopResult result;
  result.p50Us = openloop_detail::percentileUs(sorted, 0.50);
  result.p99Us = openloop_detail::percentileUs(sorted, 0.99);
  result.p999Us = openloop_detail::percentileUs(sorted, 0.999);
  result.maxUs = openloop_detail::percentileUs(sorted, 1.0);
  const double wall = static_cast<double>(wallAfter - wallBefore) * 1e-9;
  result.workerCpuShare = (cpuAfter - cpuBefore) / wall;
  result.workerCpuPerTaskUs = (cpuAfter - cpuBefore) * 1e6 / plan.measured;
  return result;
}

// The result as a benchmark's counters (`counters`: benchmark::State::counters), the CPU per
// task under `perTaskName` ("cpu_us_per_event", "cpu_us_per_task"), as the tables read them.
template <typename Counters>
void recordOpenLoop(Counters& counters, const OpenLoopResult& result, const char* perTaskName) {
  counters["p50_us"] = result.p50Us;
  counters["p99_us"] = result.p99Us;
  counters["p999_us"] = result.p999Us;
  counters["max_us"] = result.maxUs;
  counters["cpu_pct"] = result.workerCpuShare * 100;
  counters[perTaskName] = result.workerCpuPerTaskUs;
}

}  // namespace kiv::bench
