/*
 * Records what each observer hears and when the host sent each event, and joins the two into
 * delays. onMaintenanceFlag stamps a call with time, value and thread and appends it under mutex_;
 * the accessors copy under the same lock, so readers work on snapshots. SendLog keeps send times
 * in two sorted lists, one per value set, which its binary searches rely on. eventToObserverDelays
 * runs each log through callCauses, which asks SendLog for the send behind each call, and hands
 * the differences to summarizeDelays.
 */
#include "observer.h"

#include <algorithm>

#include "annotated_mutex.h"

namespace kiv::host {

// The index trails the scan, which ends at the first call marked confirmed. With marks no, no, yes
// the result is 1; when the first call is already confirmed, or none was heard, it stays empty.
std::optional<std::size_t> preparePassIndex(const std::vector<FlagCall>& heard) {
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < heard.size() && !heard[i].prepareConfirmed; ++i) index = i;
  return index;
}

HostObserver::HostObserver(std::string name, Hooks hooks)
    : name_(std::move(name)), hooks_(std::move(hooks)) {}

void HostObserver::detach() {
  kiv::sync::MutexLock lock(callMutex_);
  detached_ = true;
}

void HostObserver::onMaintenanceFlag(bool value) {
  kiv::sync::MutexLock call(callMutex_);
  if (detached_) return;
  FlagCall heard;
  heard.atMs = hooks_.now();
  heard.value = value;
  heard.thread = std::this_thread::get_id();
  // Only the module's worker calls here, one call at a time.
  if (!prepareConfirmedSeen_) prepareConfirmedSeen_ = hooks_.prepareConfirmed();
  heard.prepareConfirmed = prepareConfirmedSeen_;
  {
    // mutex_ is dropped before the heard hook runs, so the hook can read this observer through
    // heard() or log(). callMutex_ stays held, which makes detach() wait for the hook too.
    kiv::sync::MutexLock lock(mutex_);
    heard_.push_back(heard);
  }
  if (hooks_.heard) hooks_.heard(*this, heard);
}

std::vector<FlagCall> HostObserver::heard() const {
  kiv::sync::MutexLock lock(mutex_);
  return heard_;
}

void HostObserver::setSubscribedAt(double atMs) {
  kiv::sync::MutexLock lock(mutex_);
  subscribedAtMs_ = atMs;
}

ObserverLog HostObserver::log() const {
  kiv::sync::MutexLock lock(mutex_);
  return {name_, heard_, subscribedAtMs_};
}

std::size_t HostObserver::count() const {
  kiv::sync::MutexLock lock(mutex_);
  return heard_.size();
}

void SendLog::add(double atMs, bool setsValue) {
  kiv::sync::MutexLock lock(mutex_);
  std::vector<double>& sends = sends_[setsValue ? 1 : 0];
  sends.push_back(atMs);
  // Sends of one thread come in time order; keep the log sorted should they not.
  if (sends.size() > 1 && sends[sends.size() - 2] > atMs) std::sort(sends.begin(), sends.end());
}

void SendLog::addAll(const std::vector<std::pair<double, bool>>& sends) {
  kiv::sync::MutexLock lock(mutex_);
  // The old sizes are taken before appending and the iterators built from them afterwards, because
  // push_back may move the storage. They split each list into its old sorted part and the new
  // tail, as inplace_merge needs.
  const std::size_t before[2] = {sends_[0].size(), sends_[1].size()};
  for (const auto& send : sends) sends_[send.second ? 1 : 0].push_back(send.first);
  // One thread's sends come in time order: merging them in keeps this linear.
  for (int value = 0; value < 2; ++value) {
    std::vector<double>& times = sends_[value];
    const auto added = times.begin() + static_cast<std::ptrdiff_t>(before[value]);
    if (!std::is_sorted(added, times.end())) std::sort(added, times.end());
    std::inplace_merge(times.begin(), added, times.end());
  }
}

std::optional<double> SendLog::latestBefore(bool value, double atMs) const {
  kiv::sync::MutexLock lock(mutex_);
  const std::vector<double>& sends = sends_[value ? 1 : 0];
  // With sends at 10, 20 and 30 and atMs 20, upper_bound points at 30 and the element before it,
  // 20, is returned: a send at the very moment asked about counts.
  const auto after = std::upper_bound(sends.begin(), sends.end(), atMs);
  if (after == sends.begin()) return std::nullopt;
  return *(after - 1);
}

std::optional<double> SendLog::earliestAfter(bool value, double afterMs, double atMs) const {
  kiv::sync::MutexLock lock(mutex_);
  const std::vector<double>& sends = sends_[value ? 1 : 0];
  const auto first = std::upper_bound(sends.begin(), sends.end(), afterMs);
  if (first == sends.end() || *first > atMs) return std::nullopt;
  return *first;
}

DelaySummary summarizeDelays(std::vector<double>& delays) {
  DelaySummary summary;
  summary.samples = delays.size();
  if (delays.empty()) return summary;
  std::sort(delays.begin(), delays.end());
  const std::size_t middle = delays.size() / 2;
  summary.medianMs =
      delays.size() % 2 == 1 ? delays[middle] : (delays[middle - 1] + delays[middle]) / 2;
  summary.worstMs = delays.back();
  return summary;
}

std::vector<std::optional<double>> callCauses(const SendLog& sends, const ObserverLog& log) {
  std::vector<std::optional<double>> causes(log.heard.size());
  const std::optional<std::size_t> preparePass = preparePassIndex(log.heard);
  double cause = log.subscribedAtMs;
  for (std::size_t i = 0; i < log.heard.size(); ++i) {
    if (preparePass == i) continue;
    const FlagCall& heard = log.heard[i];
    std::optional<double> sent = sends.earliestAfter(heard.value, cause, heard.atMs);
    if (!sent) sent = sends.latestBefore(heard.value, heard.atMs);
    if (!sent) continue;
    causes[i] = *sent;
    // The next search starts past this send. Subscribed at 5, with on sent at 10 and 30 and off at
    // 20, the calls on, off, on at 35, 36 and 37 get 10, 20 and 30.
    cause = *sent;
  }
  return causes;
}

DelaySummary eventToObserverDelays(const SendLog& sends, const std::vector<ObserverLog>& logs) {
  std::vector<double> delays;
  for (const ObserverLog& log : logs) {
    const std::vector<std::optional<double>> causes = callCauses(sends, log);
    for (std::size_t i = 0; i < causes.size(); ++i) {
      if (causes[i]) delays.push_back(log.heard[i].atMs - *causes[i]);
    }
  }
  return summarizeDelays(delays);
}

ObserverSummary summarize(const std::string& name, const std::vector<FlagCall>& heard) {
  ObserverSummary summary;
  summary.name = name;
  for (const FlagCall& entry : heard) summary.values.push_back(entry.value);
  summary.prepareAt = preparePassIndex(heard);
  summary.count = heard.size();
  if (!heard.empty()) summary.last = heard.back().value;
  return summary;
}

}  // namespace kiv::host
