// Maintenance broker library (tarvimaintenance.cplusplus2): how the controller's components
// reach the maintenance module's server and subscribe to the maintenance flag.
//
// One broker at a time is registered with the library (by the maintenance module, from its
// register step to its terminate step). Components obtain it with GetBroker() on any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform_export.h"

#if defined(TARVIMAINTENANCE_BUILDING)
#define TARVIMAINTENANCE_API KIV_DLL_EXPORT
#else
#define TARVIMAINTENANCE_API KIV_DLL_IMPORT
#endif

namespace kiv::iface::tarvimaintenance {

// The leading argument of the broker operations: the numeric id of the calling component,
// one 32-bit word. It names the caller for the broker's bookkeeping; a server may ignore it.
using ComponentId = std::uint32_t;

// Implemented by components that want the maintenance flag. Called on the maintenance
// module's worker thread, synchronously, once per change and once at the prepare step.
struct IMaintenanceObserver {
  virtual void onMaintenanceFlag(bool value) = 0;
  virtual ~IMaintenanceObserver() = default;
};

struct IMaintenanceServer {
  // True while the server exists. Any thread.
  virtual bool isAvailable() = 0;
  virtual ~IMaintenanceServer() = default;
};

struct IMaintenanceBroker {
  // The server face of the registered broker, sharing its ownership. Any thread.
  virtual std::shared_ptr<IMaintenanceServer> getServer(ComponentId caller) = 0;
  // Subscribes `observer` to the flag; it hears the next change or the prepare step. Any
  // thread.
  virtual void subscribe(ComponentId caller, std::shared_ptr<IMaintenanceObserver> observer) = 0;
  virtual ~IMaintenanceBroker() = default;

  // The broker registered now, or empty when none is. Any thread.
  TARVIMAINTENANCE_API static std::shared_ptr<IMaintenanceBroker> GetBroker();

 protected:
  // Registers `broker`; the library keeps the reference until UnregisterServer. A broker
  // registered before is replaced. Any thread.
  TARVIMAINTENANCE_API static void RegisterServer(std::shared_ptr<IMaintenanceBroker> broker);
  // Withdraws the registration and lets go of the broker. Any thread.
  TARVIMAINTENANCE_API static void UnregisterServer();
};

}  // namespace kiv::iface::tarvimaintenance
