// State: the maintenance flag and the observers subscribed to it.
//
// Every change of the flag is pushed at once, synchronously, to every listed observer, first to
// last. The prepare step pushes the current value to all; the stop step drops all observers.
//
// Thread rules: construction and destruction on any thread; every other operation worker
// thread only (each reaches its data through Inner<State::InnerData>::get).
#pragma once

#include <memory>
#include <vector>

#include "active_object.h"
#include "tarvimaintenance.h"

namespace kiv::dvcprx::tarv::maintenance {

// The State as the Server and the Engine client see it. No virtual destructor: a State is
// always destroyed through the shared owner that created it.
struct IState {
  // Tells every listed observer the current flag, first to last.
  virtual void notifyObservers() = 0;
  // Drops every observer; the list's storage is kept for reuse.
  virtual void clearObservers() = 0;
  // Appends `observer` at the end of the list; it is told nothing now.
  virtual void addObserver(
      std::shared_ptr<kiv::iface::tarvimaintenance::IMaintenanceObserver> observer) = 0;
  // Stores `value` and notifies the observers when it differs from the stored flag.
  virtual void setMaintenanceFlag(bool value) = 0;

 protected:
  ~IState() = default;
};

class State : public IState {
 public:
  struct InnerData {
    static constexpr const char* qualifiedName = "kiv::dvcprx::tarv::maintenance::State::InnerData";

    bool maintenanceFlag;
    // In order of subscription; an observer subscribed twice stands here twice.
    std::vector<std::shared_ptr<kiv::iface::tarvimaintenance::IMaintenanceObserver>> observers;
  };

  explicit State(std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject);

  void notifyObservers() override;
  void clearObservers() override;
  void addObserver(
      std::shared_ptr<kiv::iface::tarvimaintenance::IMaintenanceObserver> observer) override;
  void setMaintenanceFlag(bool value) override;

  virtual ~State();

 private:
  std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject;
  kiv::iface::ao::Inner<InnerData> inner;
};

}  // namespace kiv::dvcprx::tarv::maintenance
