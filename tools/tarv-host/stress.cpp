#include "stress.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "annotated_mutex.h"
#include "scenario.h"
#include "stress_checks.h"
#include "stress_observer.h"
#include "stress_phases.h"
#include "stress_profile.h"
#include "stress_threads.h"
#include "stress_window.h"

namespace kiv::host {

using kiv::iface::qel2::Step;
using kiv::tuifi::Event;

namespace {

constexpr kiv::iface::tarvimaintenance::ComponentId kFirstComponent = 200;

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

// A stress run once the module is connected: its observers, its engine and subscriber
// threads, and the timeline's window, which is written once: by the run when it ends, or by
// the thread that handles a stop signal, with what was sent by then. Until the engine
// threads are done that is what their logs hold so far; then the candidates collected here.
class StressRun {
 public:
  StressRun(const Options& options, const StressOptions& stress, ModuleHost& host, Output& output)
      : options_(options),
        stress_(stress),
        host_(host),
        output_(output),
        names_(observerNames(stress.observers)),
        checker_(names_),
        sendsByThread_(stress.threads),
        logged_(stress.threads),
        problems_(stress.observers),
        subscribedAt_(stress.observers),
        handledAt_(std::make_shared<std::vector<double>>(stress.threads, 0)),
        edgeHandledAt_(std::make_shared<std::vector<std::unique_ptr<EdgeMarks>>>(stress.threads)) {
    // Each event makes at most one change; the prepare step's pass and the last event one
    // more.
    checker_.reserve(stress.events + 2);
    checker_.addHostThread(std::this_thread::get_id());
    for (std::size_t i = 0; i < stress.observers; ++i) {
      observers_.push_back(std::make_shared<CheckedObserver>(checker_, i, host, stress.events + 2));
    }
  }
  StressRun(const StressRun&) = delete;
  StressRun& operator=(const StressRun&) = delete;

  Outcome run() {
    startThreads();
    output_.setStopWork([this] { writeWindowOnStop(); });
    startProgress();
    gate_.open();
    subscribers_.joinAll();
    // A failed subscription is reported and the run goes on to the end of the lifecycle, so
    // that the module is shut down as usual; the checks then fail for that observer.
    const bool subscribed = reportSubscriptions(output_, problems_, names_);
    // Every subscription listed before the prepare step; the events go on meanwhile.
    if (!host_.flushWorker()) return giveUp();
    if (!host_.runSteps(Step::RecoverInternal, Step::Start)) return giveUp();
    engines_.joinAll();
    if (!host_.flushWorker()) return giveUp();
    if (progress_) {
      progress_->finish(progressLine(stress_.events, stress_.events, checker_.changeCount(), true));
    }
    progress_.reset();
    return finish(subscribed);
  }

 private:
  enum class WindowState { Firing, Collected, Written };

  // The engine threads and the subscribers, all waiting at the gate.
  void startThreads() {
    for (std::size_t t = 0; t < stress_.threads; ++t) {
      sendsByThread_[t].reserve(sendsOf(stress_, t));
      (*edgeHandledAt_)[t] = std::make_unique<EdgeMarks>(timelineEdgeCount(sendsOf(stress_, t)));
      engines_.start([this, t] {
        fireEngine(t, stress_, host_, output_, gate_, sendsByThread_[t], logged_[t], sent_,
                   edgeHandledAt_, handledAt_);
      });
    }
    for (std::size_t i = 0; i < stress_.observers; ++i) {
      subscribers_.start([this, i] {
        host_.threads().nameCurrent("subscriber-" + names_[i]);
        gate_.wait();
        subscribedAt_[i].store(output_.now());
        problems_[i] = host_.subscribeHere(
            observers_[i],
            static_cast<kiv::iface::tarvimaintenance::ComponentId>(kFirstComponent + i));
      });
    }
    for (const std::thread::id id : engines_.ids()) checker_.addHostThread(id);
    for (const std::thread::id id : subscribers_.ids()) checker_.addHostThread(id);
  }

  void startProgress() {
    if (options_.quiet || !standardErrorIsATerminal()) return;
    progress_.emplace(output_, [this] {
      return progressLine(sent_.load(std::memory_order_relaxed), stress_.events,
                          checker_.changeCount(), false);
    });
  }

  double firstSubscribedAt() const {
    double first = subscribedAt_.front().load();
    for (const auto& at : subscribedAt_) first = std::min(first, at.load());
    return first;
  }

  // Every engine thread's sends into `sends`, each thread's own given back.
  void takeSends(SendLog& sends) {
    for (auto& threadSends : sendsByThread_) {
      sends.addAll(threadSends);
      std::vector<std::pair<double, bool>>().swap(threadSends);  // one copy of the sends at a time
    }
  }

