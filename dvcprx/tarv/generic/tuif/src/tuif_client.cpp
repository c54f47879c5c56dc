#include "tuif_client.h"

#include <utility>
#include <vector>

#include "event_handler.h"

namespace kiv::dvcprx::tarv {

using kiv::iface::IReference;
using kiv::iface::ao::IActiveObject;
using kiv::iface::tuifi::IEngineStartupRegistration;
using kiv::iface::tuifi::ITuif;

namespace {

// Hands the module's references to event clients to a task posted behind every task queued so
// far; the task lets them go first to last. Should the active object discard the task unrun,
// it discards the event tasks queued before it as well.
void releaseBehindQueuedEvents(IActiveObject& activeObject,
                               std::vector<std::shared_ptr<IReference>> clients) {
  // When there is nothing to release, as on a first successful connect, no task is posted.
  bool any = false;
  for (const std::shared_ptr<IReference>& client : clients) any = any || client != nullptr;
  if (!any) return;
  // The callers occupy the worker, so this task cannot start before they return and their own
  // copies of the references are gone. The lambda is mutable because it empties the captured
  // vector.
  activeObject.post([clients = std::move(clients)]() mutable {
    // An explicit loop fixes the order of release; the vector's destructor does not promise one.
    for (std::shared_ptr<IReference>& client : clients) client.reset();
  });
}

// Installs `handler` into `field` of `client`; without a client (no session open) the handler
// is dropped.
template <typename Client, typename S>
void installHandler(const std::shared_ptr<Client>& client,
                    std::function<S> Client::InnerData::*field, std::function<S> handler) {
  // The handler must not be kept for later, as the next connect creates new clients with empty
  // slots.
  if (!client) return;
  setEventHandler(client->inner.get().*field, handler);
}

}  // namespace

TuifClient::TuifClient(std::shared_ptr<IActiveObject> moduleActiveObject)
    : activeObject(std::move(moduleActiveObject)), inner(activeObject) {}

TuifClient::~TuifClient() = default;

void TuifClient::qel2_connect(const std::string& clientName) {
  KIV_AO_REQUIRE_AO_THREAD(activeObject, "kiv::dvcprx::tarv::TuifClient::qel2_connect");
  InnerData& data = inner.get();

  // The old client is taken aside before its slot is overwritten. Assigning straight over it could
  // drop the last reference while queued events still point to it.
  std::shared_ptr<TuifSessionClient> earlierSessionClient = std::move(data.sessionClient);
  data.sessionClient = std::make_shared<TuifSessionClient>(activeObject);

  std::shared_ptr<ITuif> tuif = ITuif::Connect();
  // The session client is stored before it is offered, so it is owned here whatever createSession
  // answers. The assignment also drops the reference to an earlier session without closing it.
  data.session = tuif ? tuif->createSession(data.sessionClient, clientName) : nullptr;
  tuif.reset();

  if (!data.session) {
    // No session: back to disconnected, with all four references empty.
    data.startupRegistration.reset();
    std::shared_ptr<TuifEngineStartupClient> earlierStartupClient = std::move(data.startupClient);
    std::shared_ptr<TuifSessionClient> offeredSessionClient = std::move(data.sessionClient);
    // The client just offered goes the same way as the older ones, because an event for it may
    // already be queued even though no session came back.
    releaseBehindQueuedEvents(*activeObject,
                              {std::move(earlierStartupClient), std::move(offeredSessionClient),
                               std::move(earlierSessionClient)});
    return;
  }

  std::shared_ptr<TuifEngineStartupClient> earlierStartupClient = std::move(data.startupClient);
  // The start-up client is replaced only once a session exists, since registration goes through
  // that session.
  data.startupClient = std::make_shared<TuifEngineStartupClient>(activeObject);
  data.startupRegistration =
      data.session->registerEngineStartupClient(data.startupClient, clientName);
  // The clients of a session opened earlier and never closed.
  releaseBehindQueuedEvents(*activeObject,
                            {std::move(earlierStartupClient), std::move(earlierSessionClient)});
}

void TuifClient::qel2_disconnect() {
  KIV_AO_REQUIRE_AO_THREAD(activeObject, "kiv::dvcprx::tarv::TuifClient::qel2_disconnect");
  InnerData& data = inner.get();
  // Without this check a second disconnect would call closeSession through an empty reference.
  if (!data.session) return;

  data.startupRegistration.reset();
  // The local keeps the start-up client alive across closeSession, while events for it can still
  // be posted.
  std::shared_ptr<TuifEngineStartupClient> startupClient = std::move(data.startupClient);
  // The session must be closed before the release task is posted. An event posted after that task
  // would run on a client already let go.
  data.session->closeSession();
  data.session.reset();
  std::shared_ptr<TuifSessionClient> sessionClient = std::move(data.sessionClient);
  // No event for these clients is posted after closeSession: this task is the last to use them.
  releaseBehindQueuedEvents(*activeObject, {std::move(startupClient), std::move(sessionClient)});
}

// By value, as the engine interface declares it.
void TuifClient::trigger(TriggerAction action) {  // NOLINT(performance-unnecessary-value-param)
  KIV_AO_REQUIRE_AO_THREAD(activeObject, "kiv::dvcprx::tarv::TuifClient::trigger");
  InnerData& data = inner.get();
  std::shared_ptr<IEngineStartupRegistration> registration = data.startupRegistration;
  action(std::move(registration));
}

void TuifClient::setConnectionModeHandler(ConnectionModeHandler handler) {
  // The arguments are evaluated first, so `inner.get()` makes its thread check even when no client
  // exists and the handler is dropped.
  installHandler(inner.get().sessionClient, &TuifSessionClient::InnerData::connectionModeHandler,
                 std::move(handler));
}

void TuifClient::setConnectionStatusHandler(ConnectionStatusHandler handler) {
  installHandler(inner.get().sessionClient, &TuifSessionClient::InnerData::connectionStatusHandler,
                 std::move(handler));
}

void TuifClient::setSessionEventHandler(SessionEventHandler handler) {
  installHandler(inner.get().sessionClient, &TuifSessionClient::InnerData::sessionEventHandler,
                 std::move(handler));
}

void TuifClient::setStartupEvent1Handler(StartupValueHandler handler) {
  // The start-up handlers live in the second client, which exists only after a session was opened.
  // The member pointer selects the slot, and its signature must match the handler's or the call
  // does not compile.
  installHandler(inner.get().startupClient,
                 &TuifEngineStartupClient::InnerData::startupEvent1Handler, std::move(handler));
}

void TuifClient::setStartupEvent2Handler(StartupValueHandler handler) {
  installHandler(inner.get().startupClient,
                 &TuifEngineStartupClient::InnerData::startupEvent2Handler, std::move(handler));
}

void TuifClient::setStartupEvent3Handler(StartupValueHandler handler) {
  installHandler(inner.get().startupClient,
                 &TuifEngineStartupClient::InnerData::startupEvent3Handler, std::move(handler));
}

void TuifClient::setStartupEvent4Handler(StartupValueHandler handler) {
  installHandler(inner.get().startupClient,
                 &TuifEngineStartupClient::InnerData::startupEvent4Handler, std::move(handler));
}

void TuifClient::setStartupEvent5Handler(StartupValueHandler handler) {
  installHandler(inner.get().startupClient,
                 &TuifEngineStartupClient::InnerData::startupEvent5Handler, std::move(handler));
}

void TuifClient::setStartupEvent6Handler(StartupEvent6Handler handler) {
  // Event 6 has a signature of its own; the template deduces it from both the slot and the
  // handler.
  installHandler(inner.get().startupClient,
                 &TuifEngineStartupClient::InnerData::startupEvent6Handler, std::move(handler));
}

void TuifClient::setStartupEvent7Handler(StartupEvent7Handler handler) {
  installHandler(inner.get().startupClient,
                 &TuifEngineStartupClient::InnerData::startupEvent7Handler, std::move(handler));
}

void TuifClient::setStartupEvent8Handler(StartupValueHandler handler) {
  installHandler(inner.get().startupClient,
                 &TuifEngineStartupClient::InnerData::startupEvent8Handler, std::move(handler));
}

}  // namespace kiv::dvcprx::tarv
