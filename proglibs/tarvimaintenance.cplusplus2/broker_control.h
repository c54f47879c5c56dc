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

}  // namespace kiv::broker_control
