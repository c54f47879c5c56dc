// Module: the maintenance module as the module framework sees it.
//
// Each overridden lifecycle operation posts one task to the module's active object and
// returns; the task does the step's work on the module's objects (State, Server,
// EngineClient) and ends with the step's confirmation.
//
// Thread rules: the lifecycle operations on any thread (they only post); all step work and
// all use of Module::InnerData on the worker thread; construction and destruction on the
// thread that loads and unloads the library (or a test's).
#pragma once

#include <memory>

#include "active_object.h"
#include "engine_client.h"
#include "qel2_module.h"
#include "server.h"
#include "state.h"

namespace kiv::dvcprx::tarv::maintenance {

// Module name given to the framework, name of the active object and client name of the
// engine session.
inline constexpr const char* kModuleName = "TARV_MAINTENANCE";

class Module : public kiv::iface::qel2::Module {
 public:
  struct InnerData {
    static constexpr const char* qualifiedName =
        "kiv::dvcprx::tarv::maintenance::Module::InnerData";

    // Released in reverse order: engine client, server, state.
    std::shared_ptr<State> state;
    std::shared_ptr<Server> server;
    std::shared_ptr<EngineClient> engineClient;
  };

  // Names the module "TARV_MAINTENANCE" and creates its active object. Posts and traces
  // nothing.
  Module();
  // The same on an active object of the caller's choice: for tests that run the step tasks
  // themselves.
  explicit Module(std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject);
  // Releases engine client, server and state without the thread check; neither unregisters
  // nor disconnects.
  ~Module() override;

  void initModule() override;
  void registerModule() override;
  void connectModule() override;
  void prepareModule() override;
  void stopModule() override;
  void disconnectModule() override;
  void terminateModule() override;

  // Test access. The data: worker thread only (checked). The active object: any thread, it is
  // set at construction and never replaced.
  InnerData& dataForTesting() { return inner.get(); }
  const std::shared_ptr<kiv::iface::ao::IActiveObject>& activeObjectForTesting() const {
    return activeObject;
  }

 private:
  // The seven overridden steps, in the framework's order; each names a row of the step table.
  enum class OwnStep { Init, Register, Connect, Prepare, Stop, Disconnect, Terminate };

  // Whether a step's task obtains the data (inner.get(), with its thread check) before or
  // after its trace record.
  enum class DataAt { BeforeTrace, AfterTrace };

  // One row of the step table (module.cpp): how the step's task reports itself, when it
  // obtains the data, its work and its confirmation.
  struct StepTask {
    OwnStep step;
    const char* operation;  // the trace message, the operation's name
    const char* function;   // the task body's qualified name, reported with the trace record
    DataAt dataAt;
    void (Module::*work)(InnerData& data);
    void (Module::*confirm)();
  };

  static const StepTask& stepTask(OwnStep step);

  // Posts the step's task; the task holds nothing but this Module.
  template <OwnStep step>
  void postStep();
  // The task body, on the worker: data, trace record, work, confirmation.
  void runStepTask(const StepTask& task);

  // The work of each step, worker thread only.
  void createObjects(InnerData& data);
  void registerServer(InnerData& data);
  void connectEngine(InnerData& data);
  void notifyObservers(InnerData& data);
  void dropObservers(InnerData& data);
  void disconnectEngine(InnerData& data);
  void releaseObjects(InnerData& data);

  std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject;
  kiv::iface::ao::Inner<InnerData> inner;
};

}  // namespace kiv::dvcprx::tarv::maintenance
