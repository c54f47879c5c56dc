// The stress run's threads: a gate that starts them together, a group that joins them on any
// way out, and the thread that writes a line of progress to a terminal once a second.
#pragma once

#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "annotated_mutex.h"
#include "output.h"

namespace kiv::host {

// Lets the engine threads and the subscribers start together.
class StartGate {
 public:
  void open() {
    {
      kiv::sync::MutexLock lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    kiv::sync::UniqueLock lock(mutex_);
    opened_.wait(lock.native(), [this]() REQUIRES(mutex_) { return open_; });
  }

 private:
  kiv::sync::Mutex mutex_;
  std::condition_variable opened_;
  bool open_ GUARDED_BY(mutex_) = false;
};

// Joins every thread it holds when it goes, also on an early return.
class ThreadGroup {
 public:
  ~ThreadGroup() { joinAll(); }
  template <typename Function>
  void start(Function function) {
    threads_.emplace_back(std::move(function));
    ids_.push_back(threads_.back().get_id());
  }
  void joinAll() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  const std::vector<std::thread::id>& ids() const { return ids_; }

 private:
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ids_;
};

// Writes a line of progress to standard error once a second while it lives.
class Progress {
 public:
  Progress(Output& output, std::function<std::string()> line);
  ~Progress() { stop(); }

  // Stops the lines and, when any was shown, writes `last` as the closing one, before
  // whatever the run writes next.
  void finish(const std::string& last) {
    if (stop()) output_.note(last);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  // Ends the thread once; whether it showed a line.
  bool stop();

  Output& output_;
  kiv::sync::Mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ GUARDED_BY(mutex_) = false;
  bool shown_ = false;  // under mutex_ while the thread runs
  std::thread thread_;  // last: starts once the rest is made
};

// Whether standard error is a terminal, where the lines of progress go.
bool standardErrorIsATerminal();

}  // namespace kiv::host
