// What a stress run tells of the whole of itself for its timeline, beside the window of its
// first and last events (stress_window.h): per bin of time, the events each engine thread
// sent and the changes the observers heard with the band of their delays; each thread's
// totals; each observer's delay percentiles; the longest stretch in which no observer heard
// anything while events were sent; the change heard with the worst delay and the event that
// caused it. Written as JSON-only records ("stress_bin", "stress_thread", "stress_observer",
// "stress_stall", "stress_worst"), which timeline.h reads back. Pure
// functions but writeStressProfile (the host's main thread).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "observer.h"
#include "output.h"

namespace kiv::host {

// The overview's bins.
inline constexpr std::size_t kStressProfileBins = 100;

struct ProfileThread {
  ProfileThread(std::string name_, std::vector<double> sentMs_, std::optional<double> handledByMs_,
                std::size_t firstIndex_ = 0, std::size_t indexStep_ = 1,
                std::function<bool(std::size_t)> sets_ = {})
      : name(std::move(name_)),
        sentMs(std::move(sentMs_)),
        handledByMs(handledByMs_),
        firstIndex(firstIndex_),
        indexStep(indexStep_),
        sets(std::move(sets_)) {}

  std::string name;
  std::vector<double> sentMs;         // in time order
  std::optional<double> handledByMs;  // the worker had handled its last event by then
  // Send k is event firstIndex + k * indexStep of the run, which sets the flag to sets(index)
  // (empty: either value).
  std::size_t firstIndex = 0;
  std::size_t indexStep = 1;
  std::function<bool(std::size_t index)> sets;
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
  // The change with the worst delay to the first observer to hear it (the first such), and
  // the send taken as its cause.
  struct Worst {
    double sentMs = 0;
    double heardMs = 0;
    std::size_t change = 0;    // in the changes profiled
    std::size_t thread = 0;    // in threads
    std::size_t position = 0;  // among that thread's sends
    std::size_t index = 0;     // the event's in the run
  };
  std::optional<Worst> worst;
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
