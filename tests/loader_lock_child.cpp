// A host process in miniature for loader_lock_test: loads the module library with LoadLibraryA,
// drives it as far as its one argument says, then unloads it or exits with it still loaded.
//
// The module's static instance, and with it the module's active object, is built inside the
// library's process attach and destroyed inside its process detach, both under the loader
// lock. Each mode below meets that lock in another state of the worker:
//
// The library really unloads only while the module has handed nothing out (no step, or init
// alone); after a register or connect step FreeLibrary leaves it loaded, and its module is
// kept until the process ends (the process-exit detach destroys nothing).
//
//   unload-at-once          FreeLibrary right after LoadLibraryA: the worker, started under the
//                           loader lock, may not have run a single instruction yet
//   unload-idle             the load posted and traced nothing; the worker has run a task;
//                           no lifecycle; then FreeLibrary
//   unload-after-init       the init step confirmed, then FreeLibrary: the module's objects and
//                           its active object are released under the loader lock
//   unload-after-lifecycle  all fourteen steps confirmed, then FreeLibrary, which leaves the
//                           library loaded and its worker running; then the process exits
//   reload                  init and FreeLibrary; a new load with a full lifecycle and
//                           FreeLibrary; a third load, which finds the same module, and a
//                           second full lifecycle on it; then the process exits
//   unload-then-exit        init, FreeLibrary, and the process exits right after the host's
//                           wait for the released worker
//   exit-loaded             init to prepare confirmed, then the process exits with the module
//                           loaded (the system ends the worker before the detach)
//   exit-busy               the process exits while the worker is inside a long task
//
// After every FreeLibrary the child, like any host, waits until the worker threads released
// under the loader lock have ended (the active object cannot wait for that there).
//
// Each stage reached is printed as "stage: <name>" on standard output; the exit status is 0
// when every stage went as expected. A deadlock shows as a process that never exits.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "ao_control.h"
#include "library_loading.h"
#include "lifecycle.h"
#include "qel2_module.h"
#include "tarv_testing.h"

namespace {

using kiv::iface::qel2::IModule;
using kiv::iface::qel2::Step;

constexpr const char kModuleName[] = "TARV_MAINTENANCE";
constexpr std::chrono::milliseconds kStepDeadline{std::chrono::seconds(30)};

void stage(const char* name) {
  std::printf("stage: %s\n", name);
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "loader_lock_child: %s\n", what.c_str());
  std::fflush(stderr);
  std::exit(1);
}

std::string moduleLibraryPath() {
  const auto folder = kiv::library_loading::programFolder();
  if (!folder) fail("cannot tell where this program is");
  return *folder + "\\k540wtz.dll";
}

HMODULE loadModuleLibrary() {
  const std::string path = moduleLibraryPath();
  const auto library = static_cast<HMODULE>(kiv::library_loading::load(path));
  if (library == nullptr) {
    fail("LoadLibraryA(" + path + ") failed with " + kiv::library_loading::lastError());
  }
  stage("loaded");
  return library;
}

IModule& moduleOf(HMODULE library) {
  using GetModuleFunction = IModule* (*)(const std::string&);
  const auto getQel2Module =
      reinterpret_cast<GetModuleFunction>(kiv::library_loading::find(library, "GetQel2Module"));
  if (getQel2Module == nullptr) fail("the module library has no GetQel2Module");
  IModule* module = getQel2Module(kModuleName);
  if (module == nullptr) fail("GetQel2Module(\"TARV_MAINTENANCE\") answered null");
  return *module;
}

// Names the step that was not confirmed, so the parent's failure message says which.
class FailOnUnconfirmedStep : public kiv::iface::qel2::StepObserver {
 public:
  void stepEnded(Step step, bool confirmed) override {
    if (!confirmed) {
      fail(std::string(kiv::iface::qel2::stepName(step)) + " was not confirmed in time");
    }
  }
};

// The framework's steps from init up to `last`, each confirmed in time or the child fails.
void runSteps(IModule& module, Step last) {
  FailOnUnconfirmedStep failOnUnconfirmed;
  kiv::iface::qel2::runSteps(module, Step::Init, last, kStepDeadline, &failOnUnconfirmed);
}

// The module's active object, reached through the stand-in's control interface. The caller
// must drop the reference again before the library is unloaded.
std::shared_ptr<kiv::iface::ao::IActiveObject> moduleActiveObject() {
  auto live = kiv::ao_control::liveActiveObjects(kModuleName);
  if (live.size() != 1) {
    fail("expected one live active object \"TARV_MAINTENANCE\", found " +
         std::to_string(live.size()));
  }
  return live.front();
}

