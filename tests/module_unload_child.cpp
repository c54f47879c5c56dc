// One sequence of module_unload_test in a process of its own (a library that stays loaded
// would carry over to the next): loads the module library, does what the sequence named by
// the one argument says, unloads the library and checks whether it went. After the unload the
// engine delivers events to whatever the module left it, a held Server is called and held
// references are dropped: had the library's code been unmapped while any of them could reach
// it, the process would crash. Exit status 0 when all went as expected, 1 with the failure on
// standard error, 2 for a wrong argument.
//
// The exit sequences (exitCases) end this process, or a forked child of it, with the module at
// work: their library is never unloaded by the host (it is held through a pointer that is never
// freed, as a host that exits with the module loaded holds it), so what runs at exit is the
// system's own doing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
using kiv::testing::unload::ExitCase;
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
        // Set up here, not by the worker's first wait (see module_library_test).
        holdingObserver->released.wait(std::chrono::milliseconds(0));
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

// The library of an exit sequence: loaded once, never unloaded by the host.
IModule& loadedForGood() {
  static ModuleLibrary* const library = new ModuleLibrary(kModulePath);
  IModule* module = library->getModule(kModuleName);
  if (module == nullptr) {
    std::fprintf(stderr, "module_unload_child: GetQel2Module answered null\n");
    std::exit(1);
  }
  return *module;
}

// The host's own exit handler, registered before the library is loaded so that it runs after
// the library's static destructors (on Linux; on Windows those run later, when the process
// detaches the library): it lets the worker go on during the exit until `step` is confirmed
// for the `count`th time, and opens `exiting` first. A module destroyed at exit fails here at
// once, not only when the worker happens to be slower than the exit.
struct DuringExit {
  IModule* module = nullptr;
  Step step = Step::Init;
  std::size_t count = 0;
  kiv::testing::Latch exiting;
};

DuringExit& duringExit() {
  static DuringExit* const instance = new DuringExit;  // used until the process ends
  return *instance;
}

void awaitConfirmationDuringExit() {
  DuringExit& wanted = duringExit();
  wanted.exiting.open();
  if (wanted.module == nullptr) return;
  if (!kiv::iface::qel2::waitForConfirmations(*wanted.module, wanted.step, wanted.count,
                                              std::chrono::seconds(10))) {
    std::fprintf(stderr, "module_unload_child: %s was not confirmed during the exit\n",
                 kiv::iface::qel2::stepName(wanted.step));
    std::fflush(stderr);
    std::_Exit(1);
  }
}

// Before the library is loaded.
void letTheWorkerRunDuringExit() { std::atexit(awaitConfirmationDuringExit); }

// From now on the exit waits for the next confirmation of `step`.
void awaitAtExit(IModule& module, Step step) {
  DuringExit& wanted = duringExit();
  wanted.count = kiv::iface::qel2::confirmationCount(module, step) + 1;
  wanted.step = step;
  wanted.module = &module;
}

// Runs the framework's steps from init up to the one before `step`; false when one was not
// confirmed.
bool stepsBefore(IModule& module, Step step) {
  if (step == Step::Init) return true;
  const auto at = std::find(kiv::iface::qel2::kLifecycleOrder.begin(),
                            kiv::iface::qel2::kLifecycleOrder.end(), step);
  return kiv::iface::qel2::runSteps(module, Step::Init, *(at - 1), kiv::testing::kHangDeadline);
}

void subscribeIfRegistered(kiv::iface::tarvimaintenance::ComponentId caller) {
  if (const auto broker = IMaintenanceBroker::GetBroker()) {
    broker->subscribe(caller, std::make_shared<kiv::testing::FlagObserver>());
  }
}

// Ends the process from the worker, while the prepare step's pass over the observers runs.
class ExitingObserver : public kiv::iface::tarvimaintenance::IMaintenanceObserver {
 public:
  void onMaintenanceFlag(bool /*value*/) override { std::exit(0); }
};

