#include "stress.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "annotated_mutex.h"
#include "scenario.h"
#include "stress_checks.h"
#include "stress_profile.h"
#include "stress_window.h"

namespace kiv::host {

using kiv::iface::qel2::Step;
using kiv::tuifi::Event;

namespace {

constexpr kiv::iface::tarvimaintenance::ComponentId kFirstComponent = 200;

using ThreadSends = std::vector<std::vector<std::pair<double, bool>>>;

// How many events engine thread t sends: events t, t + K, ... below N.
std::size_t sendsOf(const StressOptions& stress, std::size_t t) {
  return t < stress.events ? (stress.events - t + stress.threads - 1) / stress.threads : 0;
}

std::uint64_t splitMix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15u;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// Lets the engine threads and the subscribers start together.
class StartGate {
 public:
  void open() {
    {
      kiv::sync::MutexLock lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    kiv::sync::UniqueLock lock(mutex_);
    opened_.wait(lock.native(), [this]() REQUIRES(mutex_) { return open_; });
  }

 private:
  kiv::sync::Mutex mutex_;
  std::condition_variable opened_;
  bool open_ GUARDED_BY(mutex_) = false;
};

// Joins every thread it holds when it goes, also on an early return.
class ThreadGroup {
 public:
  ~ThreadGroup() { joinAll(); }
  template <typename Function>
  void start(Function function) {
    threads_.emplace_back(std::move(function));
    ids_.push_back(threads_.back().get_id());
  }
  void joinAll() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  const std::vector<std::thread::id>& ids() const { return ids_; }

 private:
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ids_;
};

}  // namespace

Event stressEvent(std::uint32_t seed, std::size_t index) {
  const std::uint64_t random =
      splitMix((static_cast<std::uint64_t>(seed) << 32) ^ static_cast<std::uint64_t>(index));
  const auto value = static_cast<std::int32_t>((random >> 8) % 4);
  switch (random % 3) {
    case 0:
      return Event::connectionMode(static_cast<kiv::iface::tuifi::ConnectionMode>(value));
    case 1:
      return Event::connectionStatus(static_cast<kiv::iface::tuifi::ConnectionStatus>(value));
    default:
      return Event::sessionEvent();
  }
}

namespace {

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

