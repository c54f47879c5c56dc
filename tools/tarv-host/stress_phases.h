// The stress run's phases that only compute: how the events are spread over the engine
// threads, the span sent, the profile's threads, the stretch around the worst delay and the
// timeline's candidates. Pure functions; EdgeMarks is read while markers still set it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "observer.h"
#include "options.h"
#include "stress_profile.h"
#include "stress_window.h"

namespace kiv::host {

// Each engine thread's sends: when, and the flag value the event sets.
using ThreadSends = std::vector<std::vector<std::pair<double, bool>>>;

// How many events engine thread t sends: events t, t + K, ... below N.
std::size_t sendsOf(const StressOptions& stress, std::size_t t);

// When the worker had handled each of an engine thread's first and last events: set by a
// marker task on the worker, read on the host's thread, also while markers still run.
class EdgeMarks {
 public:
  explicit EdgeMarks(std::size_t count) : marks_(new std::atomic<double>[count]), count_(count) {
    for (std::size_t k = 0; k < count_; ++k) marks_[k].store(kNone, std::memory_order_relaxed);
  }
  std::atomic<double>* slot(std::size_t k) { return &marks_[k]; }
  std::optional<double> at(std::size_t k) const {
    const double mark = marks_[k].load(std::memory_order_acquire);
    if (mark == kNone) return std::nullopt;
    return mark;
  }

 private:
  static constexpr double kNone = -1;
  std::unique_ptr<std::atomic<double>[]> marks_;
  std::size_t count_;
};

// The observers' names, "observer-1" on.
std::vector<std::string> observerNames(std::size_t count);

// The span measured: from the first event sent to the last one sent.
struct SentSpan {
  double first = 0;
  double last = 0;
  bool any = false;
};

SentSpan sentSpan(const ThreadSends& sendsByThread);

// The profile's engine threads: each one's send times.
std::vector<ProfileThread> profileThreads(const ThreadSends& sendsByThread,
                                          const std::vector<double>& handledAt);

// The events around the worst delay, from rank `rank` on in the order sent, and the changes
// they caused.
struct Stretch {
  std::vector<WindowEvent> events;
  std::size_t rank = 0;
  std::optional<std::pair<std::size_t, std::size_t>> changes;
};

// The events sent around the profile's worst delay, with the last event (`last`, handled at
// `lastEventHandled`) among them where it is one.
Stretch stretchEvents(const StressOptions& stress, const StressProfile::Worst& worst,
                      const std::vector<ProfileThread>& profiled, const WindowEvent& last,
                      double lastEventHandled,
                      const std::vector<std::unique_ptr<EdgeMarks>>& edgeHandledAt);

// The changes the stretch's events caused: their causes come in the order sent.
std::optional<std::pair<std::size_t, std::size_t>> stretchChanges(const Stretch& around,
                                                                  const SendLog& sends,
                                                                  const ObserverLog& firstHeard);

// The timeline's candidates, once the engine threads are done: each thread's first and
// last events, all of them marked.
std::vector<WindowEvent> edgeCandidates(
    const StressOptions& stress, const ThreadSends& sendsByThread,
    const std::vector<std::unique_ptr<EdgeMarks>>& edgeHandledAt);

// The timeline's candidates while the engine threads still send: each thread's first and
// latest events, with the handling of those marked and handled by now; the sends so far into
// `soFar` and their number into `total`.
std::vector<WindowEvent> liveCandidates(
    const StressOptions& stress, const ThreadSends& sendsByThread,
    const std::vector<std::atomic<std::size_t>>& logged,
    const std::vector<std::unique_ptr<EdgeMarks>>& edgeHandledAt, SendLog& soFar,
    std::size_t& total);

}  // namespace kiv::host
