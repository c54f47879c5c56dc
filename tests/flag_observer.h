// A maintenance-flag observer for tests that watch the module from outside its worker: it keeps
// what it heard, and on which thread, and lets the test wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tarv_testing.h"
#include "tarvimaintenance.h"

namespace kiv::testing {

class FlagObserver : public kiv::iface::tarvimaintenance::IMaintenanceObserver {
 public:
  void onMaintenanceFlag(bool value) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      values_.push_back(value);
      threads_.push_back(std::this_thread::get_id());
    }
    heard_.notify_all();
  }

  std::vector<bool> values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  // Waits until at least `count` values were heard.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = kHangDeadline) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return heard_.wait_for(lock, timeout, [&] { return values_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable heard_;
  std::vector<bool> values_;
  std::vector<std::thread::id> threads_;
};

}  // namespace kiv::testing
