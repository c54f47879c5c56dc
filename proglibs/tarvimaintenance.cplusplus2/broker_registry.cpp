// Maintenance broker stand-in: keeps the one registered broker for callers on any thread.
#include <mutex>
#include <utility>

#include "broker_control.h"
#include "tarvimaintenance.h"

namespace kiv::iface::tarvimaintenance {
namespace {

struct Registration {
  std::mutex mutex;
  std::shared_ptr<IMaintenanceBroker> broker;
  std::shared_ptr<kiv::broker_control::RegistrationListener> listener;
  std::shared_ptr<kiv::broker_control::CallPointHook> callPointHook;
};

Registration& registration() {
  // Never destroyed: a broker still registered at process exit may belong to a library that
  // is already unloaded, and must not be released then.
  static Registration* instance = new Registration;
  return *instance;
}

void notifyListener(bool registered) {
  std::shared_ptr<kiv::broker_control::RegistrationListener> listener;
  {
    Registration& current = registration();
    std::lock_guard<std::mutex> lock(current.mutex);
    listener = current.listener;
  }
  if (listener) (*listener)(registered);
}

void callPoint(const char* call, kiv::broker_control::CallPoint point) {
  std::shared_ptr<kiv::broker_control::CallPointHook> hook;
  {
    Registration& current = registration();
    std::lock_guard<std::mutex> lock(current.mutex);
    hook = current.callPointHook;
  }
  if (hook) (*hook)(call, point);
}

}  // namespace

std::shared_ptr<IMaintenanceBroker> IMaintenanceBroker::GetBroker() {
  Registration& current = registration();
  std::lock_guard<std::mutex> lock(current.mutex);
  return current.broker;
}

void IMaintenanceBroker::RegisterServer(std::shared_ptr<IMaintenanceBroker> broker) {
  callPoint("RegisterServer", kiv::broker_control::CallPoint::Before);
  std::shared_ptr<IMaintenanceBroker> previous;
  Registration& current = registration();
  {
    std::lock_guard<std::mutex> lock(current.mutex);
    previous = std::exchange(current.broker, std::move(broker));
  }
  // The replaced broker is let go outside the lock: its destructor may call back in.
  previous.reset();
  notifyListener(true);
  callPoint("RegisterServer", kiv::broker_control::CallPoint::After);
}

void IMaintenanceBroker::UnregisterServer() {
  callPoint("UnregisterServer", kiv::broker_control::CallPoint::Before);
  std::shared_ptr<IMaintenanceBroker> previous;
  Registration& current = registration();
  {
    std::lock_guard<std::mutex> lock(current.mutex);
    previous = std::move(current.broker);
    current.broker.reset();
  }
  previous.reset();
  notifyListener(false);
  callPoint("UnregisterServer", kiv::broker_control::CallPoint::After);
}

}  // namespace kiv::iface::tarvimaintenance

namespace kiv::broker_control {

void setRegistrationListener(RegistrationListener listener) {
  auto& current = kiv::iface::tarvimaintenance::registration();
  std::lock_guard<std::mutex> lock(current.mutex);
  current.listener =
      listener ? std::make_shared<RegistrationListener>(std::move(listener)) : nullptr;
}

void setCallPointHook(CallPointHook hook) {
  std::shared_ptr<CallPointHook> replaced;
  {
    auto& current = kiv::iface::tarvimaintenance::registration();
    std::lock_guard<std::mutex> lock(current.mutex);
    replaced = std::exchange(current.callPointHook,
                             hook ? std::make_shared<CallPointHook>(std::move(hook)) : nullptr);
  }
  // The replaced hook goes outside the lock.
}

}  // namespace kiv::broker_control
