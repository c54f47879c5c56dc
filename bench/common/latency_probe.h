// Post-to-run delays of numbered probes: the posting thread marks when it posts probe i, the
// worker marks when probe i runs, and once all ran the median and 99th percentile go into the
// benchmark's counters "p50_us" and "p99_us". Shared by the benchmark programs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kiv::bench {

// In a polling loop: tells the processor so, and leaves the polled line to its writer a while.
inline void pollPause() {
#if defined(__i386__) || defined(__x86_64__)
  for (int round = 0; round < 8; ++round) _mm_pause();
#endif
}

inline std::int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Probes are kept in a ring big enough for a run's steady state; the oldest are overwritten.
class LatencyProbe {
 public:
  static constexpr std::uint32_t kCapacity = 1u << 18;

  LatencyProbe() : posted_(kCapacity), latency_(kCapacity) {}

  // Posting thread: probe `index` is posted now.
  void markPost(std::uint32_t index) { posted_[index % kCapacity] = nowNanoseconds(); }
  // Worker: probe `index` runs now. Probes run in posting order.
  void markRun(std::uint32_t index) {
    latency_[index % kCapacity] = nowNanoseconds() - posted_[index % kCapacity];
    completed_.store(index + 1, std::memory_order_release);
  }
  // Probes run so far. Any thread.
  std::uint32_t completed() const { return completed_.load(std::memory_order_acquire); }

  // Sets the counters from the last `count` probes, once all of them ran.
  void report(benchmark::State& state, std::uint32_t count) const {
    std::vector<std::int64_t> samples(latency_.begin(),
                                      latency_.begin() + std::min(count, kCapacity));
    if (samples.empty()) return;
    const auto at = [&](double fraction) {
      const auto nth = samples.begin() + static_cast<std::ptrdiff_t>(
                                             fraction * static_cast<double>(samples.size() - 1));
      std::nth_element(samples.begin(), nth, samples.end());
      return static_cast<double>(*nth) / 1000.0;
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  std::vector<std::int64_t> posted_;
  std::vector<std::int64_t> latency_;
  alignas(64) std::atomic<std::uint32_t> completed_{0};
};

}  // namespace kiv::bench
