#include "module.h"

#include "dml_dus.h"

namespace kiv::dvcprx::tarv::maintenance {
namespace {

// One level-1 record naming the step, under the step's own function name.
#define TARV_TRACE_STEP(function, step)                                              \
  do {                                                                               \
    if (trace_enabled(1) != 0) {                                                     \
      dus_trc_log(__FILE__, __LINE__, (function), "TARV", dus_trc_msg("%s", (step))); \
    }                                                                                \
  } while (false)

std::shared_ptr<kiv::iface::ao::IActiveObject> createActiveObject() {
  // The factory reference goes at once; the active object lives on.
  return kiv::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject(kModuleName);
}

}  // namespace

Module::Module()
    : kiv::iface::qel2::Module(kModuleName),
      activeObject(createActiveObject()),
      inner(activeObject) {}

Module::~Module() {
  // The task of the terminate step was the module's last: no task of ours can be running,
  // so the data is released here, off the worker, without the thread check.
  InnerData& data = inner.dataForDestruction();
  data.engineClient.reset();
  data.server.reset();
  data.state.reset();
}

// A step other than init that runs before any init step finds no objects; it then does no
// work and is still confirmed, so a framework that calls steps out of order is not stopped.

void Module::initModule() {
  activeObject->post([this] {
    InnerData& data = inner.get();
    TARV_TRACE_STEP("kiv::dvcprx::tarv::maintenance::Module::initModule", "initModule");
    // Each store releases the previous object after its successor is in place.
    data.state = std::make_shared<State>(activeObject);
    data.server = std::make_shared<Server>(activeObject, data.state);
    data.engineClient = std::make_shared<EngineClient>(activeObject, data.state);
    confirmInitModule();
  });
}

void Module::registerModule() {
  activeObject->post([this] {
    InnerData& data = inner.get();
    TARV_TRACE_STEP("kiv::dvcprx::tarv::maintenance::Module::registerModule", "registerModule");
    if (data.server) {
      data.libraryPin.brokerHolds();
      data.server->registerBroker();
    }
    confirmRegisterModule();
  });
}

void Module::connectModule() {
  activeObject->post([this] {
    TARV_TRACE_STEP("kiv::dvcprx::tarv::maintenance::Module::connectModule", "connectModule");
    InnerData& data = inner.get();
    if (data.engineClient) {
      data.libraryPin.engineHolds();
      data.engineClient->connect();
    }
    confirmConnectModule();
  });
}

void Module::prepareModule() {
  activeObject->post([this] {
    TARV_TRACE_STEP("kiv::dvcprx::tarv::maintenance::Module::prepareModule", "prepareModule");
    InnerData& data = inner.get();
    if (data.state) data.state->notifyObservers();
    confirmPrepareModule();
  });
}

void Module::stopModule() {
  activeObject->post([this] {
    TARV_TRACE_STEP("kiv::dvcprx::tarv::maintenance::Module::stopModule", "stopModule");
    InnerData& data = inner.get();
    if (data.state) data.state->clearObservers();
    confirmStopModule();
  });
}

void Module::disconnectModule() {
  activeObject->post([this] {
    TARV_TRACE_STEP("kiv::dvcprx::tarv::maintenance::Module::disconnectModule",
                    "disconnectModule");
    InnerData& data = inner.get();
    if (data.engineClient) {
      data.engineClient->disconnect();
      data.libraryPin.engineReleased();
    }
    confirmDisconnectModule();
  });
}

void Module::terminateModule() {
  activeObject->post([this] {
    TARV_TRACE_STEP("kiv::dvcprx::tarv::maintenance::Module::terminateModule",
                    "terminateModule");
    InnerData& data = inner.get();
    data.engineClient.reset();
    if (data.server) data.server->unregisterBroker();
    // Anyone else holding the Server now (a component, a queued subscription) runs its code
    // after this step.
    const bool serverHeldOutside = data.server && data.server.use_count() > 1;
    data.server.reset();
    data.state.reset();
    data.libraryPin.releaseUnlessHeld(serverHeldOutside);
    confirmTerminateModule();
  });
}

}  // namespace kiv::dvcprx::tarv::maintenance
