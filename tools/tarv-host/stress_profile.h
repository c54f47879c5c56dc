// What a stress run tells of the whole of itself for its timeline, beside the window of its
// first and last events (stress_window.h): per bin of time, the events each engine thread
// sent and the changes the observers heard with the band of their delays; each thread's
// totals; each observer's delay percentiles; the longest stretch in which no observer heard
// anything while events were sent. Written as JSON-only records ("stress_bin",
// "stress_thread", "stress_observer", "stress_stall"), which timeline.h reads back. Pure
// functions but writeStressProfile (the host's main thread).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "observer.h"
#include "output.h"

namespace kiv::host {

// The overview's bins.
inline constexpr std::size_t kStressProfileBins = 100;

struct ProfileThread {
  std::string name;
  std::vector<double> sentMs;  // in time order
  std::optional<double> handledByMs;  // the worker had handled its last event by then
};

struct ProfileObserver {
  std::string name;
  // Every call, first to last: made when needed, one observer at a time, so that a run keeps
  // only a compact form of its observers' calls.
  std::function<std::vector<FlagCall>()> calls;
  double subscribedAtMs = 0;
};

struct ProfileBin {
  double fromMs = 0;
  double toMs = 0;
  std::size_t heard = 0;
  std::vector<double> delays;  // of the changes heard in it, sorted
};

struct StressProfile {
  std::vector<ProfileBin> bins;
  struct Thread {
    std::string name;
    std::size_t events = 0;
    double firstSentMs = 0;
    double lastSentMs = 0;
    std::optional<double> handledByMs;
    std::vector<std::size_t> sentPerBin;
  };
  std::vector<Thread> threads;
  struct Observer {
    std::string name;
    std::size_t heard = 0;
    std::vector<double> delays;  // sorted
  };
  std::vector<Observer> observers;
  struct Stall {
    double fromMs = 0;
    double toMs = 0;
    std::size_t eventsSent = 0;
  };
  std::optional<Stall> stall;
};

// The value at `share` (0 to 1) of the sorted `values` (the nearest rank); 0 for none.
double percentile(const std::vector<double>& sorted, double share);

// The profile of a run from `fromMs` to `toMs`: the sends of each engine thread, the changes
// (one call per change, as the first observer to hear it made it, StressChecker::changes,
// with the first subscription at `firstSubscribedAtMs`), each observer's calls, and `sends`,
// all the run's sends, for the delays' causes.
StressProfile profileStress(double fromMs, double toMs, const std::vector<ProfileThread>& threads,
                            const std::vector<FlagCall>& changes, double firstSubscribedAtMs,
                            const std::vector<ProfileObserver>& observers, const SendLog& sends);

void writeStressProfile(Output& output, const StressProfile& profile);

}  // namespace kiv::host
