/*
 * Turns each start-up event into a task on the active object, so that handlers run on the worker
 * and not on the notifying thread. A notify call only packs its arguments and posts; the task then
 * reads the handler slot in `inner` and calls the handler if one is set. Since the slots are read
 * on the worker alone, installing a handler there needs no lock.
 */
#include "tuif_engine_startup_client.h"

namespace kiv::dvcprx::tarv {

using kiv::iface::tuifi::StartupCode;
using kiv::iface::tuifi::StartupValue;

namespace {

using Handlers = TuifEngineStartupClient::InnerData;
using ValueField = TuifEngineStartupClient::StartupValueHandler Handlers::*;

// Posts the task of one of the six value events: on the worker it calls the handler in
// `field`, looked up when the task runs.
void postValueEvent(TuifEngineStartupClient& client, ValueField field, StartupValue value) {
  // The task holds a plain pointer and does not keep the client alive, so the owner may let the
  // client go only behind the last queued event.
  TuifEngineStartupClient* const target = &client;
  client.activeObject->post([target, field, value] {
    const TuifEngineStartupClient::StartupValueHandler& handler = target->inner.get().*field;
    // An empty slot makes the task do nothing, and the event is not kept for a later handler.
    if (handler) handler(value);
  });
}

}  // namespace

TuifEngineStartupClient::TuifEngineStartupClient(
    std::shared_ptr<kiv::iface::ao::IActiveObject> moduleActiveObject)
    : activeObject(std::move(moduleActiveObject)), inner(activeObject) {}

TuifEngineStartupClient::~TuifEngineStartupClient() = default;

void TuifEngineStartupClient::notifyStartupEvent1(StartupValue value) {
  postValueEvent(*this, &Handlers::startupEvent1Handler, value);
}

void TuifEngineStartupClient::notifyStartupEvent2(StartupValue value) {
  postValueEvent(*this, &Handlers::startupEvent2Handler, value);
}

void TuifEngineStartupClient::notifyStartupEvent3(StartupValue value) {
  postValueEvent(*this, &Handlers::startupEvent3Handler, value);
}

void TuifEngineStartupClient::notifyStartupEvent4(StartupValue value) {
  postValueEvent(*this, &Handlers::startupEvent4Handler, value);
}

void TuifEngineStartupClient::notifyStartupEvent5(StartupValue value) {
  postValueEvent(*this, &Handlers::startupEvent5Handler, value);
}

void TuifEngineStartupClient::notifyStartupEvent6(StartupCode code, const std::string& text) {
  // The text is copied into the task because the caller's string may be changed or freed as soon
  // as this call returns.
  activeObject->post([this, code, text = std::string(text)] {
    const StartupEvent6Handler& handler = inner.get().startupEvent6Handler;
    if (handler) handler(code, text);
  });
}

void TuifEngineStartupClient::notifyStartupEvent7() {
  activeObject->post([this] {
    const StartupEvent7Handler& handler = inner.get().startupEvent7Handler;
    if (handler) handler();
  });
}

void TuifEngineStartupClient::notifyStartupEvent8(StartupValue value) {
  postValueEvent(*this, &Handlers::startupEvent8Handler, value);
}

}  // namespace kiv::dvcprx::tarv
