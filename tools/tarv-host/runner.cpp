#include "runner.h"

#include <chrono>
#include <thread>

namespace kiv::host {

using kiv::iface::qel2::Step;

namespace {

// Component ids the scenario's observers subscribe with, one each.
constexpr kiv::iface::tarvimaintenance::ComponentId kFirstComponent = 100;

// What the scenario's lines leave for its summary.
struct Played {
  SendLog sends;
  std::vector<std::shared_ptr<HostObserver>> observers;
  std::size_t eventsSent = 0;
  std::size_t startupEvents = 0;
  bool failed = false;  // an observer could not subscribe
};

// Subscribes the line's observer from a thread of its own; false when the module did not
// answer. An observer that cannot subscribe is reported and fails the run, which goes on.
bool subscribeObserver(ModuleHost& host, Output& output, const Action& action, Played& played) {
  // Its calls are recorded also in a quiet run, whose output leaves them out (a timeline
  // draws them).
  auto observer = host.makeObserver(action.observer, true, &played.sends);
  played.observers.push_back(observer);
  const auto component = static_cast<kiv::iface::tarvimaintenance::ComponentId>(
      kFirstComponent + played.observers.size());
  const std::string threadName = "subscriber-" + action.observer;
  std::optional<std::string> problem;
  std::thread([&] {
    host.threads().nameCurrent(threadName);
    observer->setSubscribedAt(output.now());
    problem = host.subscribeHere(observer, component);
  }).join();
  if (problem) {
    output.error("line " + std::to_string(action.line) + ": " + action.observer +
                 " could not subscribe: " + *problem);
    played.failed = true;
    return true;
  }
  if (!host.flushWorker()) return false;
  output.subscribed(action.line, action.observer, threadName, output.now());
  return true;
}

// Sends the line's event from `engine` and waits until the module's worker has handled it;
// false when the module did not answer.
bool sendEvent(ModuleHost& host, Output& output, kiv::tuifi::EngineThread& engine,
               const std::string& engineThread, const Action& action, Played& played) {
  const std::size_t index = played.eventsSent;
  output.eventSent(action.line, index, action.event, engineThread, output.now());
  const std::optional<bool> value = flagValueSetBy(action.event);
  if (value) {
    played.sends.add(output.now(), *value);
  } else {
    ++played.startupEvents;
  }
  ++played.eventsSent;
  engine.post(action.event);
  engine.waitUntilIdle();
  // The marker runs after the event's task, which the engine posted before it.
  double handledBy = 0;
  if (!host.flushWorker(&handledBy)) return false;
  output.handled(index, host.workerThread(), handledBy);
  return true;
}

// The scenario's lines in order, the events from an engine thread of the run's own; false
// when the module did not answer.
bool playLines(ModuleHost& host, Output& output, const Scenario& scenario, Played& played) {
  kiv::tuifi::EngineThread engine;
  const std::string engineThread = "engine";
  host.threads().name(engine.threadId(), engineThread);
  for (const Action& action : scenario.actions) {
    // Output that cannot be written ends the scenario; the module is shut down as usual.
    if (output.writeFailed()) break;
    switch (action.kind) {
      case Action::Kind::Subscribe:
        if (!subscribeObserver(host, output, action, played)) return false;
        break;
      case Action::Kind::Event:
        if (!sendEvent(host, output, engine, engineThread, action, played)) return false;
        break;
      case Action::Kind::Pause:
        output.paused(action.line, action.pauseMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(action.pauseMs));
        break;
      case Action::Kind::Prepare:
        output.prepareLine(action.line);
        if (!host.runSteps(Step::RecoverInternal, Step::Start)) return false;
        break;
    }
  }
  return true;
}

// The summary of what each observer heard, and the run's outcome.
Outcome summarizeRun(Output& output, const Played& played) {
  std::vector<ObserverLog> logs;
  std::vector<ObserverSummary> summaries;
  for (const auto& observer : played.observers) {
    logs.push_back(observer->log());
    summaries.push_back(summarize(observer->name(), logs.back().heard));
  }
  output.summary(played.eventsSent, played.startupEvents, summaries,
                 eventToObserverDelays(played.sends, logs));
  return played.failed || output.writeFailed() ? Outcome::Failed : Outcome::Success;
}

}  // namespace

Outcome runScenario(const Options& options, const Scenario& scenario, Output& output) {
  ModuleHost host(options, output);
  if (!host.load("scenario " + scenario.source)) return Outcome::Failed;
  // No step has run: the library can go at once.
  if (output.writeFailed()) return Outcome::Failed;
  if (!host.runSteps(Step::Init, Step::Connect)) return Outcome::Abandoned;

  Played played;
  // The module keeps its observers, and the worker of a run given up on may still call them:
  // they let go of the run before the run's objects go.
  struct DetachObservers {
    std::vector<std::shared_ptr<HostObserver>>& observers;
    ~DetachObservers() {
      for (const auto& observer : observers) observer->detach();
    }
  } detachObservers{played.observers};
  if (!playLines(host, output, scenario, played)) return Outcome::Abandoned;
  if (!scenario.hasPrepare() && !host.runSteps(Step::RecoverInternal, Step::Start)) {
    return Outcome::Abandoned;
  }
  if (!host.runSteps(Step::Stop, Step::Terminate)) return Outcome::Abandoned;
  host.unload();
  return summarizeRun(output, played);
}

}  // namespace kiv::host