  // The timeline's window of `total` events sent, chosen from `candidates`, with the stretch
  // around the worst delay.
  void writeWindow(std::vector<WindowEvent> candidates, std::size_t total, const SendLog& sends,
                   std::optional<Stretch> stretch = std::nullopt) {
    StressWindow window =
        stretch ? selectStressWindow(std::move(candidates), total, stretch->events, stretch->rank)
                : selectStressWindow(std::move(candidates), total);
    const std::vector<ObserverSummary> heard = checker_.summaries();
    std::vector<WindowObserver> watched;
    for (std::size_t i = 0; i < stress_.observers; ++i) {
      WindowObserver observer{names_[i], "subscriber-" + names_[i], subscribedAt_[i].load(),
                              {},        heard[i].prepareAt,        {}};
      observers_[i]->keptCalls(stretch ? stretch->changes : std::nullopt, observer.calls,
                               observer.changeOf);
      watched.push_back(std::move(observer));
    }
    // After the observers' calls: every change they belong to is in the list.
    writeStressWindow(output_, std::move(window), watched, checker_.changes(), firstSubscribedAt(),
                      sends, host_.threads(), host_.workerThread());
  }

  // On a stop signal: the window of what was sent by then.
  void writeWindowOnStop() {
    kiv::sync::MutexLock lock(windowMutex_);
    if (windowState_ == WindowState::Firing) {
      // Each thread's first and latest events, with the handling of those marked and handled
      // by now.
      SendLog soFar;
      std::size_t total = 0;
      std::vector<WindowEvent> candidates =
          liveCandidates(stress_, sendsByThread_, logged_, *edgeHandledAt_, soFar, total);
      writeWindow(std::move(candidates), total, soFar);
    } else if (windowState_ == WindowState::Collected) {
      writeWindow(collected_, collectedTotal_, sends_);
    }
    windowState_ = WindowState::Written;
  }

  // A run given up on once the events began still writes the window of what it sent, with
  // the handling of those the worker had handled by then.
  Outcome giveUp() {
    engines_.joinAll();
    kiv::sync::MutexLock lock(windowMutex_);
    if (windowState_ != WindowState::Written) {
      std::size_t total = 0;
      for (const auto& threadSends : sendsByThread_) total += threadSends.size();
      std::vector<WindowEvent> candidates =
          edgeCandidates(stress_, sendsByThread_, *edgeHandledAt_);
      takeSends(sends_);
      writeWindow(std::move(candidates), total, sends_);
      windowState_ = WindowState::Written;
    }
    return Outcome::Abandoned;
  }

  // Once the engine threads are done: the window's candidates and every send, unless a stop
  // signal wrote the window already.
  void collectWindow() {
    kiv::sync::MutexLock lock(windowMutex_);
    if (windowState_ != WindowState::Firing) return;
    collected_ = edgeCandidates(stress_, sendsByThread_, *edgeHandledAt_);
    collectedTotal_ = stress_.events;
    takeSends(sends_);
    windowState_ = WindowState::Collected;
  }

  // The timeline's window, written before the steps that follow (or the end of a run given
  // up on here); the last event handled by then when the worker `caughtUp`.
  void writeCollectedWindow(bool caughtUp, double lastEventHandled,
                            std::optional<Stretch> stretch) {
    kiv::sync::MutexLock lock(windowMutex_);
    if (windowState_ != WindowState::Collected) return;
    if (caughtUp) collected_.back().handledByMs = lastEventHandled;
    writeWindow(std::move(collected_), collectedTotal_, sends_, std::move(stretch));
    windowState_ = WindowState::Written;
  }

  // The stretch around the profile's worst delay, where it has one.
  std::optional<Stretch> worstStretch(const StressProfile& profile,
                                      const std::vector<ProfileThread>& profiled,
                                      const WindowEvent& last, double lastEventHandled,
                                      double firstSubscribed) {
    if (!profile.worst) return std::nullopt;
    Stretch around =
        stretchEvents(stress_, *profile.worst, profiled, last, lastEventHandled, *edgeHandledAt_);
    around.changes =
        stretchChanges(around, sends_, ObserverLog{"first", checker_.changes(), firstSubscribed});
    return around;
  }

