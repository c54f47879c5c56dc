// Control interface of the active-object stand-in, for hosts and tests. Not part of the
// platform interface: the module never calls it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "active_object.h"

namespace kiv::ao_control {

// The active objects created under `name` that are still alive, oldest first. Lets a test
// reach the worker of a module it built (to hold it, or to see what was posted). Any thread.
AO_ACTIVEOBJECT_API std::vector<std::shared_ptr<kiv::iface::ao::IActiveObject>> liveActiveObjects(
    const std::string& name);

// Called by the factory for every active object it creates.
void recordCreated(const std::shared_ptr<kiv::iface::ao::IActiveObject>& activeObject);

}  // namespace kiv::ao_control
