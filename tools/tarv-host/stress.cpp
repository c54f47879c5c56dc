#include "stress.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "scenario.h"
#include "stress_checks.h"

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

Outcome runStress(const Options& options, const StressOptions& stress, Output& output) {
  ModuleHost host(options, output);
  if (!host.load("stress run")) return Outcome::Failed;
  output.stressStarted(stress.events, stress.threads, stress.observers, stress.seed);
  if (!host.runSteps(Step::Init, Step::Connect)) return Outcome::Abandoned;

  std::vector<std::shared_ptr<HostObserver>> observers;
  for (std::size_t i = 0; i < stress.observers; ++i) {
    observers.push_back(host.makeObserver("observer-" + std::to_string(i + 1), false, nullptr));
  }
  // Each engine thread logs its own sends: no lock between them while they fire.
  std::vector<std::vector<std::pair<double, bool>>> sendsByThread(stress.threads);
  std::vector<std::optional<std::string>> problems(stress.observers);
  StartGate gate;
  ThreadGroup engines;
  ThreadGroup subscribers;

  for (std::size_t t = 0; t < stress.threads; ++t) {
    sendsByThread[t].reserve(stress.events / stress.threads + 1);
    engines.start([&, t] {
      host.threads().nameCurrent("engine-" + std::to_string(t + 1));
      gate.wait();
      for (std::size_t i = t; i < stress.events; i += stress.threads) {
        const Event event = stressEvent(stress.seed, i);
        sendsByThread[t].emplace_back(output.now(), *flagValueSetBy(event));
        kiv::tuifi::deliver(event);
      }
    });
  }
  for (std::size_t i = 0; i < stress.observers; ++i) {
    subscribers.start([&, i] {
      host.threads().nameCurrent("subscriber-" + observers[i]->name());
      gate.wait();
      problems[i] = host.subscribeHere(
          observers[i], static_cast<kiv::iface::tarvimaintenance::ComponentId>(kFirstComponent + i));
    });
  }

  const double start = output.now();
  gate.open();
  subscribers.joinAll();
  // A failed subscription is reported and the run goes on to the end of the lifecycle, so that
  // the module is shut down as usual; the checks then fail for that observer.
  bool subscribed = true;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (problems[i]) {
      output.error(observers[i]->name() + " could not subscribe: " + *problems[i]);
      subscribed = false;
    }
  }
  // Every subscription listed before the prepare step; the events go on meanwhile.
  if (!host.flushWorker()) return Outcome::Abandoned;
  if (!host.runSteps(Step::RecoverInternal, Step::Start)) return Outcome::Abandoned;
  engines.joinAll();
  const double delivered = output.now() - start;
  if (!host.flushWorker()) return Outcome::Abandoned;
  const double handled = output.now() - start;

  // One last event once every engine thread is done: the opposite of the flag now heard, so
  // that it must reach every observer.
  const std::vector<FlagCall> firstLog = observers.front()->heard();
  const bool lastValue = firstLog.empty() ? true : !firstLog.back().value;
  SendLog sends;
  for (const auto& threadSends : sendsByThread) sends.addAll(threadSends);
  {
    kiv::tuifi::EngineThread engine;
    sends.add(output.now(), lastValue);
    engine.post(lastValue ? Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Online)
                          : Event::sessionEvent());
    engine.waitUntilIdle();
  }
  if (!host.flushWorker()) return Outcome::Abandoned;

  std::vector<ObserverLog> logs;
  std::vector<ObserverSummary> summaries;
  for (const auto& observer : observers) {
    logs.push_back(observer->log());
    summaries.push_back(summarize(observer->name(), logs.back().heard));
  }
  std::vector<std::thread::id> hostThreads = engines.ids();
  hostThreads.insert(hostThreads.end(), subscribers.ids().begin(), subscribers.ids().end());
  hostThreads.push_back(std::this_thread::get_id());
  const std::vector<CheckResult> checks = checkStressRun(logs, lastValue, hostThreads);

  if (!host.runSteps(Step::Stop, Step::Terminate)) return Outcome::Abandoned;
  host.unload();

  output.stressResult(stress.events, stress.threads, delivered, handled,
                      eventToObserverDelays(sends, logs), summaries);
  bool passed = subscribed;
  for (const CheckResult& check : checks) {
    output.check(check.name, check.passed, check.detail);
    passed = passed && check.passed;
  }
  output.finished(passed);
  return passed ? Outcome::Success : Outcome::Failed;
}

}  // namespace kiv::host
