/*
 * Shows a progress line about once a second from a thread of its own, until stop() wakes and joins
 * it.
 */
#include "stress_threads.h"

#include <chrono>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kiv::host {

Progress::Progress(Output& output, std::function<std::string()> line)
    : output_(output), thread_([this, line = std::move(line)] {
        kiv::sync::UniqueLock lock(mutex_);
        while (!stopped_.wait_for(lock.native(), std::chrono::seconds(1),
                                  [this]() REQUIRES(mutex_) { return stop_; })) {
          // Released while the line is made and written, so that stop() need not wait to set its
          // flag.
          lock.unlock();
          output_.note(line());
          lock.lock();
          shown_ = true;
        }
      }) {}

bool Progress::stop() {
  {
    kiv::sync::MutexLock lock(mutex_);
    if (stop_) return false;
    stop_ = true;
  }
  stopped_.notify_all();
  thread_.join();
  // Read without the lock, as the joined thread can no longer write it.
  return shown_;
}

bool standardErrorIsATerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

}  // namespace kiv::host
