// Control interface of the broker stand-in, for hosts and tests. Not part of the platform
// interface: the module never calls it.
#pragma once

#include <functional>

#include "tarvimaintenance.h"

namespace kiv::broker_control {

// Called after every RegisterServer (true) and UnregisterServer (false), on the calling
// thread and outside the library's lock; an empty listener removes it. Any thread.
using RegistrationListener = std::function<void(bool registered)>;
TARVIMAINTENANCE_API void setRegistrationListener(RegistrationListener listener);

// While set, RegisterServer and UnregisterServer call it twice on the calling thread, outside
// the library's lock: Before, when the call has done nothing yet, and After, once it has taken
// effect (after the registration listener) and is about to return. `call` is
// "RegisterServer" or "UnregisterServer". A scheduler makes both places points where other
// threads may run. An empty hook removes it. Any thread.
enum class CallPoint { Before, After };
using CallPointHook = std::function<void(const char* call, CallPoint point)>;
TARVIMAINTENANCE_API void setCallPointHook(CallPointHook hook);

}  // namespace kiv::broker_control
