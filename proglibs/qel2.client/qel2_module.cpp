// Module framework stand-in: a registry of modules by name and the confirmations they give.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "annotated_mutex.h"
#include "lifecycle.h"
#include "qel2_module.h"
#include "step_requests.h"

namespace kiv::iface::qel2 {

// What the framework keeps of one module: its name and its confirmations. Shared between the
// module and the registry so that a host waiting on it never outlives it.
struct Module::Registration {
  explicit Registration(std::string moduleName, IModule* moduleInterface)
      : name(std::move(moduleName)), module(moduleInterface) {}

  // Notifies under the lock: a host may destroy the module as soon as it sees the confirmation,
  // while this call is still returning.
  void confirm(Step step) {
    kiv::sync::MutexLock lock(mutex);
    auto& record = records[static_cast<std::size_t>(step)];
    ++record.count;
    record.lastThread = std::this_thread::get_id();
    if (record.unconfirmedCalls > 0) --record.unconfirmedCalls;
    if (step == Step::Init) objectsMade = true;
    if (step == Step::Terminate) objectsMade = false;
    if ((step == Step::Register || step == Step::Connect) && objectsMade) handedOut = true;
    confirmed.notify_all();
  }

  // A host asks for the step: counted before the call, so that its confirmation, which may
  // come at once on another thread, always finds it.
  void request(Step step) {
    kiv::sync::MutexLock lock(mutex);
    ++records[static_cast<std::size_t>(step)].unconfirmedCalls;
  }

  bool libraryHandedOut() {
    kiv::sync::MutexLock lock(mutex);
    return handedOut;
  }

  bool anyStepUnconfirmed() {
    kiv::sync::MutexLock lock(mutex);
    return std::any_of(records.begin(), records.end(),
                       [](const StepRecord& record) { return record.unconfirmedCalls != 0; });
  }

  struct StepRecord {
    std::size_t count = 0;
    std::thread::id lastThread;
    // Calls made through callStep that no confirmation has answered yet. A confirmation of a
    // call made past the framework (straight on IModule) answers none.
    std::size_t unconfirmedCalls = 0;
  };

