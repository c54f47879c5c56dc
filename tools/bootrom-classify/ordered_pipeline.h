// Tasks worked on by several threads and taken in the order they were given: one producer
// fills the tasks (on its own thread), worker threads run `work` on them, and one consuming
// thread runs `consume` on each in turn, in the order of submission. The tasks live in a ring
// of slots reused as they are consumed, so at most that many are in flight and their memory
// is bounded; the producer waits for a free slot.
//
//   OrderedPipeline<Task> pipeline(workers, slots, work, consume, idle);
//   while (Task* task = pipeline.slot(interrupted)) { fill *task; pipeline.submit(needsWork); }
//   pipeline.finish();
//
// A task may be worked on in parts: `work` giving false hands what it made so far to `consume`
// (once every task before it is consumed) and the task goes back to the workers, ahead of the
// others, to go on where it stopped. So what a task makes waits for the consumer in bounded
// parts: a consumer that falls behind holds up the workers instead of letting it pile up.
//
// Thread rules: slot, submit, finish and stop are the producer's (stop may also come from the
// consuming thread, by `consume` giving false). `work` runs on the workers, each task on one
// of them at a time; `consume` and `idle` on the consuming thread; none of them may throw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "annotated_mutex.h"

namespace kiv::classify {

template <typename Task>
class OrderedPipeline {
 public:
  // True when the task is done; false when it stopped part of the way, to go on after its
  // part is consumed.
  using Work = std::function<bool(Task&)>;
  // False stops the pipeline: nothing after this task is consumed.
  using Consume = std::function<bool(Task&)>;
  // Called on the consuming thread while the next task is not ready yet, at once and then
  // every few milliseconds.
  using Idle = std::function<void()>;
  using Interrupted = std::function<bool()>;

  // Starts up to `workers` threads for `work` and one for `consume`. Fewer workers start when
  // the system gives no more threads (workers() tells how many); throws std::system_error
  // when no worker or no consuming thread could be started.
  OrderedPipeline(int workers, std::size_t slots, Work work, Consume consume, Idle idle)
      : work_(std::move(work)),
        consume_(std::move(consume)),
        idle_(std::move(idle)),
        slots_(slots < 1 ? 1 : slots),
        states_(slots_.size(), State::Free),
        partial_(slots_.size(), false) {
    try {
      for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { runWorker(); });
    } catch (const std::system_error&) {
      if (workers_.empty()) throw;
    }
    try {
      consumer_ = std::thread([this] { runConsumer(); });
    } catch (const std::system_error&) {
      stopAndJoin();
      throw;
    }
  }

  ~OrderedPipeline() { stopAndJoin(); }

  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;

  int workers() const { return static_cast<int>(workers_.size()); }

  // The slot of the next task, once it is free; the same slot until submit(). Null when the
  // pipeline stopped, or when `interrupted` (asked every few milliseconds while waiting) says
  // so.
  Task* slot(const Interrupted& interrupted) {
    kiv::sync::UniqueLock lock(mutex_);
    const std::size_t index = submitted_ % slots_.size();
    for (;;) {
      if (stopped_) return nullptr;
      if (states_[index] == State::Free) return &slots_[index];
      if (interrupted && interrupted()) return nullptr;
      slotFreed_.wait_for(lock.native(), kPoll);
    }
  }

  // Submits the task of the slot slot() gave: for the workers when `needsWork`, otherwise
  // straight for consuming.
  void submit(bool needsWork) {
    {
      kiv::sync::MutexLock lock(mutex_);
      const std::size_t index = submitted_ % slots_.size();
      ++submitted_;
      if (needsWork) {
        states_[index] = State::Queued;
        queue_.push_back(index);
      } else {
        states_[index] = State::Done;
      }
    }
    if (needsWork) {
      workQueued_.notify_one();
    } else {
      taskDone_.notify_one();
    }
  }

  // No more tasks: waits until every task submitted is consumed (or the pipeline stopped) and
  // the threads are gone.
  void finish() {
    {
      kiv::sync::MutexLock lock(mutex_);
      finishing_ = true;
    }
    workQueued_.notify_all();
    taskDone_.notify_all();
    join();
  }

