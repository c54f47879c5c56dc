// Maintenance broker stand-in: keeps the one registered broker for callers on any thread.
#include <mutex>

#include "tarvimaintenance.h"

namespace kiv::iface::tarvimaintenance {
namespace {

struct Registration {
  std::mutex mutex;
  std::shared_ptr<IMaintenanceBroker> broker;
};

Registration& registration() {
  // Never destroyed: a broker still registered at process exit may belong to a library that
  // is already unloaded, and must not be released then.
  static Registration* instance = new Registration;
  return *instance;
}

}  // namespace

std::shared_ptr<IMaintenanceBroker> IMaintenanceBroker::GetBroker() {
  Registration& current = registration();
  std::lock_guard<std::mutex> lock(current.mutex);
  return current.broker;
}

void IMaintenanceBroker::RegisterServer(std::shared_ptr<IMaintenanceBroker> broker) {
  std::shared_ptr<IMaintenanceBroker> previous;
  Registration& current = registration();
  {
    std::lock_guard<std::mutex> lock(current.mutex);
    previous = std::exchange(current.broker, std::move(broker));
  }
  // The replaced broker is let go outside the lock: its destructor may call back in.
}

void IMaintenanceBroker::UnregisterServer() {
  std::shared_ptr<IMaintenanceBroker> previous;
  Registration& current = registration();
  {
    std::lock_guard<std::mutex> lock(current.mutex);
    previous = std::move(current.broker);
    current.broker.reset();
  }
}

}  // namespace kiv::iface::tarvimaintenance