  void onMaintenanceFlag(bool value) override {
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
  // Every call, with the prepare step's pass at `passAt` (the summary's); empty when the run
  // went on past what 32 bits of microseconds hold.
  std::vector<FlagCall> calls(std::optional<std::size_t> passAt) const {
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

// The run's events for engine thread t, events t, t + K, ... below N once the gate opens, each
// logged in `log` (`logged` says how many) before it is delivered; a marker posted after each
// of its first and last events, and one after the last of them.
void fireEngine(std::size_t t, const StressOptions& stress, ModuleHost& host, Output& output,
                StartGate& gate, std::vector<std::pair<double, bool>>& log,
                std::atomic<std::size_t>& logged, std::atomic<std::size_t>& sent,
                const std::shared_ptr<std::vector<std::unique_ptr<EdgeMarks>>>& edgeHandledAt,
                const std::shared_ptr<std::vector<double>>& handledAt) {
  host.threads().nameCurrent("engine-" + std::to_string(t + 1));
  gate.wait();
  const std::size_t count = sendsOf(stress, t);
  std::size_t position = 0;
  for (std::size_t i = t; i < stress.events; i += stress.threads, ++position) {
    const Event event = stressEvent(stress.seed, i);
    log.emplace_back(output.now(), *flagValueSetBy(event));
    logged.store(position + 1, std::memory_order_release);
    kiv::tuifi::deliver(event);
    sent.fetch_add(1, std::memory_order_relaxed);
    if (isTimelineEdge(position, count)) {
      std::atomic<double>* const slot =
          (*edgeHandledAt)[t]->slot(timelineEdgeSlot(position, count));
      host.postToWorker(
          [edgeHandledAt, slot, &output] { slot->store(output.now(), std::memory_order_release); });
    }
  }
  // The delivery posted the event's task to the worker: the marker runs after it.
  host.postToWorker([handledAt, t, &output] { (*handledAt)[t] = output.now(); });
}

bool standardErrorIsATerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

// Writes a line of progress to standard error once a second while it lives.
class Progress {
 public:
  Progress(Output& output, std::function<std::string()> line)
      : output_(output), thread_([this, line = std::move(line)] {
          kiv::sync::UniqueLock lock(mutex_);
          while (!stopped_.wait_for(lock.native(), std::chrono::seconds(1),
                                    [this]() REQUIRES(mutex_) { return stop_; })) {
            lock.unlock();
            output_.note(line());
            lock.lock();
            shown_ = true;
          }
        }) {}
  ~Progress() { stop(); }

  // Stops the lines and, when any was shown, writes `last` as the closing one, before
  // whatever the run writes next.
  void finish(const std::string& last) {
    if (stop()) output_.note(last);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  // Ends the thread once; whether it showed a line.
  bool stop() {
    {
      kiv::sync::MutexLock lock(mutex_);
      if (stop_) return false;
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
    return shown_;
  }

  Output& output_;
  kiv::sync::Mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ GUARDED_BY(mutex_) = false;
  bool shown_ = false;  // under mutex_ while the thread runs
  std::thread thread_;  // last: starts once the rest is made
};

std::vector<std::string> observerNames(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back("observer-" + std::to_string(i + 1));
  }
  return names;
}

// Reports each failed subscription; whether all of them went through.
bool reportSubscriptions(Output& output, const std::vector<std::optional<std::string>>& problems,
                         const std::vector<std::string>& names) {
  bool subscribed = true;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (problems[i]) {
      output.error(names[i] + " could not subscribe: " + *problems[i]);
      subscribed = false;
    }
  }
  return subscribed;
}

// The span measured: from the first event sent to the last one sent.
struct SentSpan {
  double first = 0;
  double last = 0;
  bool any = false;
};

SentSpan sentSpan(const ThreadSends& sendsByThread) {
  SentSpan span;
  for (const auto& threadSends : sendsByThread) {
    if (threadSends.empty()) continue;
    span.first =
        span.any ? std::min(span.first, threadSends.front().first) : threadSends.front().first;
    span.last = span.any ? std::max(span.last, threadSends.back().first) : threadSends.back().first;
    span.any = true;
  }
  return span;
}

// The profile's engine threads: each one's send times.
std::vector<ProfileThread> profileThreads(const ThreadSends& sendsByThread,
                                          const std::vector<double>& handledAt) {
  std::vector<ProfileThread> profiled;
  for (std::size_t t = 0; t < sendsByThread.size(); ++t) {
    ProfileThread thread{"engine-" + std::to_string(t + 1), {}, handledAt[t]};
    thread.sentMs.reserve(sendsByThread[t].size());
    for (const auto& send : sendsByThread[t]) thread.sentMs.push_back(send.first);
    profiled.push_back(std::move(thread));
  }
  return profiled;
}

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
                      const std::vector<std::unique_ptr<EdgeMarks>>& edgeHandledAt) {
  std::vector<const std::vector<double>*> sentByThread;
  sentByThread.reserve(profiled.size());
  for (const ProfileThread& thread : profiled) sentByThread.push_back(&thread.sentMs);
  Stretch around;
  for (const SendPlace& place :
       sendsAround(sentByThread, worst.thread, worst.position, kWorstStretchEvents)) {
    if (around.events.empty()) around.rank = place.rank;
    WindowEvent event = last;
    if (place.thread < stress.threads) {
      event.index = place.thread + place.position * stress.threads;
      event.event = stressEvent(stress.seed, event.index);
      event.thread = "engine-" + std::to_string(place.thread + 1);
      event.handledByMs.reset();
      const std::size_t count = sendsOf(stress, place.thread);
      if (isTimelineEdge(place.position, count)) {
        event.handledByMs =
            edgeHandledAt[place.thread]->at(timelineEdgeSlot(place.position, count));
      }
    } else {
      event.handledByMs = lastEventHandled;
    }
    event.sentMs = profiled[place.thread].sentMs[place.position];
    around.events.push_back(std::move(event));
  }
  return around;
}

// The changes the stretch's events caused: their causes come in the order sent.
std::optional<std::pair<std::size_t, std::size_t>> stretchChanges(const Stretch& around,
                                                                  const SendLog& sends,
                                                                  const ObserverLog& firstHeard) {
  const std::vector<std::optional<double>> causes = callCauses(sends, firstHeard);
  std::optional<std::size_t> from;
  std::size_t to = 0;
  for (std::size_t k = 0; k < causes.size(); ++k) {
    if (!causes[k] || *causes[k] < around.events.front().sentMs ||
        *causes[k] > around.events.back().sentMs)
      continue;
    if (!from) from = k;
    to = k;
  }
  if (!from) return std::nullopt;
  return std::make_pair(*from, to);
}

// Sends the last event, the `index`th, from an engine thread of its own and waits until that
// thread has delivered it: `lastValue` is the flag it sets. `noteSent` hears of it once it is
// in `sends`, before it goes.
WindowEvent sendLastEvent(ModuleHost& host, Output& output, std::size_t index, bool lastValue,
                          SendLog& sends, const std::function<void(const WindowEvent&)>& noteSent) {
  WindowEvent last;
  last.index = index;
  last.event = lastValue ? Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Online)
                         : Event::sessionEvent();
  kiv::tuifi::EngineThread engine;
  last.thread = "engine";
  host.threads().name(engine.threadId(), last.thread);
  last.sentMs = output.now();
  sends.add(last.sentMs, lastValue);
  noteSent(last);
  engine.post(last.event);
  engine.waitUntilIdle();
  return last;
}

// The run's profile from `fromMs` on: the engine threads' sends (`profiled`, to which the last
// event's thread is added), the changes heard and every observer's calls.
StressProfile profileRun(const StressOptions& stress, std::vector<ProfileThread>& profiled,
                         const WindowEvent& last, bool lastValue, double lastEventHandled,
                         const StressChecker& checker, const std::vector<std::string>& names,
                         const std::vector<std::shared_ptr<CheckedObserver>>& observers,
                         const std::vector<std::atomic<double>>& subscribedAt, double fromMs,
                         double firstSubscribed, const SendLog& sends) {
  const std::vector<ObserverSummary> heard = checker.summaries();
  for (std::size_t t = 0; t < stress.threads; ++t) {
    profiled[t].firstIndex = t;
    profiled[t].indexStep = stress.threads;
    profiled[t].sets = [seed = stress.seed](std::size_t i) {
      return flagValueSetBy(stressEvent(seed, i)).value_or(false);
    };
  }
  profiled.push_back(
      {last.thread, {last.sentMs}, lastEventHandled, stress.events, 1, [lastValue](std::size_t) {
         return lastValue;
       }});
  std::vector<ProfileObserver> profiledObservers;
  profiledObservers.reserve(stress.observers);
  for (std::size_t i = 0; i < stress.observers; ++i) {
    profiledObservers.push_back(
        {names[i], [&observers, &heard, i] { return observers[i]->calls(heard[i].prepareAt); },
         subscribedAt[i].load()});
  }
  return profileStress(fromMs, lastEventHandled, profiled, checker.changes(), firstSubscribed,
                       profiledObservers, sends);
}

// The run's result: the span sent and handled (until `lastHandled`), the delays, what each
// observer heard and the checks; a success when every observer subscribed (`subscribed`),
// every check passed and every write went through.
Outcome reportStress(Output& output, const StressOptions& stress, const SentSpan& span,
                     double lastHandled, const SendLog& sends, const StressChecker& checker,
                     double firstSubscribed, const std::vector<CheckResult>& checks,
                     bool subscribed) {
  // The delays to the first observer that heard each change, traced as for one observer that
  // subscribed with the first.
  const ObserverLog firstHeard{"first", checker.changes(), firstSubscribed};
  output.stressResult(stress.events, stress.threads, span.any ? span.last - span.first : 0,
                      span.any ? lastHandled - span.first : 0,
                      eventToObserverDelays(sends, {firstHeard}), checker.summaries());
  bool passed = subscribed;
  for (const CheckResult& check : checks) {
    output.check(check.name, check.passed, check.detail);
    passed = passed && check.passed;
  }
  return passed && !output.writeFailed() ? Outcome::Success : Outcome::Failed;
}

// The timeline's candidates, once the engine threads are done: each thread's first and
// last events, all of them marked.
std::vector<WindowEvent> edgeCandidates(
    const StressOptions& stress, const ThreadSends& sendsByThread,
    const std::vector<std::unique_ptr<EdgeMarks>>& edgeHandledAt) {
  std::vector<WindowEvent> candidates;
  for (std::size_t t = 0; t < stress.threads; ++t) {
    const std::size_t count = sendsByThread[t].size();
    for (std::size_t position = 0; position < count; ++position) {
      if (!isTimelineEdge(position, count)) continue;
      const std::size_t i = t + position * stress.threads;
      candidates.push_back({i, stressEvent(stress.seed, i), "engine-" + std::to_string(t + 1),
                            sendsByThread[t][position].first,
                            edgeHandledAt[t]->at(timelineEdgeSlot(position, count))});
    }
  }
  return candidates;
}

// The timeline's candidates while the engine threads still send: each thread's first and
// latest events, with the handling of those marked and handled by now; the sends so far into
// `soFar` and their number into `total`.
std::vector<WindowEvent> liveCandidates(
    const StressOptions& stress, const ThreadSends& sendsByThread,
    const std::vector<std::atomic<std::size_t>>& logged,
    const std::vector<std::unique_ptr<EdgeMarks>>& edgeHandledAt, SendLog& soFar,
    std::size_t& total) {
  std::vector<WindowEvent> candidates;
  for (std::size_t t = 0; t < stress.threads; ++t) {
    const std::size_t count = sendsOf(stress, t);
    const std::size_t done = logged[t].load(std::memory_order_acquire);
    total += done;
    const auto* const log = sendsByThread[t].data();
    soFar.addAll(std::vector<std::pair<double, bool>>(log, log + done));
    for (std::size_t position = 0; position < done; ++position) {
      if (position == kTimelineEdgeEvents && done > 2 * kTimelineEdgeEvents) {
        position = done - kTimelineEdgeEvents;
      }
      const std::size_t i = t + position * stress.threads;
      std::optional<double> handledBy;
      if (isTimelineEdge(position, count)) {
        handledBy = edgeHandledAt[t]->at(timelineEdgeSlot(position, count));
      }
      candidates.push_back({i, stressEvent(stress.seed, i), "engine-" + std::to_string(t + 1),
                            log[position].first, handledBy});
    }
  }
  return candidates;
}

}  // namespace

std::string progressLine(std::size_t sent, std::size_t events, std::size_t changes, bool caughtUp) {
  const std::string heard = std::to_string(changes) + " changes heard";
  if (sent < events) {
    return "tarv-host: " + std::to_string(sent) + " of " + std::to_string(events) +
           " events sent, " + heard;
  }
  return "tarv-host: all " + std::to_string(events) + " events sent" +
         (caughtUp ? " and handled by the module's worker, "
                   : ", the module's worker still at them, ") +
         heard;
}

Outcome runStress(const Options& options, const StressOptions& stress, Output& output) {
  ModuleHost host(options, output);
  if (!host.load("stress run")) return Outcome::Failed;
  output.stressStarted(stress.events, stress.threads, stress.observers, stress.seed);
  // No step has run: the library can go at once.
  if (output.writeFailed()) return Outcome::Failed;
  if (!host.runSteps(Step::Init, Step::Connect)) return Outcome::Abandoned;

  const std::vector<std::string> names = observerNames(stress.observers);
  StressChecker checker(names);
  // Each event makes at most one change; the prepare step's pass and the last event one more.
  checker.reserve(stress.events + 2);
  checker.addHostThread(std::this_thread::get_id());
  std::vector<std::shared_ptr<CheckedObserver>> observers;
  for (std::size_t i = 0; i < stress.observers; ++i) {
    observers.push_back(std::make_shared<CheckedObserver>(checker, i, host, stress.events + 2));
  }
  // The module keeps its observers, and the worker of a run given up on keeps calling them:
  // they let go of the run before the run's objects go.
  struct DetachObservers {
    std::vector<std::shared_ptr<CheckedObserver>>& observers;
    ~DetachObservers() {
      for (const auto& observer : observers) observer->detach();
    }
  } detachObservers{observers};
  // Each engine thread logs its own sends: no lock between them while they fire. Each log
  // has room for all of its thread's sends, and `logged` tells how many it holds, so that
  // the thread that handles a stop signal can read them while they grow.
  ThreadSends sendsByThread(stress.threads);
  std::vector<std::atomic<std::size_t>> logged(stress.threads);
  std::vector<std::optional<std::string>> problems(stress.observers);
  std::vector<std::atomic<double>> subscribedAt(stress.observers);
  const auto firstSubscribedAt = [&] {
    double first = subscribedAt.front().load();
    for (const auto& at : subscribedAt) first = std::min(first, at.load());
    return first;
  };
  // When the worker had handled each engine thread's last event: a marker posted after it.
  const auto handledAt = std::make_shared<std::vector<double>>(stress.threads, 0);
  // Likewise for each engine thread's first and last events, for the timeline
  // (stress_window.h).
  const auto edgeHandledAt =
      std::make_shared<std::vector<std::unique_ptr<EdgeMarks>>>(stress.threads);
  std::atomic<std::size_t> sent{0};
  StartGate gate;
  ThreadGroup engines;
  ThreadGroup subscribers;

  for (std::size_t t = 0; t < stress.threads; ++t) {
    sendsByThread[t].reserve(sendsOf(stress, t));
    (*edgeHandledAt)[t] = std::make_unique<EdgeMarks>(timelineEdgeCount(sendsOf(stress, t)));
    engines.start([&, t] {
      fireEngine(t, stress, host, output, gate, sendsByThread[t], logged[t], sent, edgeHandledAt,
                 handledAt);
    });
  }
  for (std::size_t i = 0; i < stress.observers; ++i) {
    subscribers.start([&, i] {
      host.threads().nameCurrent("subscriber-" + names[i]);
      gate.wait();
      subscribedAt[i].store(output.now());
      problems[i] = host.subscribeHere(
          observers[i],
          static_cast<kiv::iface::tarvimaintenance::ComponentId>(kFirstComponent + i));
    });
  }
  for (const std::thread::id id : engines.ids()) checker.addHostThread(id);
  for (const std::thread::id id : subscribers.ids()) checker.addHostThread(id);

  const auto edgeEvents = [&] { return edgeCandidates(stress, sendsByThread, *edgeHandledAt); };
  // Every engine thread's sends into `sends`, each thread's own given back.
  const auto takeSends = [&](SendLog& sends) {
    for (auto& threadSends : sendsByThread) {
      sends.addAll(threadSends);
      std::vector<std::pair<double, bool>>().swap(threadSends);  // one copy of the sends at a time
    }
  };
  // The timeline's window of `total` events sent, chosen from `candidates`, with the stretch
  // around the worst delay.
  const auto writeWindow = [&](std::vector<WindowEvent> candidates, std::size_t total,
                               const SendLog& sends,
                               std::optional<Stretch> stretch = std::nullopt) {
    StressWindow window =
        stretch ? selectStressWindow(std::move(candidates), total, stretch->events, stretch->rank)
                : selectStressWindow(std::move(candidates), total);
    const std::vector<ObserverSummary> heard = checker.summaries();
    std::vector<WindowObserver> watched;
    for (std::size_t i = 0; i < stress.observers; ++i) {
      WindowObserver observer{names[i], "subscriber-" + names[i], subscribedAt[i].load(),
                              {},       heard[i].prepareAt,       {}};
      observers[i]->keptCalls(stretch ? stretch->changes : std::nullopt, observer.calls,
                              observer.changeOf);
      watched.push_back(std::move(observer));
    }
    // After the observers' calls: every change they belong to is in the list.
    writeStressWindow(output, std::move(window), watched, checker.changes(), firstSubscribedAt(),
                      sends, host.threads(), host.workerThread());
  };

  // The window is written once: by this thread when the run ends, or by the thread that
  // handles a stop signal, with what was sent by then. Until the engine threads are done
  // that is what their logs hold so far; then the candidates collected here.
  enum class WindowState { Firing, Collected, Written };
  kiv::sync::Mutex windowMutex;
  WindowState windowState = WindowState::Firing;  // under windowMutex
  std::vector<WindowEvent> collected;             // under windowMutex
  std::size_t collectedTotal = 0;                 // under windowMutex
  SendLog sends;
  // The window of the events the engine threads have sent so far: each thread's first and
  // latest ones, with the handling of those marked and handled by now.
  const auto writeLiveWindow = [&] {
    SendLog soFar;
    std::size_t total = 0;
    std::vector<WindowEvent> candidates =
        liveCandidates(stress, sendsByThread, logged, *edgeHandledAt, soFar, total);
    writeWindow(std::move(candidates), total, soFar);
  };
  output.setStopWork([&] {
    kiv::sync::MutexLock lock(windowMutex);
    if (windowState == WindowState::Firing) {
      writeLiveWindow();
    } else if (windowState == WindowState::Collected) {
      writeWindow(collected, collectedTotal, sends);
    }
    windowState = WindowState::Written;
  });
  // The work above uses what this function holds: it goes before them.
  struct StopWorkEnds {
    Output& output;
    ~StopWorkEnds() { output.setStopWork({}); }
  } stopWorkEnds{output};

  // A run given up on once the events began still writes the window of what it sent, with
  // the handling of those the worker had handled by then.
  const auto giveUp = [&] {
    engines.joinAll();
    kiv::sync::MutexLock lock(windowMutex);
    if (windowState != WindowState::Written) {
      std::size_t total = 0;
      for (const auto& threadSends : sendsByThread) total += threadSends.size();
      std::vector<WindowEvent> candidates = edgeEvents();
      takeSends(sends);
      writeWindow(std::move(candidates), total, sends);
      windowState = WindowState::Written;
    }
    return Outcome::Abandoned;
  };

  std::optional<Progress> progress;
  if (!options.quiet && standardErrorIsATerminal()) {
    progress.emplace(output, [&] {
      return progressLine(sent.load(std::memory_order_relaxed), stress.events,
                          checker.changeCount(), false);
    });
  }
  gate.open();
  subscribers.joinAll();
  // A failed subscription is reported and the run goes on to the end of the lifecycle, so that
  // the module is shut down as usual; the checks then fail for that observer.
  const bool subscribed = reportSubscriptions(output, problems, names);
  // Every subscription listed before the prepare step; the events go on meanwhile.
  if (!host.flushWorker()) return giveUp();
  if (!host.runSteps(Step::RecoverInternal, Step::Start)) return giveUp();
  engines.joinAll();
  if (!host.flushWorker()) return giveUp();
  if (progress)
    progress->finish(progressLine(stress.events, stress.events, checker.changeCount(), true));
  progress.reset();

  // The window measured: from the first event sent until the worker had handled the last.
  const SentSpan span = sentSpan(sendsByThread);
  const double lastHandled = *std::max_element(handledAt->begin(), handledAt->end());
  std::vector<ProfileThread> profiled = profileThreads(sendsByThread, *handledAt);
  {
    kiv::sync::MutexLock lock(windowMutex);
    if (windowState == WindowState::Firing) {
      collected = edgeEvents();
      collectedTotal = stress.events;
      takeSends(sends);
      windowState = WindowState::Collected;
    }
  }

  // One last event once every engine thread is done: the opposite of the flag now heard, so
  // that it must reach every observer.
  const std::vector<ObserverSummary> before = checker.summaries();
  const bool lastValue = before.front().last ? !*before.front().last : true;
  const WindowEvent last = sendLastEvent(host, output, stress.events, lastValue, sends,
                                         [&](const WindowEvent& sentLast) {
                                           kiv::sync::MutexLock lock(windowMutex);
                                           collected.push_back(sentLast);
                                           ++collectedTotal;
                                         });
  double lastEventHandled = 0;
  const bool caughtUp = host.flushWorker(&lastEventHandled);
  // A run that got here has its profile, and with it the worst delay, whose stretch the
  // window draws too.
  std::optional<StressProfile> profile;
  std::optional<Stretch> stretch;
  const double firstSubscribed = firstSubscribedAt();
  if (caughtUp) {
    profile =
        profileRun(stress, profiled, last, lastValue, lastEventHandled, checker, names, observers,
                   subscribedAt, span.any ? span.first : last.sentMs, firstSubscribed, sends);
    if (profile->worst) {
      Stretch around =
          stretchEvents(stress, *profile->worst, profiled, last, lastEventHandled, *edgeHandledAt);
      around.changes =
          stretchChanges(around, sends, ObserverLog{"first", checker.changes(), firstSubscribed});
      stretch = std::move(around);
    }
  }
  // The timeline's window, written before the steps that follow (or the end of a run given
  // up on here).
  {
    kiv::sync::MutexLock lock(windowMutex);
    if (windowState == WindowState::Collected) {
      if (caughtUp) collected.back().handledByMs = lastEventHandled;
      writeWindow(std::move(collected), collectedTotal, sends, std::move(stretch));
      windowState = WindowState::Written;
    }
  }
  if (!caughtUp) return Outcome::Abandoned;
  const std::vector<CheckResult> checks = checker.results(lastValue);
  writeStressProfile(output, *profile);

  if (!host.runSteps(Step::Stop, Step::Terminate)) return Outcome::Abandoned;
  host.unload();

  return reportStress(output, stress, span, lastHandled, sends, checker, firstSubscribed, checks,
                      subscribed);
}

}  // namespace kiv::host
