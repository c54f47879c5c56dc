#include "stress_observer.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace kiv::host {

void CheckedObserver::onMaintenanceFlag(bool value) {
  // Only the module's worker calls here, one call at a time; under the lock, so that
  // detach() waits for a call that is running.
  kiv::sync::MutexLock lock(mutex_);
  if (detached_) return;
  // Once confirmed, it stays so.
  if (!prepareConfirmed_) prepareConfirmed_ = host_.prepareConfirmed();
  const double atMs = host_.output().now();
  const std::size_t change =
      checker_.heard(index_, value, prepareConfirmed_, std::this_thread::get_id(), atMs);
  edges_.add({atMs, value, prepareConfirmed_, std::this_thread::get_id()});
  // Which change each call belongs to, in 4 bytes: the window's notifications by their
  // cause, also those of calls it keeps no more of.
  changeOf_.push_back(static_cast<std::uint32_t>(change));
  // For the profile, each call in 4 bytes and a bit: its microsecond and its value.
  const double microseconds = std::round(atMs * 1000.0);
  if (microseconds >= 0 && microseconds <= static_cast<double>(UINT32_MAX) && !callsCut_) {
    callsUs_.push_back(static_cast<std::uint32_t>(microseconds));
    values_.push_back(value);
  } else {
    callsCut_ = true;
  }
}

void CheckedObserver::keptCalls(std::optional<std::pair<std::size_t, std::size_t>> changes,
                                std::vector<std::pair<std::size_t, FlagCall>>& kept,
                                std::vector<std::uint32_t>& changeOf) const {
  kiv::sync::MutexLock lock(mutex_);
  kept = edges_.kept();
  changeOf = changeOf_;
  if (!changes || callsCut_) return;
  const auto from = std::lower_bound(changeOf_.begin(), changeOf_.end(), changes->first);
  const auto to = std::upper_bound(changeOf_.begin(), changeOf_.end(), changes->second);
  std::thread::id worker;
  if (!kept.empty()) worker = kept.front().second.thread;
  for (auto at = from; at != to; ++at) {
    const std::size_t position = static_cast<std::size_t>(at - changeOf_.begin());
    if (position >= callsUs_.size()) break;
    kept.emplace_back(position, FlagCall{static_cast<double>(callsUs_[position]) / 1000.0,
                                         values_[position], true, worker});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  kept.erase(std::unique(kept.begin(), kept.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }),
             kept.end());
}

std::vector<FlagCall> CheckedObserver::calls(std::optional<std::size_t> passAt) const {
  kiv::sync::MutexLock lock(mutex_);
  std::vector<FlagCall> calls;
  if (callsCut_) return calls;
  calls.reserve(callsUs_.size());
  for (std::size_t k = 0; k < callsUs_.size(); ++k) {
    calls.push_back(
        {static_cast<double>(callsUs_[k]) / 1000.0, values_[k], !passAt || k > *passAt, {}});
  }
  return calls;
}

}  // namespace kiv::host
