// Control interface of the active-object stand-in, for hosts and tests. Not part of the
// platform interface: the module never calls it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "active_object.h"

namespace kiv::ao_control {

// The active objects created under `name` that are still alive, oldest first. Lets a test
// reach the worker of a module it built (to hold it, or to see what was posted). Any thread.
AO_ACTIVEOBJECT_API std::vector<std::shared_ptr<kiv::iface::ao::IActiveObject>> liveActiveObjects(
    const std::string& name);

// Waits until every worker thread that a release had to leave running has ended: on Windows
// those released under the loader lock (a module's static destructor at FreeLibrary) and those
// released on the worker itself. A host calls it after FreeLibrary has returned and before the
// process ends, so that the process never ends while a worker is still on its way out. True
// when all of them had ended within `timeout` (or there were none); false at once on a thread
// that holds the loader lock, where no thread's end can be awaited. On Linux there is never
// anything to wait for: a release joins the worker, also inside dlclose, and a worker that
// released itself is detached, which the end of a Linux process may cut short without harm.
// Any thread; on a released worker itself (a task that unloaded its module) it waits for the
// others and leaves that worker listed, since it cannot end while it waits: true then when
// all the others had ended.
AO_ACTIVEOBJECT_API bool awaitReleasedWorkers(std::chrono::milliseconds timeout);

// Called by the factory for every active object it creates.
void recordCreated(const std::shared_ptr<kiv::iface::ao::IActiveObject>& activeObject);

#if defined(_WIN32)
// Called by a release that leaves its worker thread to end alone; takes over `threadHandle`
// (a handle of that thread with SYNCHRONIZE and THREAD_QUERY_LIMITED_INFORMATION access).
// Also under the loader lock.
void rememberReleasedWorker(void* threadHandle);
#endif

}  // namespace kiv::ao_control
