// Host side of the module framework stand-in: drive a module through its lifecycle the way
// the controller's framework does, and see which steps it confirmed.
//
//   IModule* module = GetQel2Module("TARV_MAINTENANCE");
//   for (Step step : kLifecycleOrder) {
//     if (!runStep(*module, step, std::chrono::seconds(5))) { /* not confirmed in time */ }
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
inline constexpr std::array<Step, 14> kLifecycleOrder = {
    Step::Init,           Step::InfraRegister,      Step::Register,       Step::Connect,
    Step::RecoverInternal, Step::RecoverSynchronize, Step::RecoverCleanup, Step::StartupExternal,
    Step::Prepare,        Step::Start,              Step::Stop,           Step::InfraStop,
    Step::Disconnect,     Step::Terminate};

// The operation's name, for example "initModule".
QEL2_CLIENT_API const char* stepName(Step step);

// Calls the step's lifecycle operation on `module`, on the calling thread.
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

}  // namespace kiv::iface::qel2
