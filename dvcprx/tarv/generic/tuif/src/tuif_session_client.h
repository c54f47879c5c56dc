// TuifSessionClient: the engine session's event client. The engine library calls its notify
// operations on threads of its own; each posts one task to the module's active object, which
// calls the handler installed for that event, if any, on the worker thread.
//
// Thread rules:
//   notify operations         any thread; post and return, never run the handler inline
//   inner.get(), handlers     worker thread only
//   construction, destruction any thread, no check
//
// A posted task refers to the client by a plain pointer: the client must outlive the tasks it
// posted. The engine library calls no notify once closeSession has returned, and TuifClient
// lets its references go only behind the tasks queued by then (tuif_client.h).
#pragma once

#include <functional>
#include <memory>

#include "active_object.h"
#include "cache_line.h"
#include "tuifi.h"

namespace kiv::dvcprx::tarv {

struct TuifSessionClient : kiv::iface::tuifi::ISessionClient {
  using ConnectionModeHandler = std::function<void(kiv::iface::tuifi::ConnectionMode)>;
  using ConnectionStatusHandler = std::function<void(kiv::iface::tuifi::ConnectionStatus)>;
  using SessionEventHandler = std::function<void()>;

  // The handlers, empty until setEventHandler installs them; each is filled at most once.
  struct InnerData {
    static constexpr const char* qualifiedName = "kiv::dvcprx::tarv::TuifSessionClient::InnerData";

    ConnectionModeHandler connectionModeHandler;
    ConnectionStatusHandler connectionStatusHandler;
    SessionEventHandler sessionEventHandler;
  };

  explicit TuifSessionClient(std::shared_ptr<kiv::iface::ao::IActiveObject> moduleActiveObject);
  ~TuifSessionClient() override;

  TuifSessionClient(const TuifSessionClient&) = delete;
  TuifSessionClient& operator=(const TuifSessionClient&) = delete;

  // Any thread: each posts a task carrying the value and returns.
  void notifyConnectionStatus(kiv::iface::tuifi::ConnectionStatus status) override;
  void notifyConnectionMode(kiv::iface::tuifi::ConnectionMode mode) override;
  void notifySessionEvent() override;

  // Set at construction, never changed: read by the notify operations on any thread.
  std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject;
  // Read by the tasks on the worker: on a cache line apart from the reference counts that the
  // engine library writes for every delivery (cache_line.h).
  alignas(kCacheLineSize) kiv::iface::ao::Inner<InnerData> inner;
};

}  // namespace kiv::dvcprx::tarv
