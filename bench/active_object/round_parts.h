// The parts of the active-object benchmark's rounds that every runner shares: the tasks'
// target, the first post of each producer, a gate that holds the worker and the producer
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "annotated_mutex.h"
#include "latency_probe.h"

namespace kiv::bench {

// Waits for `condition`, sleeping briefly between looks; for waits whose end is timed by
// someone else.
template <typename Condition>
void sleepUntil(Condition condition) {
  while (!condition()) std::this_thread::sleep_for(std::chrono::microseconds(20));
}

// Worker-side target of the counted tasks: the last task of a round notes the time and says so.
struct Sink {
  // Worker only while a round runs; set by the measuring thread between rounds.
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  std::uint64_t target = 0;
  std::int64_t endNs = 0;
  // Polled by the measuring thread; on a line of its own so that polling does not slow the
  // worker's adds.
  alignas(64) std::atomic<bool> done{false};

  void add(std::uint32_t value) {
    total += value;
    if (++count == target) {
      endNs = nowNanoseconds();
      done.store(true, std::memory_order_release);
    }
  }
  // Before a round's first post.
  void expect(std::uint64_t tasks) {
    count = 0;
    target = tasks;
    done.store(false, std::memory_order_relaxed);
  }
  void await() const {
    sleepUntil([this] { return done.load(std::memory_order_acquire); });
  }
};

// When each producer made its first post of the round.
class FirstPosts {
 public:
  explicit FirstPosts(int producers) : slots_(static_cast<std::size_t>(producers)) {}
  void mark(int producer) {
    slots_[static_cast<std::size_t>(producer)].ns.store(nowNanoseconds(),
                                                        std::memory_order_relaxed);
  }
  // Once the round's tasks ran.
  std::int64_t earliest() const {
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    for (const Slot& slot : slots_)
      first = std::min(first, slot.ns.load(std::memory_order_relaxed));
    return first;
  }

 private:
  struct alignas(64) Slot {
    std::atomic<std::int64_t> ns{0};
  };
  std::vector<Slot> slots_;
};

// A task that holds the worker until it is opened.
class Gate {
 public:
  // Posts the gate task and returns once the worker runs it.
  template <typename Runner>
  void hold(Runner& runner) {
    held_.store(false, std::memory_order_relaxed);
    open_.store(false, std::memory_order_relaxed);
    runner.post([this] {
      held_.store(true, std::memory_order_release);
      while (!open_.load(std::memory_order_acquire)) std::this_thread::yield();
    });
    while (!held_.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  void open() { open_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
  alignas(64) std::atomic<bool> open_{false};
};

// Producer threads that each run `work(index)` once per round; they sleep between rounds.
class ProducerCrew {
 public:
  ProducerCrew(int count, std::function<void(int)> work) : work_(std::move(work)) {
    for (int index = 0; index < count; ++index) {
      threads_.emplace_back([this, index] { run(index); });
    }
  }
  ~ProducerCrew() {
    {
      kiv::sync::MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  ProducerCrew(const ProducerCrew&) = delete;
  ProducerCrew& operator=(const ProducerCrew&) = delete;

  // Starts a round; returns at once. Only once the previous round's tasks all ran.
  void startRound() {
    {
      kiv::sync::MutexLock lock(mutex_);
      ++generation_;
    }
    wake_.notify_all();
  }

 private:
  void run(int index) {
    std::uint64_t seen = 0;
    for (;;) {
      {
        kiv::sync::UniqueLock lock(mutex_);
        wake_.wait(lock.native(),
                   [&]() REQUIRES(mutex_) { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
      }
      work_(index);
    }
  }

  std::function<void(int)> work_;
  kiv::sync::Mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace kiv::bench
