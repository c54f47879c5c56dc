#include "module_host.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "ao_control.h"

namespace kiv::host {

using kiv::iface::qel2::Step;
using kiv::iface::tarvimaintenance::IMaintenanceBroker;

// The module library beside this program (the build tree), or else in the module folder of
// the installed package, TARV_MODULE_DIR_FROM_PROGRAM relative to this program's folder.
std::string defaultModulePath() {
  const std::filesystem::path beside = kiv::iface::qel2::ModuleLibrary::besideProgram("k540wtz");
  std::error_code error;
  if (std::filesystem::exists(beside, error)) return beside.string();
  const std::filesystem::path installed =
      (beside.parent_path() / TARV_MODULE_DIR_FROM_PROGRAM / beside.filename()).lexically_normal();
  if (std::filesystem::exists(installed, error)) return installed.string();
  return beside.string();
}

ModuleHost::ModuleHost(const Options& options, Output& output)
    : options_(options), output_(output) {
  threads_.nameCurrent("main");
}

ModuleHost::~ModuleHost() {
  // An abandoned module may still have tasks in flight that run its code: keep it mapped for
  // the little time the process has left.
  if (abandoned_) static_cast<void>(library_.release());
}

bool ModuleHost::load(const std::string& run) {
  const std::string path = options_.modulePath.empty() ? defaultModulePath() : options_.modulePath;
  // Said before the library is loaded: a run whose output cannot be written loads nothing.
  output_.started(path, run, threads_.current());
  if (output_.writeFailed()) return false;
  try {
    library_ = std::make_unique<kiv::iface::qel2::ModuleLibrary>(path);
  } catch (const std::exception& failure) {
    output_.error(failure.what());
    return false;
  }
  module_ = library_->getModule(kModuleName);
  if (module_ == nullptr) {
    output_.error("module library " + path + " has no module named " + kModuleName);
    library_.reset();
    return false;
  }
  // The module made its worker while loading: learn the worker's name now, so that the steps
  // it confirms can be told apart from the framework's own.
  return flushWorker();
}

bool ModuleHost::runSteps(Step first, Step last) {
  // Reports each step with the time it took to be confirmed, and marks the prepare step while
  // it runs.
  class StepReport : public kiv::iface::qel2::StepObserver {
   public:
    explicit StepReport(ModuleHost& host) : host_(host) {}
    void stepCalled(Step step) override {
      if (step == Step::Prepare) host_.inPrepareStep_ = true;
      start_ = host_.output_.now();
    }
    void stepEnded(Step step, bool confirmed) override {
      const double waited = host_.output_.now() - start_;
      host_.inPrepareStep_ = false;
      const char* name = kiv::iface::qel2::stepName(step);
      const auto timeout = host_.options_.timeout;
      if (!confirmed) {
        host_.output_.step(name, false, waited, {}, timeout);
        host_.output_.error(std::string("step ") + name + " was not confirmed within " +
                            std::to_string(timeout.count()) +
                            " ms; the host ends here and leaves the module as it is");
        return;
      }
      host_.output_.step(
          name, true, waited,
          host_.threads_.of(kiv::iface::qel2::lastConfirmationThread(*host_.module_, step)),
          timeout);
    }

   private:
    ModuleHost& host_;
    double start_ = 0;
  } report(*this);
  if (kiv::iface::qel2::runSteps(*module_, first, last, options_.timeout, &report)) return true;
  abandoned_ = true;
  return false;
}

bool ModuleHost::flushWorker(double* ranAtMs) {
  // Each live worker under the module's name runs a marker task; the references are let go
  // at once, so that the host never keeps a worker alive.
  for (const auto& worker : kiv::ao_control::liveActiveObjects(kModuleName)) {
    // The marker holds nothing of the host: should it run late, after the host gave up, it
    // touches only its own promise.
    using Ran = std::pair<std::thread::id, std::chrono::steady_clock::time_point>;
    auto done = std::make_shared<std::promise<Ran>>();
    auto ran = done->get_future();
    worker->post([done] {
      done->set_value({std::this_thread::get_id(), std::chrono::steady_clock::now()});
    });
    if (ran.wait_for(options_.timeout) != std::future_status::ready) {
      output_.error("the module's worker did not run a task within " +
                    std::to_string(options_.timeout.count()) +
                    " ms; the host ends here and leaves the module as it is");
      abandoned_ = true;
      return false;
    }
    const auto [id, moment] = ran.get();
    workerThread_ = threads_.learn(id, kModuleName);
    if (ranAtMs != nullptr) *ranAtMs = output_.at(moment);
  }
  return true;
}

void ModuleHost::postToWorker(const std::function<void()>& task) {
  for (const auto& worker : kiv::ao_control::liveActiveObjects(kModuleName)) worker->post(task);
}

std::shared_ptr<HostObserver> ModuleHost::makeObserver(const std::string& name, bool live,
                                                       const SendLog* sends) {
  HostObserver::Hooks hooks;
  hooks.now = [this] { return output_.now(); };
  hooks.prepareConfirmed = [this] { return prepareConfirmed(); };
  if (live) {
    hooks.heard = [this, sends](const HostObserver& observer, const FlagCall& heard) {
      // Nothing else reaches the worker during the host's prepare step, so a call made there
      // before the step is confirmed is the step's own pass.
      const bool preparePass = !heard.prepareConfirmed && inPrepareStep_;
      std::optional<double> delay;
      if (!preparePass && sends != nullptr) {
        if (const auto sent = sends->latestBefore(heard.value, heard.atMs)) {
          delay = heard.atMs - *sent;
        }
      }
      output_.flagHeard(observer.name(), heard.value, threads_.current(), preparePass, delay,
                        heard.atMs);
    };
  }
  return std::make_shared<HostObserver>(name, std::move(hooks));
}

std::optional<std::string> ModuleHost::subscribeHere(
    const std::shared_ptr<kiv::iface::tarvimaintenance::IMaintenanceObserver>& observer,
    kiv::iface::tarvimaintenance::ComponentId component) {
  const std::shared_ptr<IMaintenanceBroker> broker = IMaintenanceBroker::GetBroker();
  if (!broker) return std::string("no maintenance broker is registered");
  const auto server = broker->getServer(component);
  if (!server || !server->isAvailable()) {
    return std::string("the maintenance server is not available");
  }
  broker->subscribe(component, observer);
  return std::nullopt;
}

bool ModuleHost::prepareConfirmed() const {
  return kiv::iface::qel2::confirmationCount(*module_, Step::Prepare) > 0;
}

void ModuleHost::unload() {
  if (!library_) return;
  const std::string path = library_->path();
  // Returns once the worker threads that the unload left to end (on Windows, those released
  // under the loader lock) have ended, so the host may end the process right afterwards.
  library_->unload();
  library_.reset();
  module_ = nullptr;
  // A module that handed out its Server or its event clients keeps its library loaded.
  output_.unloaded(kiv::iface::qel2::ModuleLibrary::isLoaded(path));
}

}  // namespace kiv::host
