// The controller's part in miniature: the module library loaded by path, its module driven
// through the framework's steps, observers subscribed through the maintenance broker, and a way
// to wait until the module's worker has done everything posted to it.
//
// One thread owns a ModuleHost and calls its operations (the host's main thread);
// prepareConfirmed(), postToWorker() and threads() are any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lifecycle.h"
#include "module_library.h"
#include "observer.h"
#include "options.h"
#include "output.h"
#include "thread_names.h"

namespace kiv::host {

// How a run ended. An abandoned run left the module in a state the host cannot clean up (a
// step or the worker did not answer in time): the process must end without unloading it.
enum class Outcome { Success, Failed, Abandoned };

inline constexpr const char* kModuleName = "TARV_MAINTENANCE";

// The module library a run loads without --module: the k540wtz library beside this program
// (the build tree), or else the one in the installed package's module folder.
std::string defaultModulePath();

class ModuleHost {
 public:
  // Names the calling thread "main".
  ModuleHost(const Options& options, Output& output);
  // Unloads the library unless the run was abandoned.
  ~ModuleHost();

  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // Says what is loaded and played (`run`), then loads the library and obtains the module;
  // false after reporting why not, and at once when the first line could not be written.
  bool load(const std::string& run);

  // Runs the steps of the framework's order from `first` to `last`, each waited for with the
  // timeout and reported. False after reporting a step that was not confirmed in time; the
  // run is then abandoned.
  bool runSteps(kiv::iface::qel2::Step first, kiv::iface::qel2::Step last);

  // Waits until the module's worker has run every task posted to it so far (so every event
  // delivered and every subscription made before has been handled), by posting a marker task
  // to it; with `ranAtMs`, stores when the marker ran, on the output's clock. False after
  // reporting a worker that did not catch up in time; the run is then abandoned.
  bool flushWorker(double* ranAtMs = nullptr);

  // The host's name for the module's worker: the name of its active object (the system's
  // thread name may be cut short). Known once the library is loaded.
  const std::string& workerThread() const { return workerThread_; }

  // Posts `task` to the module's worker, behind everything posted to it so far. Any thread.
  void postToWorker(const std::function<void()>& task);

  // An observer that records what it hears, and with `live` also writes each call.
  std::shared_ptr<HostObserver> makeObserver(const std::string& name, bool live,
                                             const SendLog* sends);

  // Subscribes `observer` through the broker on the calling thread, as a component with the
  // id `component` would. The reason it could not, or nothing.
  std::optional<std::string> subscribeHere(
      const std::shared_ptr<kiv::iface::tarvimaintenance::IMaintenanceObserver>& observer,
      kiv::iface::tarvimaintenance::ComponentId component);

  // Whether the module has confirmed its prepare step. Any thread.
  bool prepareConfirmed() const;

  // Unloads the module library and reports whether it is gone or stays loaded (the module
  // instance is destroyed only when it goes).
  void unload();

  ThreadNames& threads() { return threads_; }
  Output& output() { return output_; }
  const Options& options() const { return options_; }

 private:
  const Options& options_;
  Output& output_;
  ThreadNames threads_;
  std::unique_ptr<kiv::iface::qel2::ModuleLibrary> library_;
  kiv::iface::qel2::IModule* module_ = nullptr;
  std::atomic<bool> inPrepareStep_{false};
  bool abandoned_ = false;
  std::string workerThread_;
};

}  // namespace kiv::host