  // Once every engine thread is done and the worker has caught up: the last event, the
  // profile, the window, the checks and the steps from the stop step on.
  Outcome finish(bool subscribed) {
    // The window measured: from the first event sent until the worker had handled the last.
    const SentSpan span = sentSpan(sendsByThread_);
    const double lastHandled = *std::max_element(handledAt_->begin(), handledAt_->end());
    std::vector<ProfileThread> profiled = profileThreads(sendsByThread_, *handledAt_);
    collectWindow();

    // One last event once every engine thread is done: the opposite of the flag now heard, so
    // that it must reach every observer.
    const std::vector<ObserverSummary> before = checker_.summaries();
    const bool lastValue = before.front().last ? !*before.front().last : true;
    const WindowEvent last = sendLastEvent(host_, output_, stress_.events, lastValue, sends_,
                                           [this](const WindowEvent& sentLast) {
                                             kiv::sync::MutexLock lock(windowMutex_);
                                             collected_.push_back(sentLast);
                                             ++collectedTotal_;
                                           });
    double lastEventHandled = 0;
    const bool caughtUp = host_.flushWorker(&lastEventHandled);
    // A run that got here has its profile, and with it the worst delay, whose stretch the
    // window draws too.
    std::optional<StressProfile> profile;
    std::optional<Stretch> stretch;
    const double firstSubscribed = firstSubscribedAt();
    if (caughtUp) {
      profile = profileRun(stress_, profiled, last, lastValue, lastEventHandled, checker_, names_,
                           observers_, subscribedAt_, span.any ? span.first : last.sentMs,
                           firstSubscribed, sends_);
      stretch = worstStretch(*profile, profiled, last, lastEventHandled, firstSubscribed);
    }
    writeCollectedWindow(caughtUp, lastEventHandled, std::move(stretch));
    if (!caughtUp) return Outcome::Abandoned;
    const std::vector<CheckResult> checks = checker_.results(lastValue);
    writeStressProfile(output_, *profile);

    if (!host_.runSteps(Step::Stop, Step::Terminate)) return Outcome::Abandoned;
    host_.unload();

    return reportStress(output_, stress_, span, lastHandled, sends_, checker_, firstSubscribed,
                        checks, subscribed);
  }

  const Options& options_;
  const StressOptions& stress_;
  ModuleHost& host_;
  Output& output_;
  const std::vector<std::string> names_;
  StressChecker checker_;
  std::vector<std::shared_ptr<CheckedObserver>> observers_;
  // The module keeps its observers, and the worker of a run given up on keeps calling them:
  // they let go of the run before the run's objects go.
  struct DetachObservers {
    std::vector<std::shared_ptr<CheckedObserver>>& observers;
    ~DetachObservers() {
      for (const auto& observer : observers) observer->detach();
    }
  } detachObservers_{observers_};
  // Each engine thread logs its own sends: no lock between them while they fire. Each log
  // has room for all of its thread's sends, and `logged_` tells how many it holds, so that
  // the thread that handles a stop signal can read them while they grow.
  ThreadSends sendsByThread_;
  std::vector<std::atomic<std::size_t>> logged_;
  std::vector<std::optional<std::string>> problems_;
  std::vector<std::atomic<double>> subscribedAt_;
  // When the worker had handled each engine thread's last event: a marker posted after it.
  const std::shared_ptr<std::vector<double>> handledAt_;
  // Likewise for each engine thread's first and last events, for the timeline
  // (stress_window.h).
  const std::shared_ptr<std::vector<std::unique_ptr<EdgeMarks>>> edgeHandledAt_;
  std::atomic<std::size_t> sent_{0};
  StartGate gate_;
  ThreadGroup engines_;
  ThreadGroup subscribers_;

  kiv::sync::Mutex windowMutex_;
  WindowState windowState_ GUARDED_BY(windowMutex_) = WindowState::Firing;
  std::vector<WindowEvent> collected_ GUARDED_BY(windowMutex_);
  std::size_t collectedTotal_ GUARDED_BY(windowMutex_) = 0;
  SendLog sends_;
  // The stop signal's work uses what the run holds: it goes before them.
  struct StopWorkEnds {
    Output& output;
    ~StopWorkEnds() { output.setStopWork({}); }
  } stopWorkEnds_{output_};
  std::optional<Progress> progress_;
};

}  // namespace

Outcome runStress(const Options& options, const StressOptions& stress, Output& output) {
  ModuleHost host(options, output);
  if (!host.load("stress run")) return Outcome::Failed;
  output.stressStarted(stress.events, stress.threads, stress.observers, stress.seed);
  // No step has run: the library can go at once.
  if (output.writeFailed()) return Outcome::Failed;
  if (!host.runSteps(Step::Init, Step::Connect)) return Outcome::Abandoned;
  StressRun run(options, stress, host, output);
  return run.run();
}

}  // namespace kiv::host
