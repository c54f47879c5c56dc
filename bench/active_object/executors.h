// The four task runners the active-object benchmarks compare, behind one shape:
//   post(callable)   any thread; the callable runs later on the runner's one worker thread.
//   kName            the column heading in the tables.
// Each starts its worker on construction; its destructor expects every posted task to have run.
// All but the bulk queue run tasks in posting order across producers; the bulk queue keeps the
// order of each producer's own tasks only.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <concurrentqueue/blockingconcurrentqueue.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "active_object.h"
#include "annotated_mutex.h"

namespace kiv::bench {

// Ours: the active object, posted to as the module does (a std::function the call copies).
class ActiveObjectRunner {
 public:
  static constexpr const char* kName = "ours";

  ActiveObjectRunner()
      : activeObject_(kiv::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject(
            "TARV_MAINTENANCE")) {}

  template <typename Callable>
  void post(Callable&& callable) {
    activeObject_->post(std::function<void()>(std::forward<Callable>(callable)));
  }

 private:
  std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject_;
};

// Boost.Asio's io_context, run by one thread, posted to directly with the callable.
class AsioRunner {
 public:
  static constexpr const char* kName = "asio";

  AsioRunner()
      : work_(boost::asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~AsioRunner() {
    work_.reset();
    thread_.join();
  }
  AsioRunner(const AsioRunner&) = delete;
  AsioRunner& operator=(const AsioRunner&) = delete;

  template <typename Callable>
  void post(Callable&& callable) {
    boost::asio::post(context_, std::forward<Callable>(callable));
  }

 private:
  boost::asio::io_context context_{1};  // one thread runs it
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The floor: a deque of std::function under one mutex, one notification per post.
class MutexQueueRunner {
 public:
  static constexpr const char* kName = "floor";

  MutexQueueRunner() : thread_([this] { run(); }) {}
  ~MutexQueueRunner() {
    {
      kiv::sync::MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  MutexQueueRunner(const MutexQueueRunner&) = delete;
  MutexQueueRunner& operator=(const MutexQueueRunner&) = delete;

  template <typename Callable>
  void post(Callable&& callable) {
    std::function<void()> task(std::forward<Callable>(callable));
    {
      kiv::sync::MutexLock lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    kiv::sync::UniqueLock lock(mutex_);
    for (;;) {
      wake_.wait(lock.native(), [this]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  kiv::sync::Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// The strongest ordinary peer: a lock-free multi-producer queue whose consumer sleeps on a
// semaphore when it is empty, drained in bulk by the worker. Posts go through the queue's
// implicit per-thread producers, as a plain enqueue does.
class BulkQueueRunner {
 public:
  static constexpr const char* kName = "mc-bulk";

  BulkQueueRunner() : thread_([this] { run(); }) {}
  ~BulkQueueRunner() {
    stopping_.store(true, std::memory_order_relaxed);
    queue_.enqueue(std::function<void()>());  // wakes the worker
    thread_.join();
  }
  BulkQueueRunner(const BulkQueueRunner&) = delete;
  BulkQueueRunner& operator=(const BulkQueueRunner&) = delete;

  template <typename Callable>
  void post(Callable&& callable) {
    queue_.enqueue(std::function<void()>(std::forward<Callable>(callable)));
  }

 private:
  static constexpr std::size_t kBulk = 64;

  void run() {
    std::function<void()> batch[kBulk];
    for (;;) {
      const std::size_t count = queue_.wait_dequeue_bulk(batch, kBulk);
      for (std::size_t index = 0; index < count; ++index) {
        if (batch[index]) batch[index]();
        batch[index] = nullptr;
      }
      if (stopping_.load(std::memory_order_relaxed) && queue_.size_approx() == 0) return;
    }
  }

  moodycamel::BlockingConcurrentQueue<std::function<void()>> queue_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kiv::bench
