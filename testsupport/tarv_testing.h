// Helpers shared by the test programs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "dus_control.h"
#include "test_limits.h"

namespace kiv::testing {

// Collects the diagnostics library's records while alive and keeps them off standard error.
// Restores plain output and the trace level on destruction.
class RecordCapture {
 public:
  explicit RecordCapture(int traceLevel = 0) : previousLevel_(kiv::dml::traceLevel()) {
    kiv::dml::setTraceLevel(traceLevel);
    kiv::dml::setStandardErrorOutput(false);
    kiv::dml::setRecordSink([this](const kiv::dml::Record& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    });
  }
  ~RecordCapture() {
    kiv::dml::setRecordSink(nullptr);
    kiv::dml::setStandardErrorOutput(true);
    kiv::dml::setTraceLevel(previousLevel_);
  }
  RecordCapture(const RecordCapture&) = delete;
  RecordCapture& operator=(const RecordCapture&) = delete;

  std::vector<kiv::dml::Record> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  int previousLevel_;
  mutable std::mutex mutex_;
  std::vector<kiv::dml::Record> records_;
};

// A one-shot signal between threads.
class Latch {
 public:
  // Notifies under the lock: a waiter may destroy the latch as soon as it sees it open.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = kHangDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return open_; });
  }
  bool isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace kiv::testing
