#include "stress.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <functional>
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

#include "scenario.h"
#include "stress_checks.h"
#include "stress_profile.h"
#include "stress_window.h"

namespace kiv::host {

using kiv::iface::qel2::Step;
using kiv::tuifi::Event;

namespace {

constexpr kiv::iface::tarvimaintenance::ComponentId kFirstComponent = 200;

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
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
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
// for the timeline's window and every call for the run's profile.
class CheckedObserver : public kiv::iface::tarvimaintenance::IMaintenanceObserver {
 public:
  // Room for `calls` calls, so that the worker does not wait on a growing list.
  CheckedObserver(StressChecker& checker, std::size_t index, ModuleHost& host, std::size_t calls)
      : checker_(checker), index_(index), host_(host) {
    callsUs_.reserve(calls);
    values_.reserve(calls);
  }

  void onMaintenanceFlag(bool value) override {
    // Only the module's worker calls here, one call at a time. Once confirmed, it stays so.
    if (!prepareConfirmed_) prepareConfirmed_ = host_.prepareConfirmed();
    const double atMs = host_.output().now();
    checker_.heard(index_, value, prepareConfirmed_, std::this_thread::get_id(), atMs);
    edges_.add({atMs, value, prepareConfirmed_, std::this_thread::get_id()});
    // For the profile, each call in 4 bytes and a bit: its microsecond and its value.
    const double microseconds = std::round(atMs * 1000.0);
    if (microseconds >= 0 && microseconds <= static_cast<double>(UINT32_MAX) && !callsCut_) {
      callsUs_.push_back(static_cast<std::uint32_t>(microseconds));
      values_.push_back(value);
    } else {
      callsCut_ = true;
    }
  }

  // Once the worker has run a marker posted after the last call.
  const EdgeCalls& edges() const { return edges_; }
  // Every call, with the prepare step's pass at `passAt` (the summary's); empty when the run
  // went on past what 32 bits of microseconds hold.
  std::vector<FlagCall> calls(std::optional<std::size_t> passAt) const {
    std::vector<FlagCall> calls;
    if (callsCut_) return calls;
    calls.reserve(callsUs_.size());
    for (std::size_t k = 0; k < callsUs_.size(); ++k) {
      calls.push_back({static_cast<double>(callsUs_[k]) / 1000.0, values_[k], !passAt || k > *passAt, {}});
    }
    return calls;
  }

