// Unloading the module library at each point of its lifecycle. Every scenario runs in a process
// of its own (a library that stays loaded would otherwise carry over).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "engine_simulator.h"
#include "flag_observer.h"
#include "lifecycle.h"
#include "module_library.h"
#include "tarvimaintenance.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using kiv::iface::qel2::Step;
using kiv::iface::tarvimaintenance::IMaintenanceBroker;
using kiv::tuifi::Event;

const std::string kModulePath = TARV_MODULE_LIBRARY_PATH;

bool stillLoaded(const std::string& path) {
#if defined(_WIN32)
  return GetModuleHandleA(path.c_str()) != nullptr;
#else
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
#endif
}

// Ends the child process: 0 when `failure` is empty, otherwise 1 with the failure on stderr.
[[noreturn]] void finish(const std::string& failure) {
  if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
  std::fflush(stderr);
  std::exit(failure.empty() ? 0 : 1);
}

// Loads the module, runs `steps`, unloads it; returns a failure or empty.
std::string runThenUnload(std::initializer_list<Step> steps, bool expectLoaded) {
  kiv::tuifi::resetEngine();
  {
    kiv::iface::qel2::ModuleLibrary library(kModulePath);
    kiv::iface::qel2::IModule* module = library.getModule("TARV_MAINTENANCE");
    for (const Step step : steps) {
      if (!kiv::iface::qel2::runStep(*module, step, std::chrono::seconds(30))) {
        return std::string(kiv::iface::qel2::stepName(step)) + " was not confirmed";
      }
    }
  }
  if (stillLoaded(kModulePath) != expectLoaded) {
    return expectLoaded ? "the library was unloaded" : "the library is still loaded";
  }
  return {};
}

// After unloading: the broker and the engine still reach what the module left them.
std::string useWhatTheModuleLeftBehind() {
  if (const auto broker = IMaintenanceBroker::GetBroker()) {
    if (!broker->getServer(1)->isAvailable()) return "the server is not available";
    broker->subscribe(1, std::make_shared<kiv::testing::FlagObserver>());
  }
  kiv::tuifi::deliverFromThreads(Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Online), 50, 2);
  kiv::tuifi::deliver(Event::sessionEvent());
  kiv::tuifi::deliver(Event::startupEvent6(5, "after unload"));
  return {};
}

constexpr Step kFullLifecycle[] = {
    Step::Init,           Step::InfraRegister,      Step::Register,       Step::Connect,
    Step::RecoverInternal, Step::RecoverSynchronize, Step::RecoverCleanup, Step::StartupExternal,
    Step::Prepare,        Step::Start,              Step::Stop,           Step::InfraStop,
    Step::Disconnect,     Step::Terminate};

using ModuleUnloadDeathTest = ::testing::Test;

TEST_F(ModuleUnloadDeathTest, AfterAFullLifecycleTheLibraryIsUnloaded) {
  EXPECT_EXIT(
      {
        kiv::tuifi::resetEngine();
        {
          kiv::iface::qel2::ModuleLibrary library(kModulePath);
          for (const Step step : kFullLifecycle) {
            if (!kiv::iface::qel2::runStep(*library.getModule("TARV_MAINTENANCE"), step,
                                           std::chrono::seconds(30))) {
              finish("a step was not confirmed");
            }
          }
        }
        finish(stillLoaded(kModulePath) ? "the library is still loaded" : "");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ModuleUnloadDeathTest, WithoutAnyStepTheLibraryIsUnloaded) {
  EXPECT_EXIT(finish(runThenUnload({}, /*expectLoaded=*/false)), ::testing::ExitedWithCode(0), "");
}

TEST_F(ModuleUnloadDeathTest, AfterInitOnlyTheLibraryIsUnloaded) {
  EXPECT_EXIT(finish(runThenUnload({Step::Init}, /*expectLoaded=*/false)),
              ::testing::ExitedWithCode(0), "");
}

// The broker holds the Server and the engine the event clients: the library stays loaded and
// what they hold keeps working until the process exits.
TEST_F(ModuleUnloadDeathTest, UnloadedWithoutTerminateTheLibraryStaysLoaded) {
  EXPECT_EXIT(
      {
        std::string failure = runThenUnload({Step::Init, Step::Register, Step::Connect},
                                            /*expectLoaded=*/true);
        if (failure.empty()) failure = useWhatTheModuleLeftBehind();
        finish(failure);
      },
      ::testing::ExitedWithCode(0), "");
}

// Terminate without disconnect leaves the engine session open with the module's event clients.
TEST_F(ModuleUnloadDeathTest, TerminatedWithoutDisconnectTheLibraryStaysLoaded) {
  EXPECT_EXIT(
      {
        std::string failure = runThenUnload(
            {Step::Init, Step::Register, Step::Connect, Step::Prepare, Step::Stop, Step::Terminate},
            /*expectLoaded=*/true);
        if (failure.empty()) failure = useWhatTheModuleLeftBehind();
        finish(failure);
      },
      ::testing::ExitedWithCode(0), "");
}

// A component still holds the Server after terminate.
TEST_F(ModuleUnloadDeathTest, AServerStillHeldAfterTerminateKeepsTheLibraryLoaded) {
  EXPECT_EXIT(
      {
        kiv::tuifi::resetEngine();
        std::shared_ptr<kiv::iface::tarvimaintenance::IMaintenanceServer> held;
        {
          kiv::iface::qel2::ModuleLibrary library(kModulePath);
          auto* module = library.getModule("TARV_MAINTENANCE");
          for (const Step step : {Step::Init, Step::Register}) {
            if (!kiv::iface::qel2::runStep(*module, step, std::chrono::seconds(30))) finish("step");
          }
          held = IMaintenanceBroker::GetBroker()->getServer(9);
          for (const Step step : {Step::Connect, Step::Disconnect, Step::Terminate}) {
            if (!kiv::iface::qel2::runStep(*module, step, std::chrono::seconds(30))) finish("step");
          }
        }
        finish(!stillLoaded(kModulePath) ? "the library was unloaded"
               : !held->isAvailable()    ? "the held server is not available"
                                         : "");
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