  const std::string name;
  IModule* const module;
  kiv::sync::Mutex mutex;
  std::condition_variable confirmed;
  std::array<StepRecord, kLifecycleOrder.size()> records GUARDED_BY(mutex){};
  // What the loader takes for the mark that keeps the library loaded (module_library.cpp): an
  // init step made the module's objects, a register or connect step since handed them out.
  bool objectsMade GUARDED_BY(mutex) = false;
  bool handedOut GUARDED_BY(mutex) = false;
};

namespace {

struct Registry {
  kiv::sync::Mutex mutex;
  std::vector<std::shared_ptr<Module::Registration>> modules GUARDED_BY(mutex);  // oldest first
};

Registry& registry() {
  // Never destroyed: module libraries may unload after the framework's statics are gone.
  static Registry* instance = new Registry;
  return *instance;
}

std::shared_ptr<Module::Registration> findRegistrationOrNull(const IModule& module) {
  Registry& modules = registry();
  kiv::sync::MutexLock lock(modules.mutex);
  for (const auto& registration : modules.modules) {
    if (registration->module == &module) return registration;
  }
  return nullptr;
}

std::shared_ptr<Module::Registration> findRegistration(IModule& module) {
  Registry& modules = registry();
  kiv::sync::MutexLock lock(modules.mutex);
  for (const auto& registration : modules.modules) {
    if (registration->module == &module) return registration;
  }
  throw std::invalid_argument("qel2: the module is not registered with the framework");
}

}  // namespace

Module::Module(const std::string& name)
    : registration_(std::make_shared<Registration>(name, this)) {
  Registry& modules = registry();
  kiv::sync::MutexLock lock(modules.mutex);
  modules.modules.push_back(registration_);
}

Module::~Module() {
  Registry& modules = registry();
  kiv::sync::MutexLock lock(modules.mutex);
  modules.modules.erase(std::remove(modules.modules.begin(), modules.modules.end(), registration_),
                        modules.modules.end());
}

IModule* Module::GetModule(const std::string& name) {
  Registry& modules = registry();
  kiv::sync::MutexLock lock(modules.mutex);
  for (const auto& registration : modules.modules) {
    if (registration->name == name) return registration->module;
  }
  return nullptr;
}

// The base confirms each of these at once, on the calling thread. An override that finishes its
// work later has to call the matching confirm method itself; until then runStep times out and
// stepUnconfirmed stays true for the module.
void Module::initModule() { confirmInitModule(); }
void Module::registerModule() { confirmRegisterModule(); }
void Module::connectModule() { confirmConnectModule(); }
void Module::prepareModule() { confirmPrepareModule(); }
void Module::stopModule() { confirmStopModule(); }
void Module::disconnectModule() { confirmDisconnectModule(); }
void Module::terminateModule() { confirmTerminateModule(); }

// These steps record their confirmation directly, so an override can confirm by calling the base
// version when its work is done.
void Module::infraRegisterModule() { registration_->confirm(Step::InfraRegister); }
void Module::recoverInternalModule() { registration_->confirm(Step::RecoverInternal); }
void Module::recoverSynchronizeModule() { registration_->confirm(Step::RecoverSynchronize); }
void Module::recoverCleanupModule() { registration_->confirm(Step::RecoverCleanup); }
void Module::startupExternalModule() { registration_->confirm(Step::StartupExternal); }
void Module::startModule() { registration_->confirm(Step::Start); }
void Module::infraStopModule() { registration_->confirm(Step::InfraStop); }

void Module::confirmInitModule() { registration_->confirm(Step::Init); }
void Module::confirmRegisterModule() { registration_->confirm(Step::Register); }
void Module::confirmConnectModule() { registration_->confirm(Step::Connect); }
void Module::confirmPrepareModule() { registration_->confirm(Step::Prepare); }
void Module::confirmStopModule() { registration_->confirm(Step::Stop); }
void Module::confirmDisconnectModule() { registration_->confirm(Step::Disconnect); }
void Module::confirmTerminateModule() { registration_->confirm(Step::Terminate); }

const char* stepName(Step step) {
  switch (step) {
    case Step::Init:
      return "initModule";
    case Step::InfraRegister:
      return "infraRegisterModule";
    case Step::Register:
      return "registerModule";
    case Step::Connect:
      return "connectModule";
    case Step::RecoverInternal:
      return "recoverInternalModule";
    case Step::RecoverSynchronize:
      return "recoverSynchronizeModule";
    case Step::RecoverCleanup:
      return "recoverCleanupModule";
    case Step::StartupExternal:
      return "startupExternalModule";
    case Step::Prepare:
      return "prepareModule";
    case Step::Start:
      return "startModule";
    case Step::Stop:
      return "stopModule";
    case Step::InfraStop:
      return "infraStopModule";
    case Step::Disconnect:
      return "disconnectModule";
    case Step::Terminate:
      return "terminateModule";
  }
  return "unknownModuleStep";
}

bool stepUnconfirmed(const std::function<bool(const IModule&)>& belongs) {
  std::vector<std::shared_ptr<Module::Registration>> candidates;
  {
    Registry& modules = registry();
    kiv::sync::MutexLock lock(modules.mutex);
    candidates = modules.modules;
  }
  return std::any_of(candidates.begin(), candidates.end(), [&](const auto& registration) {
    return belongs(*registration->module) && registration->anyStepUnconfirmed();
  });
}

bool libraryHandedOut(const std::function<bool(const IModule&)>& belongs) {
  std::vector<std::shared_ptr<Module::Registration>> candidates;
  {
    Registry& modules = registry();
    kiv::sync::MutexLock lock(modules.mutex);
    candidates = modules.modules;
  }
  return std::any_of(candidates.begin(), candidates.end(), [&](const auto& registration) {
    return belongs(*registration->module) && registration->libraryHandedOut();
  });
}

void callStep(IModule& module, Step step) {
  if (const auto registration = findRegistrationOrNull(module)) registration->request(step);
  switch (step) {
    case Step::Init:
      module.initModule();
      break;
    case Step::InfraRegister:
      module.infraRegisterModule();
      break;
    case Step::Register:
      module.registerModule();
      break;
    case Step::Connect:
      module.connectModule();
      break;
    case Step::RecoverInternal:
      module.recoverInternalModule();
      break;
    case Step::RecoverSynchronize:
      module.recoverSynchronizeModule();
      break;
    case Step::RecoverCleanup:
      module.recoverCleanupModule();
      break;
    case Step::StartupExternal:
      module.startupExternalModule();
      break;
    case Step::Prepare:
      module.prepareModule();
      break;
    case Step::Start:
      module.startModule();
      break;
    case Step::Stop:
      module.stopModule();
      break;
    case Step::InfraStop:
      module.infraStopModule();
      break;
    case Step::Disconnect:
      module.disconnectModule();
      break;
    case Step::Terminate:
      module.terminateModule();
      break;
  }
}

std::size_t confirmationCount(IModule& module, Step step) {
  const auto registration = findRegistration(module);
  kiv::sync::MutexLock lock(registration->mutex);
  return registration->records[static_cast<std::size_t>(step)].count;
}

std::thread::id lastConfirmationThread(IModule& module, Step step) {
  const auto registration = findRegistration(module);
  kiv::sync::MutexLock lock(registration->mutex);
  return registration->records[static_cast<std::size_t>(step)].lastThread;
}

bool waitForConfirmations(IModule& module, Step step, std::size_t count,
                          std::chrono::milliseconds timeout) {
  const auto registration = findRegistration(module);
  kiv::sync::UniqueLock lock(registration->mutex);
  const auto counted = [&]() REQUIRES(registration->mutex) {
    return registration->records[static_cast<std::size_t>(step)].count >= count;
  };
  return registration->confirmed.wait_for(lock.native(), timeout, counted);
}

bool runStep(IModule& module, Step step, std::chrono::milliseconds timeout) {
  // Read before the call because the step may confirm inside it. From 0 the target is 1, and the
  // wait returns at once if the call already confirmed; read afterwards, the target would be 2 and
  // the wait would time out. It also makes an unregistered module throw before its step is called.
  const std::size_t before = confirmationCount(module, step);
  callStep(module, step);
  return waitForConfirmations(module, step, before + 1, timeout);
}

namespace {

std::size_t positionInOrder(Step step) {
  return static_cast<std::size_t>(std::find(kLifecycleOrder.begin(), kLifecycleOrder.end(), step) -
                                  kLifecycleOrder.begin());
}

}  // namespace

bool runSteps(IModule& module, Step first, Step last, std::chrono::milliseconds timeout,
              StepObserver* observer) {
  const std::size_t begin = positionInOrder(first);
  const std::size_t end = positionInOrder(last);
  // Equal positions are allowed and run a single step. Connect to Register gives 3 and 2 and is
  // refused before the observer or the module hears anything.
  if (begin >= kLifecycleOrder.size() || end >= kLifecycleOrder.size() || end < begin) {
    throw std::invalid_argument(std::string("qel2: runSteps from ") + stepName(first) + " to " +
                                stepName(last) + " is not a range of the framework's order");
  }
  // Both ends are included. The timeout applies to each step anew, so three slow steps may
  // together take up to three times as long.
  for (std::size_t at = begin; at <= end; ++at) {
    const Step step = kLifecycleOrder[at];
    if (observer != nullptr) observer->stepCalled(step);
    const bool confirmed = runStep(module, step, timeout);
    // Reported before the early return, so the observer also learns which step ended the run.
    if (observer != nullptr) observer->stepEnded(step, confirmed);
    if (!confirmed) return false;
  }
  return true;
}

}  // namespace kiv::iface::qel2
