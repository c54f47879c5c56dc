// The host's maintenance-flag observers, the log of the events it sent, and the delay from an
// event to the observers that heard its change.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "annotated_mutex.h"
#include "output.h"
#include "tarvimaintenance.h"

namespace kiv::host {

// One call of onMaintenanceFlag as the observer saw it.
struct FlagCall {
  double atMs = 0;  // on the host's clock (Output::now)
  bool value = false;
  bool prepareConfirmed = false;  // the module had confirmed its prepare step by then
  std::thread::id thread;
};

// What one observer heard, and when the host asked for its subscription.
struct ObserverLog {
  std::string name;
  std::vector<FlagCall> heard;
  double subscribedAtMs = 0;
};

// The prepare step's pass among `heard`: the last call made before the module confirmed the
// prepare step. The module tells every listed observer the flag in that step's task and
// confirms at its end, and its worker runs one task at a time, so that call is the pass
// itself, also when events were handled before it. Empty for an observer that subscribed
// after the prepare step, or one the step skipped while nothing came before it.
std::optional<std::size_t> preparePassIndex(const std::vector<FlagCall>& heard);

// Keeps every value it hears. Called by the module on its worker thread; the other operations
// any thread.
class HostObserver : public kiv::iface::tarvimaintenance::IMaintenanceObserver {
 public:
  struct Hooks {
    std::function<double()> now;             // the host's clock
    std::function<bool()> prepareConfirmed;  // whether the module confirmed prepareModule
    std::function<void(const HostObserver&, const FlagCall&)> heard;  // optional: live output
  };

  HostObserver(std::string name, Hooks hooks);

  void onMaintenanceFlag(bool value) override;
  // From now on a call touches nothing but this object, whose hooks may use what is gone (a
  // run given up on, whose module's worker still calls); waits for a call that is running.
  void detach();

  const std::string& name() const { return name_; }
  std::vector<FlagCall> heard() const;
  std::size_t count() const;
  // When the host called subscribe for this observer.
  void setSubscribedAt(double atMs);
  ObserverLog log() const;

 private:
  const std::string name_;
  const Hooks hooks_;
  mutable kiv::sync::Mutex mutex_;
  std::vector<FlagCall> heard_ GUARDED_BY(mutex_);
  double subscribedAtMs_ GUARDED_BY(mutex_) = 0;
  // Worker thread only. Once confirmed, it stays so: no more asking.
  bool prepareConfirmedSeen_ = false;
  kiv::sync::Mutex callMutex_;  // held through each call
  bool detached_ GUARDED_BY(callMutex_) = false;
};

// The times at which the host handed flag-setting events to the engine simulator. Any thread.
class SendLog {
 public:
  // Events sent in time order by one thread.
  void add(double atMs, bool setsValue);
  // Several threads' sends at once (each in its own time order).
  void addAll(const std::vector<std::pair<double, bool>>& sends);

  // The most recent send of an event setting `value` at or before `atMs`.
  std::optional<double> latestBefore(bool value, double atMs) const;
  // The first send of an event setting `value` after `afterMs` and at or before `atMs`.
  std::optional<double> earliestAfter(bool value, double afterMs, double atMs) const;

 private:
  mutable kiv::sync::Mutex mutex_;
  std::vector<double> sends_[2] GUARDED_BY(mutex_);  // by the value set, each sorted
};

// The delay of every call in `logs` that reacted to an event (the prepare step's pass is no
// such reaction), from the send of the event taken as its cause to the call. The worker
// handles events in the order they arrive, so the cause of a change is the first event
// setting the heard value that was sent after the cause of the observer's previous change
// (after its subscription, for its first change). Where no such send exists, for instance
// when the observer was listed after events sent before its subscription, the latest send of
// the value before the call stands in. With one event at a time both are the event itself.
DelaySummary eventToObserverDelays(const SendLog& sends, const std::vector<ObserverLog>& logs);

// For each call of `log` in turn, when the event taken as its cause was sent (so its delay is
// the call's time less that); empty for the prepare step's pass and for a call with no event
// taken as its cause.
std::vector<std::optional<double>> callCauses(const SendLog& sends, const ObserverLog& log);

// The median and the worst of `delays` (which it sorts).
DelaySummary summarizeDelays(std::vector<double>& delays);

ObserverSummary summarize(const std::string& name, const std::vector<FlagCall>& heard);

}  // namespace kiv::host
