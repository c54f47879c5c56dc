// Module framework library (qel2.client): the interface a host drives and the base class a
// module derives from.
//
// The framework calls the lifecycle operations on threads of its own. A module answers each
// of the seven steps it overrides with the matching confirm call, which the framework accepts
// on any thread and at any later time. The other seven operations are the framework's own:
// the base class implements them and they confirm themselves.
#pragma once

#include <memory>
#include <string>

#include "platform_export.h"

#if defined(QEL2_CLIENT_BUILDING)
#define QEL2_CLIENT_API KIV_DLL_EXPORT
#else
#define QEL2_CLIENT_API KIV_DLL_IMPORT
#endif

namespace kiv::iface::qel2 {

// What the host receives from a module library's GetQel2Module. Lifecycle operations in the
// framework's order.
struct IModule {
  virtual ~IModule() = default;
  virtual void initModule() = 0;
  virtual void infraRegisterModule() = 0;
  virtual void registerModule() = 0;
  virtual void connectModule() = 0;
  virtual void recoverInternalModule() = 0;
  virtual void recoverSynchronizeModule() = 0;
  virtual void recoverCleanupModule() = 0;
  virtual void startupExternalModule() = 0;
  virtual void prepareModule() = 0;
  virtual void startModule() = 0;
  virtual void stopModule() = 0;
  virtual void infraStopModule() = 0;
  virtual void disconnectModule() = 0;
  virtual void terminateModule() = 0;
};

class QEL2_CLIENT_API Module : public IModule {
 public:
  // Registers this instance with the framework under `name`. Several instances may carry the
  // same name; GetModule answers with the oldest one still alive.
  explicit Module(const std::string& name);
  ~Module() override;

  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The framework's interface for the module registered under `name`, or null. Any thread.
  static IModule* GetModule(const std::string& name);

  // The framework's record of this module (name, confirmations); opaque to modules.
  struct Registration;

  // Default implementations of the seven steps a module overrides: they only confirm.
  void initModule() override;
  void registerModule() override;
  void connectModule() override;
  void prepareModule() override;
  void stopModule() override;
  void disconnectModule() override;
  void terminateModule() override;

  // The framework's own steps: they confirm themselves and touch nothing of the module.
  void infraRegisterModule() override;
  void recoverInternalModule() override;
  void recoverSynchronizeModule() override;
  void recoverCleanupModule() override;
  void startupExternalModule() override;
  void startModule() override;
  void infraStopModule() override;

 protected:
  // Confirmations of the overridden steps. Any thread, any later time.
  void confirmInitModule();
  void confirmRegisterModule();
  void confirmConnectModule();
  void confirmPrepareModule();
  void confirmStopModule();
  void confirmDisconnectModule();
  void confirmTerminateModule();

 private:
  std::shared_ptr<Registration> registration_;
};

}  // namespace kiv::iface::qel2
