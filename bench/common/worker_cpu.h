// The CPU time of a runner's worker thread: its clock, read by a task on the worker, and the
// seconds used so far on a clock. Shared by the benchmark programs (Linux).
#pragma once

#include <atomic>
#include <ctime>
#include <limits>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace kiv::bench {

// The CPU-time clock of `runner`'s worker thread, read by a task on the worker. Any thread
// may read the clock with clock_gettime.
template <typename Runner>
clockid_t workerCpuClock(Runner& runner) {
  struct Answer {
    clockid_t clock{};
    int error = 0;
    std::atomic<bool> given{false};
  } answer;
  runner.post([target = &answer] {
    target->error = pthread_getcpuclockid(pthread_self(), &target->clock);
    target->given.store(true, std::memory_order_release);
  });
  while (!answer.given.load(std::memory_order_acquire)) std::this_thread::yield();
  if (answer.error != 0) {
    throw std::system_error(answer.error, std::generic_category(), "pthread_getcpuclockid");
  }
  return answer.clock;
}

// CPU time used so far on `clock`, in seconds; NaN when the clock cannot be read.
inline double cpuSeconds(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace kiv::bench
