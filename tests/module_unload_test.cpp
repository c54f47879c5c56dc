// Unloading the module library after sequences of lifecycle steps, with the Server held or
// only weakly referenced, and with the host going on through its old module pointer after the
// unload. Every sequence runs in a process of its own (a library that stays loaded would carry
// over), which must end within a deadline. After the unload the engine delivers events to
// whatever the module left it, a held Server is called and held references are dropped: had
// the library's code been unmapped while any of them could reach it, the process would crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ao_control.h"
#include "engine_simulator.h"
#include "flag_observer.h"
#include "lifecycle.h"
#include "module_library.h"
#include "tarv_testing.h"
#include "tarvimaintenance.h"
#include "worker_fixture.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

using kiv::iface::qel2::IModule;
using kiv::iface::qel2::ModuleLibrary;
using kiv::iface::qel2::Step;
using kiv::iface::tarvimaintenance::IMaintenanceBroker;
using kiv::iface::tarvimaintenance::IMaintenanceServer;
using kiv::tuifi::Event;

const std::string kModulePath = TARV_MODULE_LIBRARY_PATH;
constexpr const char kModuleName[] = "TARV_MAINTENANCE";

bool stillLoaded(const std::string& path) {
#if defined(_WIN32)
  return GetModuleHandleA(path.c_str()) != nullptr;
#else
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
#endif
}

// Ends this process with exit code 3 if it still runs kHangDeadline after arm(): a hang in an
// unload or a step shows as a failure instead of a test that never ends. Ends it hard, without
// the loader, which a hanging unload may hold.
class Deadline {
 public:
  void arm(std::string what) {
    watch_ = std::thread([this, what = std::move(what)] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (changed_.wait_for(lock, kiv::testing::kHangDeadline, [this] { return disarmed_; })) {
        return;
      }
      std::fprintf(stderr, "%s: still running after %lld s\n", what.c_str(),
                   static_cast<long long>(kiv::testing::kHangDeadline.count()));
      std::fflush(stderr);
#if defined(_WIN32)
      TerminateProcess(GetCurrentProcess(), 3);
#else
      _exit(3);
#endif
    });
  }
  void disarm() {
    if (!watch_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      disarmed_ = true;
    }
    changed_.notify_all();
    watch_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool disarmed_ = false;
  std::thread watch_;
};

Deadline& deadline() {
  static Deadline* const instance = new Deadline;  // never destroyed: used until exit
  return *instance;
}

// Ends the child process: 0 when `failure` is empty, otherwise 1 with the failure on stderr.
[[noreturn]] void finish(const std::string& failure) {
  deadline().disarm();
  if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
  std::fflush(stderr);
  std::exit(failure.empty() ? 0 : 1);
}

// What the host does, in order.
enum class Do {
  Init,
  Register,
  Connect,
  Prepare,
  Stop,
  Disconnect,
  Terminate,
  FullLifecycle,   // the framework's fourteen steps
  HoldServer,      // a component takes the registered Server from the broker and keeps it
  HoldWeakServer,  // ... keeps only a weak reference to it
  Unload,          // the host unloads the library and goes on with its old module pointer
  Reload,          // the host unloads the library, loads it again and obtains the module anew
};

struct UnloadCase {
  const char* name;
  std::vector<Do> actions;  // then the host unloads the library
  bool unloads;             // whether the library is gone after that
};

void PrintTo(const UnloadCase& unloadCase, std::ostream* out) { *out << unloadCase.name; }

Step stepOf(Do action) {
  switch (action) {
    case Do::Init: return Step::Init;
    case Do::Register: return Step::Register;
    case Do::Connect: return Step::Connect;
    case Do::Prepare: return Step::Prepare;
    case Do::Stop: return Step::Stop;
    case Do::Disconnect: return Step::Disconnect;
    default: return Step::Terminate;
  }
}

std::string runStep(IModule& module, Step step) {
  if (kiv::iface::qel2::runStep(module, step, kiv::testing::kHangDeadline)) return {};
  return std::string(kiv::iface::qel2::stepName(step)) + " was not confirmed";
}

