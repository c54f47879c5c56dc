#include "server.h"

namespace kiv::dvcprx::tarv::maintenance {

using kiv::iface::tarvimaintenance::ComponentId;
using kiv::iface::tarvimaintenance::IMaintenanceBroker;
using kiv::iface::tarvimaintenance::IMaintenanceObserver;
using kiv::iface::tarvimaintenance::IMaintenanceServer;

Server::Server(std::shared_ptr<kiv::iface::ao::IActiveObject> moduleActiveObject,
               std::shared_ptr<IState> sharedState)
    : activeObject(std::move(moduleActiveObject)), state(std::move(sharedState)) {}

Server::~Server() = default;

std::shared_ptr<IMaintenanceServer> Server::getServer(ComponentId /*caller*/) {
  return std::shared_ptr<IMaintenanceServer>(shared_from_this());
}

void Server::subscribe(ComponentId /*caller*/, std::shared_ptr<IMaintenanceObserver> observer) {
  // The task keeps this Server, and with it the State, alive until it has run: a subscription
  // queued behind the terminate step must not reach objects that step released. Throws
  // std::bad_weak_ptr when no shared owner holds the Server, like getServer.
  std::shared_ptr<Server> self = shared_from_this();
  activeObject->post([self = std::move(self), observer = std::move(observer)] {
    self->state->addObserver(observer);
  });
}

bool Server::isAvailable() { return true; }

void Server::registerBroker() {
  RegisterServer(std::shared_ptr<IMaintenanceBroker>(shared_from_this()));
}

void Server::unregisterBroker() { UnregisterServer(); }

}  // namespace kiv::dvcprx::tarv::maintenance
