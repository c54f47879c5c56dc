// Helpers shared by the test programs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "dus_control.h"

namespace kiv::testing {

// Size multiplier for stress rounds and generated corpora: TARV_TEST_SCALE (default 1, the
// size CI runs; larger locally for longer runs).
inline int testScale() {
  const char* setting = std::getenv("TARV_TEST_SCALE");
  const int scale = setting == nullptr ? 1 : std::atoi(setting);
  return scale < 1 ? 1 : scale;
}

// Generous deadline for waits that only guard against hangs (slow sanitizer and emulator runs).
inline constexpr std::chrono::seconds kHangDeadline{60};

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
