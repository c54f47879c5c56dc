#include "state.h"

namespace kiv::dvcprx::tarv::maintenance {

using kiv::iface::tarvimaintenance::IMaintenanceObserver;

State::State(std::shared_ptr<kiv::iface::ao::IActiveObject> moduleActiveObject)
    : activeObject(std::move(moduleActiveObject)), inner(activeObject) {}

State::~State() = default;

void State::notifyObservers() {
  InnerData& data = inner.get();
  // The end is taken once: an observer that subscribes meanwhile waits for the next pass.
  const std::size_t end = data.observers.size();
  for (std::size_t i = 0; i < end; ++i) {
    data.observers[i]->onMaintenanceFlag(data.maintenanceFlag);
  }
}

void State::clearObservers() {
  InnerData& data = inner.get();
  data.observers.clear();  // keeps the storage for the next subscribers
}

void State::addObserver(std::shared_ptr<IMaintenanceObserver> observer) {
  InnerData& data = inner.get();
  // An empty reference would be called at the next pass: it is not listed.
  if (!observer) return;
  data.observers.push_back(std::move(observer));
}

void State::setMaintenanceFlag(bool value) {
  InnerData& data = inner.get();
  if (value == data.maintenanceFlag) return;
  data.maintenanceFlag = value;
  notifyObservers();
}

}  // namespace kiv::dvcprx::tarv::maintenance
