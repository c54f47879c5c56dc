// One sequence of module_unload_test in a process of its own (a library that stays loaded
// would carry over to the next): loads the module library, does what the sequence named by
// the one argument says, unloads the library and checks whether it went. After the unload the
// engine delivers events to whatever the module left it, a held Server is called and held
// references are dropped: had the library's code been unmapped while any of them could reach
// it, the process would crash. Exit status 0 when all went as expected, 1 with the failure on
// standard error, 2 for a wrong argument.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ao_control.h"
#include "broker_control.h"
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

// The built module library, or the one TARV_UNLOAD_MODULE names (a mutant of it).
const std::string kModulePath = [] {
  const char* const chosen = std::getenv("TARV_UNLOAD_MODULE");
  return std::string(chosen != nullptr && *chosen != '\0' ? chosen : TARV_MODULE_LIBRARY_PATH);
}();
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

// Returns a failure or empty.
std::string runCase(const UnloadCase& unloadCase) {
  kiv::tuifi::resetEngine();
  auto library = std::make_unique<ModuleLibrary>(kModulePath);
  IModule* module = library->getModule(kModuleName);
  std::shared_ptr<IMaintenanceServer> heldServer;
  std::weak_ptr<IMaintenanceServer> weakServer;
  for (const Action& action : unloadCase.actions) {
    switch (action.kind) {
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

// A host that breaks the contract on purpose: it holds the library by one handle only and
// drops it at the moment the module hands something out (the Server to the broker at the
// register step, the session client to the engine at the connect step, reached here without a
// register step), while that step's task is still running. The library must have been marked
// as never to be unloaded before the hand-out: it then stays loaded and the step ends and is
// confirmed; marked later, the task goes on in unmapped code.
std::string dropAtHandOut(const std::string& handOut) {
  kiv::tuifi::resetEngine();
  kiv::testing::LoadedLibrary library(kModulePath);
  const auto getModule =
      library.function<kiv::iface::qel2::IModule*(const std::string&)>("GetQel2Module");
  if (getModule == nullptr) return "no GetQel2Module";
  IModule* const module = getModule(kModuleName);
  if (module == nullptr) return "no module";
  if (!kiv::iface::qel2::runStep(*module, Step::Init, kiv::testing::kHangDeadline)) {
    return "init was not confirmed";
  }
  Step step = Step::Register;
  if (handOut == "register") {
    kiv::broker_control::setRegistrationListener([&](bool registered) {
      if (registered) library.unload();
    });
  } else if (handOut == "connect") {
    step = Step::Connect;
    kiv::tuifi::setCallHook([&](const kiv::tuifi::LibraryCall& call) {
      if (call.kind == kiv::tuifi::LibraryCall::Kind::CreateSession) library.unload();
    });
  } else {
    return "no such hand-out: " + handOut;
  }
  kiv::iface::qel2::callStep(*module, step);
  const bool confirmed =
      kiv::iface::qel2::waitForConfirmations(*module, step, 1, kiv::testing::kHangDeadline);
  kiv::broker_control::setRegistrationListener(nullptr);
  kiv::tuifi::setCallHook(nullptr);
  if (!confirmed) return std::string(kiv::iface::qel2::stepName(step)) + " was not confirmed";
  if (!kiv::testing::LoadedLibrary::isLoaded(kModulePath)) return "the library was unloaded";
  kiv::tuifi::resetEngine();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--drop-at-hand-out") {
    const std::string failure = dropAtHandOut(argv[2]);
    if (failure.empty()) return 0;
    std::fprintf(stderr, "module_unload_child --drop-at-hand-out %s: %s\n", argv[2],
                 failure.c_str());
    std::fflush(stderr);
    return 1;
  }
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
