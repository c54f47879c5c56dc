// Stepped deliveries, session numbers and the wait hook of the engine simulator.
#include "engine_steps.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "engine_core.h"
#include "engine_delivery.h"

namespace kiv::tuifi {

using detail::Delivery;
using iface::tuifi::IEngineStartupEventClient;
using iface::tuifi::ISessionClient;

// Carries out one engine event in three steps, keeping the client references in the deliveries
// held here between them. take() fills one of the two vectors according to the event's kind;
// call() and release() walk both, the unused one being empty. The flags allow take() once and then
// call() once, while release() may come at any time and be repeated, which the destructor relies
// on. The free functions read or replace state of the engine core under its mutex.
struct SteppedDelivery::Impl {
  Impl(Event what, InFlight until) : event(std::move(what)), inFlight(until) {}

  const Event event;
  const InFlight inFlight;
  bool taken = false;
  bool called = false;
  std::vector<Delivery<ISessionClient>> sessionDeliveries;
  std::vector<Delivery<IEngineStartupEventClient>> startupDeliveries;
};

SteppedDelivery::SteppedDelivery(Event event, InFlight inFlight)
    : impl_(new Impl(std::move(event), inFlight)) {}

SteppedDelivery::~SteppedDelivery() {
  release();
  delete impl_;
}

const Event& SteppedDelivery::event() const { return impl_->event; }

std::vector<std::uint64_t> SteppedDelivery::take() {
  if (impl_->taken) throw std::logic_error("tuifi: a stepped delivery takes its clients once");
  // Set before the references are taken, so a take() that throws part way cannot be started again.
  impl_->taken = true;
  std::vector<std::uint64_t> sessions;
  if (isSessionEvent(impl_->event.kind)) {
    impl_->sessionDeliveries = detail::takeSessionDeliveries(impl_->event);
    for (const auto& delivery : impl_->sessionDeliveries) {
      sessions.push_back(delivery.session()->serial);
    }
  } else {
    impl_->startupDeliveries = detail::takeStartupDeliveries();
    for (const auto& delivery : impl_->startupDeliveries) {
      sessions.push_back(delivery.session()->serial);
    }
  }
  return sessions;
}

std::size_t SteppedDelivery::call() {
  // After take() and release() this check still passes, and the call returns 0 because both
  // vectors are empty.
  if (!impl_->taken || impl_->called) {
    throw std::logic_error("tuifi: a stepped delivery calls once, after taking its clients");
  }
  impl_->called = true;
  const Event& event = impl_->event;
  std::size_t calls = 0;
  for (auto& delivery : impl_->sessionDeliveries) {
    if (delivery.run([&](ISessionClient& client) { detail::callSessionClient(client, event); })) {
      ++calls;
    }
  }
  for (auto& delivery : impl_->startupDeliveries) {
    if (delivery.run(
            [&](IEngineStartupEventClient& client) { detail::callStartupClient(client, event); })) {
      ++calls;
    }
  }
  // Only the in-flight count ends here; the deliveries stay in their vectors, so the references
  // last until release().
  if (impl_->inFlight == InFlight::UntilCallReturns) {
    for (auto& delivery : impl_->sessionDeliveries) delivery.endInFlight();
    for (auto& delivery : impl_->startupDeliveries) delivery.endInFlight();
  }
  return calls;
}

std::size_t SteppedDelivery::release() {
  std::size_t last = 0;
  // Emptying the vectors afterwards makes a second release() walk nothing and return 0.
  for (auto& delivery : impl_->sessionDeliveries) last += delivery.finish() ? 1 : 0;
  for (auto& delivery : impl_->startupDeliveries) last += delivery.finish() ? 1 : 0;
  impl_->sessionDeliveries.clear();
  impl_->startupDeliveries.clear();
  return last;
}

std::vector<SessionInfo> openSessions() {
  detail::EngineCore& core = detail::engineCore();
  std::lock_guard<std::mutex> lock(core.mutex);
  std::vector<SessionInfo> sessions;
  // Copied under the lock, so the result is a snapshot that later opens and closes leave
  // unchanged.
  for (const auto& session : core.openSessions) {
    sessions.push_back(SessionInfo{session->serial, session->clientName});
  }
  return sessions;
}

void setWaitHook(WaitHook hook) {
  detail::EngineCore& core = detail::engineCore();
  std::lock_guard<std::mutex> lock(core.mutex);
  // The swap leaves the replaced hook in the parameter, which outlives the lock guard, so whatever
  // it captured is destroyed with the mutex free.
  core.waitHook.swap(hook);
}

void setCallPointHook(CallPointHook hook) {
  detail::EngineCore& core = detail::engineCore();
  {
    std::lock_guard<std::mutex> lock(core.mutex);
    core.callPointHook.swap(hook);
  }
  // The replaced hook goes outside the lock.
}

std::size_t sessionHandles() {
  detail::EngineCore& core = detail::engineCore();
  std::lock_guard<std::mutex> lock(core.mutex);
  return core.sessionHandles;
}

}  // namespace kiv::tuifi