// Runs a task on the module's worker that hands back a handle to the worker thread, so that
// its end can be awaited after the unload.
HANDLE workerThreadHandle() {
  auto shared = std::make_shared<HANDLE>(nullptr);
  auto ran = std::make_shared<kiv::testing::Latch>();
  moduleActiveObject()->post([shared, ran] {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), shared.get(),
                    SYNCHRONIZE, FALSE, 0);
    ran->open();
  });
  if (!ran->wait()) fail("the module's worker did not run a task");
  if (*shared == nullptr) fail("no handle to the module's worker thread");
  return *shared;
}

void unload(HMODULE library) {
  if (!kiv::library_loading::unload(library)) fail("FreeLibrary failed");
  stage("unloaded");
  // An active object released under the loader lock could not wait for its worker thread to
  // end: the host waits for that now.
  if (!kiv::ao_control::awaitReleasedWorkers(kiv::testing::kHangDeadline)) {
    fail("a worker thread released at the unload did not end");
  }
}

// After unload() the worker has ended: no more waiting.
void checkWorkerEnded(HANDLE worker) {
  const DWORD waited = WaitForSingleObject(worker, 0);
  CloseHandle(worker);
  if (waited != WAIT_OBJECT_0) fail("the module's worker thread still ran after the unload");
  stage("worker ended");
}

// After FreeLibrary: whether the library is still mapped in the process.
void reportWhetherLoaded() {
  stage(kiv::library_loading::isLoaded(moduleLibraryPath()) ? "library stayed loaded"
                                                            : "library gone");
}

// Init only, then FreeLibrary: the library goes, and its worker with it.
void initThenUnload() {
  HMODULE library = loadModuleLibrary();
  runSteps(moduleOf(library), Step::Init);
  stage("init confirmed");
  const HANDLE worker = workerThreadHandle();
  unload(library);
  reportWhetherLoaded();
  checkWorkerEnded(worker);
}

// A full lifecycle, then FreeLibrary: the library stays, with its module and worker.
IModule& fullLifecycleThenUnload() {
  HMODULE library = loadModuleLibrary();
  IModule& module = moduleOf(library);
  runSteps(module, Step::Terminate);
  stage("lifecycle confirmed");
  unload(library);
  reportWhetherLoaded();
  CloseHandle(workerThreadHandle());
  stage("worker still runs");
  return module;
}

int run(const std::string& mode) {
  if (mode == "unload-at-once") {
    unload(loadModuleLibrary());
  } else if (mode == "unload-idle") {
    HMODULE library = nullptr;
    {
      // The load constructs the module and its active object and does nothing else.
      const kiv::testing::RecordCapture records(/*traceLevel=*/2);
      library = loadModuleLibrary();
      if (!records.records().empty()) fail("the load wrote diagnostics records");
    }
    {
      const auto activeObject = moduleActiveObject();
      if (activeObject->pendingTasks() + activeObject->executedTasks() != 0) {
        fail("a task was posted while the library loaded");
      }
    }
    stage("nothing ran at load");
    const HANDLE worker = workerThreadHandle();
    stage("worker ran a task");
    unload(library);
    checkWorkerEnded(worker);
  } else if (mode == "unload-after-init") {
    initThenUnload();
  } else if (mode == "unload-after-lifecycle") {
    fullLifecycleThenUnload();
    stage("exiting");
  } else if (mode == "reload") {
    initThenUnload();
    IModule& first = fullLifecycleThenUnload();
    IModule& again = moduleOf(loadModuleLibrary());
    if (&again != &first) fail("the library that stayed loaded gave another module");
    runSteps(again, Step::Terminate);
    stage("lifecycle confirmed");
    stage("exiting");
  } else if (mode == "unload-then-exit") {
    HMODULE library = loadModuleLibrary();
    runSteps(moduleOf(library), Step::Init);
    stage("init confirmed");
    unload(library);
    stage("exiting");
  } else if (mode == "exit-loaded") {
    runSteps(moduleOf(loadModuleLibrary()), Step::Prepare);
    stage("prepared");
    stage("exiting");
  } else if (mode == "exit-busy") {
    loadModuleLibrary();
    auto busy = std::make_shared<kiv::testing::Latch>();
    moduleActiveObject()->post([busy] {
      busy->open();
      // Far longer than the test waits for this process: only the system can end this task.
      std::this_thread::sleep_for(std::chrono::hours(1));
    });
    if (!busy->wait()) fail("the module's worker did not start the long task");
    stage("worker busy");
    stage("exiting");
  } else {
    std::fprintf(stderr, "loader_lock_child: unknown mode '%s'\n", mode.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: loader_lock_child unload-at-once|unload-idle|unload-after-init|"
                 "unload-after-lifecycle|reload|unload-then-exit|exit-loaded|exit-busy\n");
    return 2;
  }
  return run(argv[1]);
}
