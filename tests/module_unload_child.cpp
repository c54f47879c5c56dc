// One sequence of module_unload_test in a process of its own (a library that stays loaded
// would carry over to the next): loads the module library, does what the sequence named by
// the one argument says, unloads the library and checks whether it went. After the unload the
// engine delivers events to whatever the module left it, a held Server is called and held
// references are dropped: had the library's code been unmapped while any of them could reach
// it, the process would crash. Exit status 0 when all went as expected, 1 with the failure on
// standard error, 2 for a wrong argument.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ao_control.h"
#include "engine_simulator.h"
#include "flag_observer.h"
#include "lifecycle.h"
#include "loaded_library.h"
#include "module_library.h"
#include "module_unload_cases.h"
#include "tarv_testing.h"
#include "tarvimaintenance.h"
#include "worker_fixture.h"

namespace {

using kiv::iface::qel2::IModule;
using kiv::iface::qel2::ModuleLibrary;
using kiv::iface::qel2::Step;
using kiv::iface::tarvimaintenance::IMaintenanceBroker;
using kiv::iface::tarvimaintenance::IMaintenanceServer;
using kiv::testing::unload::Action;
using kiv::testing::unload::UnloadCase;
using kiv::tuifi::Event;

const std::string kModulePath = TARV_MODULE_LIBRARY_PATH;
constexpr const char kModuleName[] = "TARV_MAINTENANCE";

// Keeps the first step that was not confirmed.
class FirstUnconfirmed : public kiv::iface::qel2::StepObserver {
 public:
  void stepEnded(Step step, bool confirmed) override {
    if (!confirmed && failure.empty()) {
      failure = std::string(kiv::iface::qel2::stepName(step)) + " was not confirmed";
    }
  }
  std::string failure;
};

// Called on the worker: the first call holds it there until released.
class HoldingObserver : public kiv::iface::tarvimaintenance::IMaintenanceObserver {
 public:
  void onMaintenanceFlag(bool /*value*/) override {
    holding.open();
    released.wait();
  }
  kiv::testing::Latch holding;
  kiv::testing::Latch released;
};

class ThrowingObserver : public kiv::iface::tarvimaintenance::IMaintenanceObserver {
 public:
  void onMaintenanceFlag(bool /*value*/) override {
    throw std::runtime_error("the observer failed");
  }
};

// Subscribes `observer` as component 5; false when no Server is registered.
bool subscribe(std::shared_ptr<kiv::iface::tarvimaintenance::IMaintenanceObserver> observer) {
  const auto broker = IMaintenanceBroker::GetBroker();
  if (!broker) return false;
  broker->subscribe(5, std::move(observer));
  return true;
}

void flushModuleWorker() {
  for (const auto& activeObject : kiv::ao_control::liveActiveObjects(kModuleName)) {
    kiv::testing::flushWorker(*activeObject);
  }
}

// Returns a failure or empty.
std::string runCase(const UnloadCase& unloadCase) {
  kiv::tuifi::resetEngine();
  auto library = std::make_unique<ModuleLibrary>(kModulePath);
  IModule* module = library->getModule(kModuleName);
  std::shared_ptr<IMaintenanceServer> heldServer;
  std::weak_ptr<IMaintenanceServer> weakServer;
  std::shared_ptr<HoldingObserver> holdingObserver;
  // Asked for by Call and not yet seen confirmed: the step and the count that confirms it.
  std::vector<std::pair<Step, std::size_t>> asked;
  for (const Action& action : unloadCase.actions) {
    switch (action.kind) {
      case Action::Kind::Call:
        asked.emplace_back(action.first,
                           kiv::iface::qel2::confirmationCount(*module, action.first) + 1);
        kiv::iface::qel2::callStep(*module, action.first);
        break;
      case Action::Kind::Unconfirmed: {
        const std::size_t before = kiv::iface::qel2::confirmationCount(*module, action.first);
        kiv::iface::qel2::callStep(*module, action.first);
        flushModuleWorker();
        if (kiv::iface::qel2::confirmationCount(*module, action.first) != before) {
          return std::string(kiv::iface::qel2::stepName(action.first)) + " was confirmed";
        }
        break;
      }
      case Action::Kind::HoldingObserver:
        holdingObserver = std::make_shared<HoldingObserver>();
        if (!subscribe(holdingObserver)) return "no Server is registered to subscribe through";
        break;
      case Action::Kind::ThrowingObserver:
        if (!subscribe(std::make_shared<ThrowingObserver>())) {
          return "no Server is registered to subscribe through";
        }
        break;
      case Action::Kind::SecondLoaderUnloads: {
        if (holdingObserver && !holdingObserver->holding.wait()) return "the observer never held";
        ModuleLibrary second(kModulePath);
        if (second.getModule(kModuleName) != module) return "the second loader got another module";
        second.unload();
        if (!kiv::testing::LoadedLibrary::isLoaded(kModulePath)) {
          return "the second loader's unload unloaded the library";
        }
        break;
      }
      case Action::Kind::Release:
        if (holdingObserver) holdingObserver->released.open();
        for (const auto& [step, count] : asked) {
          if (!kiv::iface::qel2::waitForConfirmations(*module, step, count,
                                                      kiv::testing::kHangDeadline)) {
            return std::string(kiv::iface::qel2::stepName(step)) + " was not confirmed";
          }
        }
        asked.clear();
        break;
      case Action::Kind::Steps: {
        FirstUnconfirmed observer;
        if (!kiv::iface::qel2::runSteps(*module, action.first, action.last,
                                        kiv::testing::kHangDeadline, &observer)) {
          return observer.failure;
        }
        break;
      }
      case Action::Kind::HoldServer:
      case Action::Kind::HoldWeakServer: {
        const auto broker = IMaintenanceBroker::GetBroker();
        if (!broker) return "no Server is registered to hold";
        if (action.kind == Action::Kind::HoldServer) {
          heldServer = broker->getServer(7);
        } else {
          weakServer = broker->getServer(8);
        }
        break;
      }
      case Action::Kind::Unload:
        library->unload();
        break;
      case Action::Kind::Reload:
        library.reset();
        library = std::make_unique<ModuleLibrary>(kModulePath);
        module = library->getModule(kModuleName);
        break;
    }
  }
  library.reset();

  // A wrong answer here is reported at the end: what follows must not crash either way.
  std::string failure;
  if (kiv::testing::LoadedLibrary::isLoaded(kModulePath) == unloadCase.unloads) {
    failure = unloadCase.unloads ? "the library is still loaded" : "the library was unloaded";
  }
  // The module instance, and with it its active object, goes with the library's static
  // destructor, and only then.
  const auto live = kiv::ao_control::liveActiveObjects(kModuleName);
  if (failure.empty() && live.size() != (unloadCase.unloads ? 0u : 1u)) {
    failure = "expected " + std::to_string(unloadCase.unloads ? 0 : 1) +
              " live module active objects, found " + std::to_string(live.size());
  }

  // The engine reaches the clients of every session the module left open; the worker then
  // runs the tasks they posted.
  kiv::tuifi::deliverFromThreads(
      std::vector<Event>(50, Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Online)), 2);
  kiv::tuifi::deliver(Event::sessionEvent());
  kiv::tuifi::deliver(Event::startupEvent6(5, "after unload"));
  for (const auto& activeObject : live) kiv::testing::flushWorker(*activeObject);

  if (const auto broker = IMaintenanceBroker::GetBroker()) {
    if (!broker->getServer(1)->isAvailable() && failure.empty()) {
      failure = "the registered Server is not available";
    }
    broker->subscribe(1, std::make_shared<kiv::testing::FlagObserver>());
  }
  if (heldServer && !heldServer->isAvailable() && failure.empty()) {
    failure = "the held Server is not available";
  }
  heldServer.reset();  // the last reference, when terminate has run: the Server goes here
  weakServer.reset();  // the control block goes here
  for (const auto& activeObject : live) kiv::testing::flushWorker(*activeObject);
  // The engine closes the sessions left open and lets their event clients go.
  kiv::tuifi::resetEngine();
  return failure;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    for (const UnloadCase& unloadCase : kiv::testing::unload::unloadCases()) {
      if (unloadCase.name != std::string(argv[1])) continue;
      const std::string failure = runCase(unloadCase);
      if (failure.empty()) return 0;
      std::fprintf(stderr, "module_unload_child %s: %s\n", argv[1], failure.c_str());
      std::fflush(stderr);
      return 1;
    }
  }
  std::fprintf(stderr, "usage: module_unload_child SEQUENCE (one of module_unload_cases.h)\n");
  return 2;
}
