#include "tuif_session_client.h"

namespace kiv::dvcprx::tarv {

using kiv::iface::tuifi::ConnectionMode;
using kiv::iface::tuifi::ConnectionStatus;

TuifSessionClient::TuifSessionClient(
    std::shared_ptr<kiv::iface::ao::IActiveObject> moduleActiveObject)
    : activeObject(std::move(moduleActiveObject)), inner(activeObject) {}

TuifSessionClient::~TuifSessionClient() = default;

// The handler is looked up when the task runs, so an event that was posted before its
// handler was installed still reaches it.

void TuifSessionClient::notifyConnectionStatus(ConnectionStatus status) {
  activeObject->post([this, status] {
    const ConnectionStatusHandler& handler = inner.get().connectionStatusHandler;
    if (handler) handler(status);
  });
}

void TuifSessionClient::notifyConnectionMode(ConnectionMode mode) {
  activeObject->post([this, mode] {
    const ConnectionModeHandler& handler = inner.get().connectionModeHandler;
    if (handler) handler(mode);
  });
}

void TuifSessionClient::notifySessionEvent() {
  activeObject->post([this] {
    const SessionEventHandler& handler = inner.get().sessionEventHandler;
    if (handler) handler();
  });
}

}  // namespace kiv::dvcprx::tarv
