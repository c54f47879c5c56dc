// The observer a stress run subscribes, one for each of its observers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "annotated_mutex.h"
#include "module_host.h"
#include "stress_checks.h"
#include "stress_profile.h"
#include "stress_window.h"

namespace kiv::host {

// An observer of a stress run: hands each call to the checker, keeps its first and last calls
// for the timeline's window and every call for the run's profile and the window's stretch
// around the worst delay.
class CheckedObserver : public kiv::iface::tarvimaintenance::IMaintenanceObserver {
 public:
  // Room for `calls` calls, so that the worker does not wait on a growing list.
  CheckedObserver(StressChecker& checker, std::size_t index, ModuleHost& host, std::size_t calls)
      : checker_(checker), index_(index), host_(host) {
    callsUs_.reserve(calls);
    values_.reserve(calls);
    changeOf_.reserve(calls);
  }

  void onMaintenanceFlag(bool value) override;

  // From now on a call touches nothing of the run: a run given up on leaves the module's
  // worker calling while the checker and the host it reports to go.
  void detach() {
    kiv::sync::MutexLock lock(mutex_);
    detached_ = true;
  }

  // The calls kept so far (also while the worker still calls, in a run given up on), by
  // position, with those of the changes `first` to `last` (the stretch around the worst delay,
  // to the microsecond) among them, and the change of every call made so far.
  void keptCalls(std::optional<std::pair<std::size_t, std::size_t>> changes,
                 std::vector<std::pair<std::size_t, FlagCall>>& kept,
                 std::vector<std::uint32_t>& changeOf) const;
  // Every call, with the prepare step's pass at `passAt` (the summary's); empty when the run
  // went on past what 32 bits of microseconds hold.
  std::vector<FlagCall> calls(std::optional<std::size_t> passAt) const;

 private:
  StressChecker& checker_;
  const std::size_t index_;
  ModuleHost& host_;
  bool prepareConfirmed_ = false;  // the worker's alone
  mutable kiv::sync::Mutex mutex_;
  EdgeCalls edges_ GUARDED_BY(mutex_);
  std::vector<std::uint32_t> changeOf_ GUARDED_BY(mutex_);
  std::vector<std::uint32_t> callsUs_ GUARDED_BY(mutex_);
  std::vector<bool> values_ GUARDED_BY(mutex_);
  bool callsCut_ GUARDED_BY(mutex_) = false;
  bool detached_ GUARDED_BY(mutex_) = false;
};

}  // namespace kiv::host
