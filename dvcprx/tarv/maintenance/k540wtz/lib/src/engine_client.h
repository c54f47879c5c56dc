// EngineClient: follows the engine session and drives the maintenance flag from its events.
//
// At connect it opens the engine session under "TARV_MAINTENANCE" and installs handlers for
// the session's three events: every connection-mode and connection-status event sets the flag,
// the value-less session event clears it.
//
// Thread rules: every operation, construction included, worker thread only; destruction on any
// thread. Create it with std::make_shared: the handlers reach it through its weak
// self-reference, so a handler that runs after the Engine client is gone does nothing.
#pragma once

#include <memory>

#include "active_object.h"
#include "state.h"
#include "tuif_client.h"
#include "tuifi.h"

namespace kiv::dvcprx::tarv::maintenance {

class EngineClient : public std::enable_shared_from_this<EngineClient> {
 public:
  // Client name of the engine session.
  static constexpr const char* kClientName = "TARV_MAINTENANCE";

  struct InnerData {
    static constexpr const char* qualifiedName =
        "kiv::dvcprx::tarv::maintenance::EngineClient::InnerData";

    std::shared_ptr<IState> state;
    std::shared_ptr<kiv::dvcprx::tarv::TuifClient> tuifClient;
  };

  // Worker thread only: creates the TUIF client, opens nothing.
  EngineClient(std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject,
               std::shared_ptr<IState> state);
  ~EngineClient();

  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // Opens the engine session and installs the three handlers (connect step). After a
  // disconnect it starts over with a new TUIF client.
  void connect();
  // Closes the engine session and lets the TUIF client go (disconnect step). Without an open
  // session it does nothing.
  void disconnect();

  // The handlers, as installed for notifyConnectionStatus, notifyConnectionMode and
  // notifySessionEvent.
  void onConnectionStatus(kiv::iface::tuifi::ConnectionStatus status);
  void onConnectionMode(kiv::iface::tuifi::ConnectionMode mode);
  void onSessionEvent();

  // Test access to the data. Worker thread only.
  InnerData& dataForTesting() { return inner.get(); }

 private:
  std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject;
  kiv::iface::ao::Inner<InnerData> inner;
};

}  // namespace kiv::dvcprx::tarv::maintenance
