#include "engine_client.h"

#include <string>

namespace kiv::dvcprx::tarv::maintenance {

using kiv::iface::tuifi::ConnectionMode;
using kiv::iface::tuifi::ConnectionStatus;

namespace {

// A handler that calls `handler` on the Engine client if it still exists when the event's
// task runs. The handlers live in the session client, which the engine library may keep after
// the Engine client is gone (a terminate step without a disconnect step); the weak reference is
// checked on the worker thread, where the Engine client is also released.
template <typename... Args>
std::function<void(Args...)> bindHandler(const std::weak_ptr<EngineClient>& client,
                                         void (EngineClient::*handler)(Args...)) {
  return [client, handler](Args... args) {
    if (const std::shared_ptr<EngineClient> alive = client.lock()) {
      (alive.get()->*handler)(args...);
    }
  };
}

}  // namespace

EngineClient::EngineClient(std::shared_ptr<kiv::iface::ao::IActiveObject> moduleActiveObject,
                           std::shared_ptr<IState> sharedState)
    : activeObject(std::move(moduleActiveObject)), inner(activeObject) {
  InnerData& data = inner.get();
  data.state = std::move(sharedState);
  data.tuifClient = std::make_shared<kiv::dvcprx::tarv::TuifClient>(activeObject);
}

EngineClient::~EngineClient() = default;

void EngineClient::connect() {
  InnerData& data = inner.get();
  if (!data.tuifClient) {
    // Connected again after a disconnect: start with a fresh TUIF client.
    data.tuifClient = std::make_shared<kiv::dvcprx::tarv::TuifClient>(activeObject);
  }
  data.tuifClient->qel2_connect(std::string(kClientName));
  const std::weak_ptr<EngineClient> self = weak_from_this();
  data.tuifClient->setConnectionStatusHandler(bindHandler(self, &EngineClient::onConnectionStatus));
  data.tuifClient->setConnectionModeHandler(bindHandler(self, &EngineClient::onConnectionMode));
  data.tuifClient->setSessionEventHandler(bindHandler(self, &EngineClient::onSessionEvent));
}

void EngineClient::disconnect() {
  InnerData& data = inner.get();
  if (!data.tuifClient) return;
  data.tuifClient->qel2_disconnect();
  data.tuifClient.reset();
}

void EngineClient::onConnectionStatus(ConnectionStatus /*status*/) {
  InnerData& data = inner.get();
  data.state->setMaintenanceFlag(true);
}

void EngineClient::onConnectionMode(ConnectionMode /*mode*/) {
  InnerData& data = inner.get();
  data.state->setMaintenanceFlag(true);
}

void EngineClient::onSessionEvent() {
  InnerData& data = inner.get();
  data.state->setMaintenanceFlag(false);
}

}  // namespace kiv::dvcprx::tarv::maintenance