  // Drops the tasks not yet consumed; what the workers are doing they finish, and nothing more
  // is consumed after the task being consumed now. Returns once the threads are gone.
  void stopAndJoin() {
    stop();
    join();
  }

  bool stopped() const {
    kiv::sync::MutexLock lock(mutex_);
    return stopped_;
  }

 private:
  enum class State : std::uint8_t { Free, Queued, Working, Done };

  static constexpr std::chrono::milliseconds kPoll{20};

  void stop() {
    {
      kiv::sync::MutexLock lock(mutex_);
      stopped_ = true;
      queue_.clear();
    }
    workQueued_.notify_all();
    taskDone_.notify_all();
    slotFreed_.notify_all();
  }

  void join() {
    for (std::thread& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    if (consumer_.joinable()) consumer_.join();
  }

  void runWorker() {
    kiv::sync::UniqueLock lock(mutex_);
    for (;;) {
      // Finishing, a worker stays until every task is consumed: a task worked on in parts
      // comes back.
      workQueued_.wait(lock.native(), [this]() REQUIRES(mutex_) {
        return stopped_ || !queue_.empty() || (finishing_ && consumed_ == submitted_);
      });
      if (stopped_ || queue_.empty()) return;  // finishing with nothing left
      const std::size_t index = queue_.front();
      queue_.pop_front();
      states_[index] = State::Working;
      lock.unlock();
      const bool whole = work_(slots_[index]);
      lock.lock();
      states_[index] = State::Done;
      partial_[index] = !whole;
      if (index == consumed_ % slots_.size()) taskDone_.notify_one();
    }
  }

  void runConsumer() {
    kiv::sync::UniqueLock lock(mutex_);
    for (;;) {
      const std::size_t index = consumed_ % slots_.size();
      if (stopped_) return;
      if (consumed_ == submitted_ && finishing_) {
        lock.unlock();
        workQueued_.notify_all();  // the workers may go
        return;
      }
      if (consumed_ == submitted_ || states_[index] != State::Done) {
        lock.unlock();
        idle_();
        lock.lock();
        taskDone_.wait_for(lock.native(), kPoll, [&]() REQUIRES(mutex_) {
          return stopped_ || (consumed_ < submitted_ && states_[index] == State::Done) ||
                 (consumed_ == submitted_ && finishing_);
        });
        continue;
      }
      lock.unlock();
      const bool goOn = consume_(slots_[index]);
      lock.lock();
      if (goOn && partial_[index] && !stopped_) {
        // The rest of the task, before any other: the consumer waits for it.
        partial_[index] = false;
        states_[index] = State::Queued;
        queue_.push_front(index);
        lock.unlock();
        workQueued_.notify_one();
        lock.lock();
        continue;
      }
      partial_[index] = false;
      states_[index] = State::Free;
      ++consumed_;
      slotFreed_.notify_one();
      if (!goOn) {
        stopped_ = true;
        queue_.clear();
        lock.unlock();
        workQueued_.notify_all();
        slotFreed_.notify_all();
        return;
      }
    }
  }

  const Work work_;
  const Consume consume_;
  const Idle idle_;
  std::vector<Task> slots_;

  mutable kiv::sync::Mutex mutex_;
  std::condition_variable workQueued_;
  std::condition_variable taskDone_;
  std::condition_variable slotFreed_;
  std::vector<State> states_ GUARDED_BY(mutex_);      // by slot
  std::vector<bool> partial_ GUARDED_BY(mutex_);      // by slot: the work stopped part of the way
  std::deque<std::size_t> queue_ GUARDED_BY(mutex_);  // slots waiting for a worker, oldest first
  std::uint64_t submitted_ GUARDED_BY(mutex_) = 0;
  std::uint64_t consumed_ GUARDED_BY(mutex_) = 0;
  bool finishing_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;

  std::vector<std::thread> workers_;
  std::thread consumer_;
};

}  // namespace kiv::classify