 private:
  StressChecker& checker_;
  const std::size_t index_;
  ModuleHost& host_;
  bool prepareConfirmed_ = false;
  EdgeCalls edges_;
  std::vector<std::uint32_t> callsUs_;
  std::vector<bool> values_;
  bool callsCut_ = false;
};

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
      : thread_([this, &output, line = std::move(line)] {
          std::unique_lock<std::mutex> lock(mutex_);
          while (!stopped_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
            lock.unlock();
            output.note(line());
            lock.lock();
          }
        }) {}
  ~Progress() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace

std::string progressLine(std::size_t sent, std::size_t events, std::size_t changes) {
  return "tarv-host: " + std::to_string(sent) + " of " + std::to_string(events) +
         " events sent, " + std::to_string(changes) + " changes heard";
}

Outcome runStress(const Options& options, const StressOptions& stress, Output& output) {
  ModuleHost host(options, output);
  if (!host.load("stress run")) return Outcome::Failed;
  output.stressStarted(stress.events, stress.threads, stress.observers, stress.seed);
  // No step has run: the library can go at once.
  if (output.writeFailed()) return Outcome::Failed;
  if (!host.runSteps(Step::Init, Step::Connect)) return Outcome::Abandoned;

  std::vector<std::string> names;
  for (std::size_t i = 0; i < stress.observers; ++i) {
    names.push_back("observer-" + std::to_string(i + 1));
  }
  StressChecker checker(names);
  // Each event makes at most one change; the prepare step's pass and the last event one more.
  checker.reserve(stress.events + 2);
  checker.addHostThread(std::this_thread::get_id());
  std::vector<std::shared_ptr<CheckedObserver>> observers;
  for (std::size_t i = 0; i < stress.observers; ++i) {
    observers.push_back(std::make_shared<CheckedObserver>(checker, i, host, stress.events + 2));
  }
  // Each engine thread logs its own sends: no lock between them while they fire.
  std::vector<std::vector<std::pair<double, bool>>> sendsByThread(stress.threads);
  std::vector<std::optional<std::string>> problems(stress.observers);
  std::vector<double> subscribedAt(stress.observers, 0);
  // When the worker had handled each engine thread's last event: a marker posted after it.
  const auto handledAt = std::make_shared<std::vector<double>>(stress.threads, 0);
  // Likewise for each engine thread's first and last events, for the timeline
  // (stress_window.h).
  const auto edgeHandledAt = std::make_shared<std::vector<std::vector<double>>>(stress.threads);
  std::atomic<std::size_t> sent{0};
  StartGate gate;
  ThreadGroup engines;
  ThreadGroup subscribers;

  for (std::size_t t = 0; t < stress.threads; ++t) {
    sendsByThread[t].reserve(stress.events / stress.threads + 1);
    engines.start([&, t] {
      host.threads().nameCurrent("engine-" + std::to_string(t + 1));
      gate.wait();
      // Thread t sends events t, t + K, ... below N.
      const std::size_t count =
          t < stress.events ? (stress.events - t + stress.threads - 1) / stress.threads : 0;
      (*edgeHandledAt)[t].resize(timelineEdgeCount(count));
      std::size_t position = 0;
      for (std::size_t i = t; i < stress.events; i += stress.threads, ++position) {
        const Event event = stressEvent(stress.seed, i);
        sendsByThread[t].emplace_back(output.now(), *flagValueSetBy(event));
        kiv::tuifi::deliver(event);
        sent.fetch_add(1, std::memory_order_relaxed);
        if (isTimelineEdge(position, count)) {
          double* const slot = &(*edgeHandledAt)[t][timelineEdgeSlot(position, count)];
          host.postToWorker([edgeHandledAt, slot, &output] { *slot = output.now(); });
        }
      }
      // The delivery posted the event's task to the worker: the marker runs after it.
      host.postToWorker([handledAt, t, &output] { (*handledAt)[t] = output.now(); });
    });
  }
  for (std::size_t i = 0; i < stress.observers; ++i) {
    subscribers.start([&, i] {
      host.threads().nameCurrent("subscriber-" + names[i]);
      gate.wait();
      subscribedAt[i] = output.now();
      problems[i] = host.subscribeHere(
          observers[i], static_cast<kiv::iface::tarvimaintenance::ComponentId>(kFirstComponent + i));
    });
  }
  for (const std::thread::id id : engines.ids()) checker.addHostThread(id);
  for (const std::thread::id id : subscribers.ids()) checker.addHostThread(id);

  std::optional<Progress> progress;
  if (!options.quiet && standardErrorIsATerminal()) {
    progress.emplace(output, [&] {
      return progressLine(sent.load(std::memory_order_relaxed), stress.events,
                          checker.changeCount());
    });
  }
  gate.open();
  subscribers.joinAll();
  // A failed subscription is reported and the run goes on to the end of the lifecycle, so that
  // the module is shut down as usual; the checks then fail for that observer.
  bool subscribed = true;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (problems[i]) {
      output.error(names[i] + " could not subscribe: " + *problems[i]);
      subscribed = false;
    }
  }
  // Every subscription listed before the prepare step; the events go on meanwhile.
  if (!host.flushWorker()) return Outcome::Abandoned;
  if (!host.runSteps(Step::RecoverInternal, Step::Start)) return Outcome::Abandoned;
  engines.joinAll();
  if (!host.flushWorker()) return Outcome::Abandoned;
  progress.reset();

  // The window measured: from the first event sent until the worker had handled the last.
  double firstSent = 0;
  double lastSent = 0;
  bool anySent = false;
  for (const auto& threadSends : sendsByThread) {
    if (threadSends.empty()) continue;
    firstSent = anySent ? std::min(firstSent, threadSends.front().first) : threadSends.front().first;
    lastSent = anySent ? std::max(lastSent, threadSends.back().first) : threadSends.back().first;
    anySent = true;
  }
  const double lastHandled = *std::max_element(handledAt->begin(), handledAt->end());