// Returns a failure or empty, unless the process ends first.
std::string runExitCase(const ExitCase& exitCase) {
  kiv::tuifi::resetEngine();
  using Kind = ExitCase::Kind;
  switch (exitCase.kind) {
    case Kind::ExitWhileConnectWaits: {
      letTheWorkerRunDuringExit();
      IModule& module = loadedForGood();
      if (!stepsBefore(module, Step::Connect)) return "a step before connect was not confirmed";
      static kiv::testing::Latch* const entered = new kiv::testing::Latch;
      // The engine is slow to open the session: it answers once the process is exiting, so
      // the worker is still inside the connect step when the exit handlers run.
      kiv::tuifi::setCallHook([](const kiv::tuifi::LibraryCall& call) {
        if (call.kind != kiv::tuifi::LibraryCall::Kind::CreateSession) return;
        entered->open();
        duringExit().exiting.wait();
      });
      awaitAtExit(module, Step::Connect);
      kiv::iface::qel2::callStep(module, Step::Connect);
      if (!entered->wait()) return "the connect step did not reach the engine";
      return {};  // main returns at once
    }
    case Kind::ExitRightAfterStep: {
      letTheWorkerRunDuringExit();
      IModule& module = loadedForGood();
      if (!stepsBefore(module, exitCase.step)) return "a step before the last was not confirmed";
      subscribeIfRegistered(2);
      awaitAtExit(module, exitCase.step);
      kiv::iface::qel2::callStep(module, exitCase.step);
      subscribeIfRegistered(3);  // queued behind the step
      return {};                 // main returns at once
    }
    case Kind::ExitDuringEventStorm: {
      IModule& module = loadedForGood();
      if (!kiv::iface::qel2::runSteps(module, Step::Init, Step::Start,
                                      kiv::testing::kHangDeadline)) {
        return "the first lifecycle was not confirmed up to its start step";
      }
      // The engine delivers from a thread of its own, a component subscribes, and after a
      // while that differs from run to run the component ends the process.
      std::thread([] {
        for (int i = 0;; ++i) {
          kiv::tuifi::deliver(
              Event::connectionMode(i % 2 == 0 ? kiv::iface::tuifi::ConnectionMode_Online
                                               : kiv::iface::tuifi::ConnectionMode_Offline));
        }
      }).detach();
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      const auto delay = std::chrono::microseconds(
          std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 20000);
      std::thread([delay] {
        const auto until = std::chrono::steady_clock::now() + delay;
        while (std::chrono::steady_clock::now() < until) {
          subscribeIfRegistered(4);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::exit(0);
      }).detach();
      for (;;) {
        if (!kiv::iface::qel2::runSteps(module, Step::Stop, Step::Terminate,
                                        kiv::testing::kHangDeadline) ||
            !kiv::iface::qel2::runSteps(module, Step::Init, Step::Start,
                                        kiv::testing::kHangDeadline)) {
          return "a step of the lifecycles was not confirmed";
        }
      }
    }
    case Kind::ExitInsideObserver: {
      IModule& module = loadedForGood();
      if (!stepsBefore(module, Step::Prepare)) return "a step before prepare was not confirmed";
      IMaintenanceBroker::GetBroker()->subscribe(5, std::make_shared<ExitingObserver>());
      subscribeIfRegistered(6);
      kiv::iface::qel2::runStep(module, Step::Prepare, kiv::testing::kHangDeadline);
      return "the observer that ends the process was not called";
    }
    case Kind::UnloadOnWorker: {
      ModuleLibrary library(kModulePath);
      const auto done = std::make_shared<kiv::testing::Latch>();
      const auto dropped = std::make_shared<kiv::testing::Latch>();
      {
        const auto live = kiv::ao_control::liveActiveObjects(kModuleName);
        if (live.size() != 1) return "expected one live module active object";
        // The task waits until this thread has let the active object go: the unload then
        // releases its last reference, on the worker itself.
        live.front()->post([&library, done, dropped] {
          if (dropped->wait()) library.unload();
          done->open();
        });
      }
      dropped->open();
      if (!done->wait()) return "the unload on the module's worker did not return";
      if (ModuleLibrary::isLoaded(kModulePath)) return "the library is still loaded";
      if (!kiv::ao_control::awaitReleasedWorkers(kiv::testing::kHangDeadline)) {
        return "the worker released by the unload did not end";
      }
      return {};
    }
    case Kind::ForkThenExit: {
#if defined(_WIN32)
      return "fork is not available here";
#else
      IModule& module = loadedForGood();
      if (exitCase.step == Step::Init) {
        // No step, but the worker has started and run a task.
        const auto live = kiv::ao_control::liveActiveObjects(kModuleName);
        if (live.size() != 1) return "expected one live module active object";
        kiv::testing::flushWorker(*live.front());
      } else if (!kiv::iface::qel2::runSteps(module, Step::Init, exitCase.step,
                                             kiv::testing::kHangDeadline)) {
        return "a step before the fork was not confirmed";
      }
      const pid_t child = fork();
      if (child < 0) return "fork failed";
      // The host contract allows a child only exec or _exit; this one calls exit anyway.
      if (child == 0) std::exit(0);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      int status = 0;
      for (;;) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (ended < 0) return "waitpid failed";
        if (std::chrono::steady_clock::now() > deadline) {
          kill(child, SIGKILL);
          waitpid(child, &status, 0);
          return "the forked child did not end: it hung in exit";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "the forked child did not exit with status 0 (status " + std::to_string(status) +
               ")";
      }
      return {};
#endif
    }
  }
  return "unknown exit sequence";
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
    for (const ExitCase& exitCase : kiv::testing::unload::exitCases()) {
      if (exitCase.name != std::string(argv[1])) continue;
      const std::string failure = runExitCase(exitCase);
      if (failure.empty()) return 0;
      std::fprintf(stderr, "module_unload_child %s: %s\n", argv[1], failure.c_str());
      std::fflush(stderr);
      return 1;
    }
  }
  std::fprintf(stderr, "usage: module_unload_child SEQUENCE (one of module_unload_cases.h)\n");
  return 2;
}
