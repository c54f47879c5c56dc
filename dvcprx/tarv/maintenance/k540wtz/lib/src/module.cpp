#include "module.h"

#include <cstddef>
#include <iterator>
#include <utility>

#include "dml_dus.h"
#include "library_pin.h"

namespace kiv::dvcprx::tarv::maintenance {
namespace {

std::shared_ptr<kiv::iface::ao::IActiveObject> createActiveObject() {
  // The factory reference goes at once; the active object lives on.
  return kiv::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject(kModuleName);
}

}  // namespace

Module::Module() : Module(createActiveObject()) {}

Module::Module(std::shared_ptr<kiv::iface::ao::IActiveObject> moduleActiveObject)
    : kiv::iface::qel2::Module(kModuleName),
      activeObject(std::move(moduleActiveObject)),
      inner(activeObject) {}

Module::~Module() {
  // The task of the terminate step was the module's last: no task of ours can be running,
  // so the data is released here, off the worker, without the thread check.
  InnerData& data = inner.dataForDestruction();
  data.engineClient.reset();
  data.server.reset();
  data.state.reset();
}

// The step table. Init and register obtain the data, and so make its thread check, before
// their trace record; the other five write the trace record first.
const Module::StepTask& Module::stepTask(OwnStep step) {
  static constexpr StepTask kSteps[] = {
      // step, operation, reported function, when the data is obtained, work, confirmation
      {OwnStep::Init, "initModule", "kiv::dvcprx::tarv::maintenance::Module::initModule",
       DataAt::BeforeTrace, &Module::createObjects, &Module::confirmInitModule},
      {OwnStep::Register, "registerModule",
       "kiv::dvcprx::tarv::maintenance::Module::registerModule", DataAt::BeforeTrace,
       &Module::registerServer, &Module::confirmRegisterModule},
      {OwnStep::Connect, "connectModule", "kiv::dvcprx::tarv::maintenance::Module::connectModule",
       DataAt::AfterTrace, &Module::connectEngine, &Module::confirmConnectModule},
      {OwnStep::Prepare, "prepareModule", "kiv::dvcprx::tarv::maintenance::Module::prepareModule",
       DataAt::AfterTrace, &Module::notifyObservers, &Module::confirmPrepareModule},
      {OwnStep::Stop, "stopModule", "kiv::dvcprx::tarv::maintenance::Module::stopModule",
       DataAt::AfterTrace, &Module::dropObservers, &Module::confirmStopModule},
      {OwnStep::Disconnect, "disconnectModule",
       "kiv::dvcprx::tarv::maintenance::Module::disconnectModule", DataAt::AfterTrace,
       &Module::disconnectEngine, &Module::confirmDisconnectModule},
      {OwnStep::Terminate, "terminateModule",
       "kiv::dvcprx::tarv::maintenance::Module::terminateModule", DataAt::AfterTrace,
       &Module::releaseObjects, &Module::confirmTerminateModule},
  };
  static_assert(
      [] {
        for (std::size_t row = 0; row < std::size(kSteps); ++row) {
          if (kSteps[row].step != static_cast<OwnStep>(row)) return false;
        }
        return true;
      }(),
      "each step's row sits at the step's place");
  return kSteps[static_cast<std::size_t>(step)];
}

template <Module::OwnStep step>
void Module::postStep() {
  activeObject->post([this] { runStepTask(stepTask(step)); });
}

void Module::runStepTask(const StepTask& task) {
  InnerData* data = task.dataAt == DataAt::BeforeTrace ? &inner.get() : nullptr;
  if (trace_enabled(1) != 0) {
    dus_trc_log(__FILE__, __LINE__, task.function, "TARV", dus_trc_msg("%s", task.operation));
  }
  if (data == nullptr) data = &inner.get();
  (this->*task.work)(*data);
  (this->*task.confirm)();
}

void Module::initModule() { postStep<OwnStep::Init>(); }
void Module::registerModule() { postStep<OwnStep::Register>(); }
void Module::connectModule() { postStep<OwnStep::Connect>(); }
void Module::prepareModule() { postStep<OwnStep::Prepare>(); }
void Module::stopModule() { postStep<OwnStep::Stop>(); }
void Module::disconnectModule() { postStep<OwnStep::Disconnect>(); }
void Module::terminateModule() { postStep<OwnStep::Terminate>(); }

// A step other than init that runs before any init step finds no objects; it then does no
// work and is still confirmed, so a framework that calls steps out of order is not stopped.

void Module::createObjects(InnerData& data) {
  // Each store releases the previous object after its successor is in place.
  data.state = std::make_shared<State>(activeObject);
  data.server = std::make_shared<Server>(activeObject, data.state);
  data.engineClient = std::make_shared<EngineClient>(activeObject, data.state);
}

void Module::registerServer(InnerData& data) {
  if (!data.server) return;
  // The broker, and every component it hands the Server to, may hold it or a weak reference
  // to it for as long as they like: from here on the library stays loaded.
  keepLibraryLoaded();
  data.server->registerBroker();
}

void Module::connectEngine(InnerData& data) {
  if (!data.engineClient) return;
  // The engine holds the event clients until the session closes, and a session may be left
  // open: from here on the library stays loaded.
  keepLibraryLoaded();
  data.engineClient->connect();
}

void Module::notifyObservers(InnerData& data) {
  if (data.state) data.state->notifyObservers();
}

void Module::dropObservers(InnerData& data) {
  if (data.state) data.state->clearObservers();
}

void Module::disconnectEngine(InnerData& data) {
  if (!data.engineClient) return;
  data.engineClient->disconnect();
}

void Module::releaseObjects(InnerData& data) {
  data.engineClient.reset();
  if (data.server) data.server->unregisterBroker();
  data.server.reset();
  data.state.reset();
}

}  // namespace kiv::dvcprx::tarv::maintenance
