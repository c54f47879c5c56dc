// Host side of the module framework stand-in: drive a module through its lifecycle the way
// the controller's framework does, and see which steps it confirmed.
//
//   IModule* module = GetQel2Module("TARV_MAINTENANCE");
//   if (!runSteps(*module, Step::Init, Step::Terminate, std::chrono::seconds(5))) {
//     /* a step was not confirmed in time */
//   }
//
// All functions may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "qel2_module.h"

namespace kiv::iface::qel2 {

enum class Step {
  Init,
  InfraRegister,
  Register,
  Connect,
  RecoverInternal,
  RecoverSynchronize,
  RecoverCleanup,
  StartupExternal,
  Prepare,
  Start,
  Stop,
  InfraStop,
  Disconnect,
  Terminate,
};

// The framework's order of the fourteen steps.
inline constexpr std::array<Step, 14> kLifecycleOrder = {Step::Init,
                                                         Step::InfraRegister,
                                                         Step::Register,
                                                         Step::Connect,
                                                         Step::RecoverInternal,
                                                         Step::RecoverSynchronize,
                                                         Step::RecoverCleanup,
                                                         Step::StartupExternal,
                                                         Step::Prepare,
                                                         Step::Start,
                                                         Step::Stop,
                                                         Step::InfraStop,
                                                         Step::Disconnect,
                                                         Step::Terminate};

// The operation's name, for example "initModule".
QEL2_CLIENT_API const char* stepName(Step step);

// Calls the step's lifecycle operation on `module`, on the calling thread. For a module
// registered with the framework, the call counts as unconfirmed until the module confirms the
// step; meanwhile the library the module lives in cannot be unloaded (ModuleLibrary::unload).
QEL2_CLIENT_API void callStep(IModule& module, Step step);

// How often `module` confirmed `step` so far, and on which thread it did so last (a
// default-constructed id before the first confirmation). `module` must be a live Module.
QEL2_CLIENT_API std::size_t confirmationCount(IModule& module, Step step);
QEL2_CLIENT_API std::thread::id lastConfirmationThread(IModule& module, Step step);

// Waits until `module` has confirmed `step` at least `count` times; false on timeout.
QEL2_CLIENT_API bool waitForConfirmations(IModule& module, Step step, std::size_t count,
                                          std::chrono::milliseconds timeout);

// Calls the step and waits for its next confirmation; false when it did not come in time.
QEL2_CLIENT_API bool runStep(IModule& module, Step step, std::chrono::milliseconds timeout);

// What runSteps tells of each step it runs, on the thread that called runSteps.
class StepObserver {
 public:
  virtual ~StepObserver() = default;
  // Just before the step's operation is called.
  virtual void stepCalled(Step /*step*/) {}
  // Once the step was confirmed, or its timeout passed without a confirmation.
  virtual void stepEnded(Step /*step*/, bool /*confirmed*/) {}
};

// Runs the steps of kLifecycleOrder from `first` to `last`, both included, each as runStep
// does with `timeout`, and stops after the first step that was not confirmed in time. True
// when every step was confirmed. `observer` may be null. Throws std::invalid_argument when
// `last` comes before `first` in the framework's order.
QEL2_CLIENT_API bool runSteps(IModule& module, Step first, Step last,
                              std::chrono::milliseconds timeout, StepObserver* observer = nullptr);

}  // namespace kiv::iface::qel2
