// Maintenance broker stand-in: keeps the one registered broker for callers on any thread.
#include <mutex>
#include <utility>

#include "annotated_mutex.h"
#include "broker_control.h"
#include "tarvimaintenance.h"

namespace kiv::iface::tarvimaintenance {
namespace {

struct Registration {
  kiv::sync::Mutex mutex;
  std::shared_ptr<IMaintenanceBroker> broker GUARDED_BY(mutex);
  std::shared_ptr<kiv::broker_control::RegistrationListener> listener GUARDED_BY(mutex);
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
    kiv::sync::MutexLock lock(current.mutex);
    listener = current.listener;
  }
  if (listener) (*listener)(registered);
}

}  // namespace

std::shared_ptr<IMaintenanceBroker> IMaintenanceBroker::GetBroker() {
  Registration& current = registration();
  kiv::sync::MutexLock lock(current.mutex);
  return current.broker;
}

void IMaintenanceBroker::RegisterServer(std::shared_ptr<IMaintenanceBroker> broker) {
  std::shared_ptr<IMaintenanceBroker> previous;
  Registration& current = registration();
  {
    kiv::sync::MutexLock lock(current.mutex);
    previous = std::exchange(current.broker, std::move(broker));
  }
  // The replaced broker is let go outside the lock: its destructor may call back in.
  previous.reset();
  notifyListener(true);
}

void IMaintenanceBroker::UnregisterServer() {
  std::shared_ptr<IMaintenanceBroker> previous;
  Registration& current = registration();
  {
    kiv::sync::MutexLock lock(current.mutex);
    previous = std::move(current.broker);
    current.broker.reset();
  }
  previous.reset();
  notifyListener(false);
}

}  // namespace kiv::iface::tarvimaintenance

namespace kiv::broker_control {

void setRegistrationListener(RegistrationListener listener) {
  auto& current = kiv::iface::tarvimaintenance::registration();
  kiv::sync::MutexLock lock(current.mutex);
  current.listener =
      listener ? std::make_shared<RegistrationListener>(std::move(listener)) : nullptr;
}

}  // namespace kiv::broker_control
