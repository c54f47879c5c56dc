#include "runner.h"

#include <chrono>
#include <thread>

namespace kiv::host {

using kiv::iface::qel2::Step;

namespace {

// Component ids the scenario's observers subscribe with, one each.
constexpr kiv::iface::tarvimaintenance::ComponentId kFirstComponent = 100;

}  // namespace

Outcome runScenario(const Options& options, const Scenario& scenario, Output& output) {
  ModuleHost host(options, output);
  if (!host.load("scenario " + scenario.source)) return Outcome::Failed;
  // No step has run: the library can go at once.
  if (output.writeFailed()) return Outcome::Failed;
  if (!host.runSteps(Step::Init, Step::Connect)) return Outcome::Abandoned;

  SendLog sends;
  std::vector<std::shared_ptr<HostObserver>> observers;
  // The module keeps its observers, and the worker of a run given up on may still call them:
  // they let go of the run before the run's objects go.
  struct DetachObservers {
    std::vector<std::shared_ptr<HostObserver>>& observers;
    ~DetachObservers() {
      for (const auto& observer : observers) observer->detach();
    }
  } detachObservers{observers};
  std::size_t eventsSent = 0;
  std::size_t startupEvents = 0;
  bool failed = false;
  {
    kiv::tuifi::EngineThread engine;
    const std::string engineThread = "engine";
    host.threads().name(engine.threadId(), engineThread);
    for (const Action& action : scenario.actions) {
      // Output that cannot be written ends the scenario; the module is shut down as usual.
      if (output.writeFailed()) break;
      switch (action.kind) {
        case Action::Kind::Subscribe: {
          // Its calls are recorded also in a quiet run, whose output leaves them out (a
          // timeline draws them).
          auto observer = host.makeObserver(action.observer, true, &sends);
          observers.push_back(observer);
          const auto component = static_cast<kiv::iface::tarvimaintenance::ComponentId>(
              kFirstComponent + observers.size());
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
            failed = true;
            break;
          }
          if (!host.flushWorker()) return Outcome::Abandoned;
          output.subscribed(action.line, action.observer, threadName, output.now());
          break;
        }
        case Action::Kind::Event: {
          const std::size_t index = eventsSent;
          output.eventSent(action.line, index, action.event, engineThread, output.now());
          const std::optional<bool> value = flagValueSetBy(action.event);
          if (value) {
            sends.add(output.now(), *value);
          } else {
            ++startupEvents;
          }
          ++eventsSent;
          engine.post(action.event);
          engine.waitUntilIdle();
          // The marker runs after the event's task, which the engine posted before it.
          double handledBy = 0;
          if (!host.flushWorker(&handledBy)) return Outcome::Abandoned;
          output.handled(index, host.workerThread(), handledBy);
          break;
        }
        case Action::Kind::Pause:
          output.paused(action.line, action.pauseMs);
          std::this_thread::sleep_for(std::chrono::milliseconds(action.pauseMs));
          break;
        case Action::Kind::Prepare:
          output.prepareLine(action.line);
          if (!host.runSteps(Step::RecoverInternal, Step::Start)) return Outcome::Abandoned;
          break;
      }
    }
  }
  if (!scenario.hasPrepare() && !host.runSteps(Step::RecoverInternal, Step::Start)) {
    return Outcome::Abandoned;
  }
  if (!host.runSteps(Step::Stop, Step::Terminate)) return Outcome::Abandoned;
  host.unload();

  std::vector<ObserverLog> logs;
  std::vector<ObserverSummary> summaries;
  for (const auto& observer : observers) {
    logs.push_back(observer->log());
    summaries.push_back(summarize(observer->name(), logs.back().heard));
  }
  output.summary(eventsSent, startupEvents, summaries, eventToObserverDelays(sends, logs));
  return failed || output.writeFailed() ? Outcome::Failed : Outcome::Success;
}

}  // namespace kiv::host
