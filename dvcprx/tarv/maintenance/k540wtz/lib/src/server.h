// Server: the module's published face, reached by other components through the maintenance
// broker library from the register step to the terminate step.
//
// Thread rules:
//   getServer, subscribe, isAvailable     any thread (subscribe posts its work to the worker)
//   registerBroker, unregisterBroker      worker thread only (lifecycle steps)
// Create it with std::make_shared: getServer and registerBroker take references from its
// weak self-reference and throw std::bad_weak_ptr when no shared owner holds it.
#pragma once

#include <memory>

#include "active_object.h"
#include "state.h"
#include "tarvimaintenance.h"

namespace kiv::dvcprx::tarv::maintenance {

class Server : public kiv::iface::tarvimaintenance::IMaintenanceBroker,
               public kiv::iface::tarvimaintenance::IMaintenanceServer,
               public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject,
         std::shared_ptr<IState> state);

  // The caller's id is ignored.
  std::shared_ptr<kiv::iface::tarvimaintenance::IMaintenanceServer> getServer(
      kiv::iface::tarvimaintenance::ComponentId caller) override;
  // Posts the subscription; the observer is listed once the task has run and hears the next
  // change or the prepare step. The caller's id is ignored.
  void subscribe(
      kiv::iface::tarvimaintenance::ComponentId caller,
      std::shared_ptr<kiv::iface::tarvimaintenance::IMaintenanceObserver> observer) override;
  // Always true.
  bool isAvailable() override;

  // Registers this Server with the broker library (register step).
  void registerBroker();
  // Withdraws the registration (terminate step).
  void unregisterBroker();

  ~Server() override;

 private:
  std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject;
  std::shared_ptr<IState> state;
};

}  // namespace kiv::dvcprx::tarv::maintenance