  // The timeline's candidates: each thread's first and last events, all of them marked.
  std::vector<WindowEvent> candidates;
  for (std::size_t t = 0; t < stress.threads; ++t) {
    const std::size_t count = sendsByThread[t].size();
    for (std::size_t position = 0; position < count; ++position) {
      if (!isTimelineEdge(position, count)) continue;
      const std::size_t i = t + position * stress.threads;
      candidates.push_back({i, stressEvent(stress.seed, i), "engine-" + std::to_string(t + 1),
                            sendsByThread[t][position].first,
                            (*edgeHandledAt)[t][timelineEdgeSlot(position, count)]});
    }
  }

  // One last event once every engine thread is done: the opposite of the flag now heard, so
  // that it must reach every observer.
  const std::vector<ObserverSummary> before = checker.summaries();
  const bool lastValue = before.front().last ? !*before.front().last : true;
  // The profile's engine threads: each one's send times.
  std::vector<ProfileThread> profiled;
  for (std::size_t t = 0; t < stress.threads; ++t) {
    ProfileThread thread{"engine-" + std::to_string(t + 1), {}, (*handledAt)[t]};
    thread.sentMs.reserve(sendsByThread[t].size());
    for (const auto& send : sendsByThread[t]) thread.sentMs.push_back(send.first);
    profiled.push_back(std::move(thread));
  }
  SendLog sends;
  for (auto& threadSends : sendsByThread) {
    sends.addAll(threadSends);
    std::vector<std::pair<double, bool>>().swap(threadSends);  // one copy of the sends at a time
  }
  WindowEvent last;
  last.index = stress.events;
  last.event = lastValue ? Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Online)
                         : Event::sessionEvent();
  {
    kiv::tuifi::EngineThread engine;
    last.thread = "engine";
    host.threads().name(engine.threadId(), last.thread);
    last.sentMs = output.now();
    sends.add(last.sentMs, lastValue);
    engine.post(last.event);
    engine.waitUntilIdle();
  }
  if (!host.flushWorker(&last.handledByMs)) return Outcome::Abandoned;
  const std::vector<CheckResult> checks = checker.results(lastValue);

  // The timeline's window, written before the steps that follow.
  candidates.push_back(last);
  const StressWindow window = selectStressWindow(std::move(candidates), stress.events + 1);
  const std::vector<ObserverSummary> heard = checker.summaries();
  std::vector<WindowObserver> watched;
  for (std::size_t i = 0; i < stress.observers; ++i) {
    watched.push_back({names[i], "subscriber-" + names[i], subscribedAt[i], observers[i]->edges().kept(),
                       observers[i]->edges().total(), heard[i].prepareAt});
  }
  const double firstSubscribed = *std::min_element(subscribedAt.begin(), subscribedAt.end());
  writeStressWindow(output, window, watched, checker.changes(), firstSubscribed, sends,
                    host.threads(), host.workerThread());
  profiled.push_back({last.thread, {last.sentMs}, last.handledByMs});
  std::vector<ProfileObserver> profiledObservers;
  for (std::size_t i = 0; i < stress.observers; ++i) {
    profiledObservers.push_back({names[i], [&observers, &heard, i] { return observers[i]->calls(heard[i].prepareAt); },
                                 subscribedAt[i]});
  }
  writeStressProfile(output, profileStress(anySent ? firstSent : last.sentMs, last.handledByMs, profiled,
                                           checker.changes(), firstSubscribed, profiledObservers,
                                           sends));

  if (!host.runSteps(Step::Stop, Step::Terminate)) return Outcome::Abandoned;
  host.unload();

  // The delays to the first observer that heard each change, traced as for one observer that
  // subscribed with the first.
  const ObserverLog firstHeard{"first", checker.changes(), firstSubscribed};
  output.stressResult(stress.events, stress.threads, anySent ? lastSent - firstSent : 0,
                      anySent ? lastHandled - firstSent : 0,
                      eventToObserverDelays(sends, {firstHeard}), checker.summaries());
  bool passed = subscribed;
  for (const CheckResult& check : checks) {
    output.check(check.name, check.passed, check.detail);
    passed = passed && check.passed;
  }
  return passed && !output.writeFailed() ? Outcome::Success : Outcome::Failed;
}

}  // namespace kiv::host