// The child process's part: returns a failure or empty.
std::string runCase(const UnloadCase& unloadCase) {
  deadline().arm(unloadCase.name);
  kiv::tuifi::resetEngine();
  auto library = std::make_unique<ModuleLibrary>(kModulePath);
  IModule* module = library->getModule(kModuleName);
  std::shared_ptr<IMaintenanceServer> heldServer;
  std::weak_ptr<IMaintenanceServer> weakServer;
  for (const Do action : unloadCase.actions) {
    std::string failure;
    switch (action) {
      case Do::FullLifecycle:
        for (const Step step : kiv::iface::qel2::kLifecycleOrder) {
          if (failure.empty()) failure = runStep(*module, step);
        }
        break;
      case Do::HoldServer:
      case Do::HoldWeakServer: {
        const auto broker = IMaintenanceBroker::GetBroker();
        if (!broker) return "no Server is registered to hold";
        if (action == Do::HoldServer) {
          heldServer = broker->getServer(7);
        } else {
          weakServer = broker->getServer(8);
        }
        break;
      }
      case Do::Unload:
        library->unload();
        break;
      case Do::Reload:
        library.reset();
        library = std::make_unique<ModuleLibrary>(kModulePath);
        module = library->getModule(kModuleName);
        break;
      default:
        failure = runStep(*module, stepOf(action));
    }
    if (!failure.empty()) return failure;
  }
  library.reset();

  // A wrong answer here is reported at the end: what follows must not crash either way.
  std::string failure;
  if (stillLoaded(kModulePath) == unloadCase.unloads) {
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

class ModuleUnloadDeathTest : public ::testing::TestWithParam<UnloadCase> {};

TEST_P(ModuleUnloadDeathTest, UnloadAfter) {
  EXPECT_EXIT(finish(runCase(GetParam())), ::testing::ExitedWithCode(0), "");
}

// Nothing is handed out before the register step (the Server, to the broker) or the connect
// step (the event clients, to the engine); from then on the library stays loaded.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ModuleUnloadDeathTest,
    ::testing::Values(
        UnloadCase{"NoStep", {}, true},
        UnloadCase{"InitOnly", {Do::Init}, true},
        UnloadCase{"InitTwice", {Do::Init, Do::Init}, true},
        UnloadCase{"InitThenTerminate", {Do::Init, Do::Terminate}, true},
        // Steps before any init find no objects and hand nothing out.
        UnloadCase{"StepsBeforeInit", {Do::Register, Do::Connect, Do::Init}, true},
        UnloadCase{"InitOnlyThenReloadedForAFullLifecycle",
                   {Do::Init, Do::Reload, Do::FullLifecycle}, false},
        UnloadCase{"FullLifecycle", {Do::FullLifecycle}, false},
        UnloadCase{"FullLifecycleTwice", {Do::FullLifecycle, Do::FullLifecycle}, false},
        UnloadCase{"RegisteredThenTerminated", {Do::Init, Do::Register, Do::Terminate}, false},
        UnloadCase{"ConnectedThenDisconnectedAndTerminated",
                   {Do::Init, Do::Connect, Do::Disconnect, Do::Terminate}, false},
        UnloadCase{"NoTerminate", {Do::Init, Do::Register, Do::Connect}, false},
        UnloadCase{"TerminateWithoutDisconnect",
                   {Do::Init, Do::Register, Do::Connect, Do::Prepare, Do::Stop, Do::Terminate},
                   false},
        UnloadCase{"FirstOfTwoSessionsNeverClosed",
                   {Do::Init, Do::Connect, Do::Connect, Do::Disconnect, Do::Terminate}, false},
        UnloadCase{"SecondInitWhileConnected",
                   {Do::Init, Do::Register, Do::Connect, Do::Init, Do::Disconnect, Do::Terminate},
                   false},
        UnloadCase{"TerminateWithoutDisconnectThenACompleteCycle",
                   {Do::Init, Do::Connect, Do::Terminate, Do::Init, Do::Connect, Do::Disconnect,
                    Do::Terminate},
                   false},
        UnloadCase{"ServerHeldThroughACompleteCycle",
                   {Do::Init, Do::Register, Do::HoldServer, Do::Connect, Do::Disconnect,
                    Do::Terminate},
                   false},
        UnloadCase{"ServerOfAnEarlierCycleHeld",
                   {Do::Init, Do::Register, Do::HoldServer, Do::Terminate, Do::Init,
                    Do::Register, Do::Terminate},
                   false},
        UnloadCase{"OnlyAWeakReferenceToTheServerHeld",
                   {Do::Init, Do::Register, Do::HoldWeakServer, Do::Terminate}, false},
        // The host unloads early and then still drives the module through its old pointer;
        // the terminate step's task drops the last references on the worker.
        UnloadCase{"ModuleUsedAfterAnEarlyUnload",
                   {Do::Init, Do::Register, Do::Connect, Do::Unload, Do::Disconnect,
                    Do::Terminate},
                   false}),
    [](const ::testing::TestParamInfo<UnloadCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

}  // namespace
