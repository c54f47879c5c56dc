// TuifClient: the module's client of the engine interface library. It opens and closes one
// engine session under a client name, registers the two event clients with it, and installs
// one handler per engine event into them; the handlers run on the worker thread.
//
//   tuifClient->qel2_connect("TARV_MAINTENANCE");
//   tuifClient->setConnectionStatusHandler(onStatus);   // after every connect, at most once
//   ...
//   tuifClient->qel2_disconnect();
//
// Thread rules: every operation worker thread only (qel2_connect, qel2_disconnect and trigger
// check it on entry, the setters through Inner's check); construction and destruction any
// thread, no check.
//
// States: disconnected (the four references empty) and connected (all four set). Choices
// beyond the normal order connect, setters, disconnect:
//  - qel2_connect when Connect or createSession answers empty leaves the client disconnected,
//    all four references empty. An empty registration leaves it connected without one.
//  - qel2_connect while connected opens a second session and replaces the four references; the
//    first session is not closed.
//  - qel2_disconnect while disconnected does nothing.
//  - A setter while disconnected drops the handler.
//
// Event client lifetime: their tasks refer to them by plain pointers, so the module lets its
// references go only in a task posted behind the events already queued. After closeSession
// has returned the engine library posts no more events for them and holds no reference, so
// that task releases the clients last, after every task that refers to them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "active_object.h"
#include "tuif_engine_startup_client.h"
#include "tuif_session_client.h"
#include "tuifi.h"

namespace kiv::dvcprx::tarv {

class TuifClient : public std::enable_shared_from_this<TuifClient> {
 public:
  struct InnerData {
    static constexpr const char* qualifiedName = "kiv::dvcprx::tarv::TuifClient::InnerData";

    std::shared_ptr<kiv::iface::tuifi::ISession> session;
    // What registerEngineStartupClient answered; only held, and handed to trigger's action.
    std::shared_ptr<kiv::iface::tuifi::IEngineStartupRegistration> startupRegistration;
    std::shared_ptr<TuifSessionClient> sessionClient;
    std::shared_ptr<TuifEngineStartupClient> startupClient;
  };

  using ConnectionModeHandler = TuifSessionClient::ConnectionModeHandler;
  using ConnectionStatusHandler = TuifSessionClient::ConnectionStatusHandler;
  using SessionEventHandler = TuifSessionClient::SessionEventHandler;
  using StartupValueHandler = TuifEngineStartupClient::StartupValueHandler;
  using StartupEvent6Handler = TuifEngineStartupClient::StartupEvent6Handler;
  using StartupEvent7Handler = TuifEngineStartupClient::StartupEvent7Handler;
  using TriggerAction =
      std::function<void(std::shared_ptr<kiv::iface::tuifi::IEngineStartupRegistration>)>;

  // Opens nothing, touches no data, makes no thread check.
  explicit TuifClient(std::shared_ptr<kiv::iface::ao::IActiveObject> moduleActiveObject);
  // Releases the references without closing an open session: the engine library keeps the
  // event clients it holds. No thread check.
  virtual ~TuifClient();

  TuifClient(const TuifClient&) = delete;
  TuifClient& operator=(const TuifClient&) = delete;

  // Opens a session under `clientName` with a fresh session client, then registers a fresh
  // start-up client under the same name. Keeps no ITuif.
  void qel2_connect(const std::string& clientName);
  // Lets the registration and the start-up client go, closes the session, lets the session and
  // the session client go.
  void qel2_disconnect();
  // Calls `action` with the start-up registration, an empty reference while disconnected.
  void trigger(TriggerAction action);

  // Install `handler` for one event of the current connection; a second installation for the
  // same event within one connection is fatal ("Already subscribed").
  void setConnectionModeHandler(ConnectionModeHandler handler);
  void setConnectionStatusHandler(ConnectionStatusHandler handler);
  void setSessionEventHandler(SessionEventHandler handler);
  void setStartupEvent1Handler(StartupValueHandler handler);
  void setStartupEvent2Handler(StartupValueHandler handler);
  void setStartupEvent3Handler(StartupValueHandler handler);
  void setStartupEvent4Handler(StartupValueHandler handler);
  void setStartupEvent5Handler(StartupValueHandler handler);
  void setStartupEvent6Handler(StartupEvent6Handler handler);
  void setStartupEvent7Handler(StartupEvent7Handler handler);
  void setStartupEvent8Handler(StartupValueHandler handler);

  // Test access to the four references. Worker thread only.
  const InnerData& dataForTesting() { return inner.get(); }

 private:
  std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject;
  kiv::iface::ao::Inner<InnerData> inner;
};

}  // namespace kiv::dvcprx::tarv
