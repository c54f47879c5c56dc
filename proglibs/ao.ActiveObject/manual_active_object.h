// Control interface of the active-object stand-in: active objects whose tasks run only when a
// test says so, for a schedule explorer that chooses every order itself. Not part of the
// platform interface: the module never calls it, and nothing changes for anyone who does not
// switch it on.
//
//   kiv::ao_control::setManualActiveObjects(true);   // before the module library is loaded
//   ... the module's constructor calls createActiveObject as always ...
//   auto worker = kiv::ao_control::liveManualActiveObjects("TARV_MAINTENANCE").front();
//   worker->runOne();                                 // the oldest queued task, on this thread
//
// A manual active object has no thread of its own. runOne() runs the oldest queued task on the
// calling thread, and isAoThread() answers true exactly on that thread while the task runs.
// Tasks still queued when the last reference goes are discarded unrun, on the releasing thread,
// as the threaded active object does.
//
// Thread rules: every operation any thread; runOne and runAll from one thread at a time, not
// from inside one of the object's own tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "active_object.h"

namespace kiv::ao_control {

// Every post gets the next ticket, from 0 on; tasks run in ticket order.
using Ticket = std::uint64_t;

struct ManualActiveObject : kiv::iface::ao::IActiveObject {
  // Runs the oldest queued task on the calling thread; false when none is queued. A task that
  // throws is reported on standard error, as the threaded active object does.
  virtual bool runOne() = 0;
  // Runs the oldest queued task on the calling thread as runOne does, but disowns the thread:
  // isAoThread() answers false on it while the task runs, as on a thread that is not the
  // worker's. For a scheduler that checks what the module's thread checks report.
  virtual bool runOneDisowned() = 0;
  // Runs tasks until none is queued, also those posted meanwhile; returns how many ran.
  virtual std::size_t runAll() = 0;
  // The tickets of the tasks queued now, oldest first.
  virtual std::vector<Ticket> queuedTickets() const = 0;
  // The ticket of the task running now, if one is.
  virtual bool runningTicket(Ticket& ticket) const = 0;
  // Called after every post, on the posting thread and outside the object's lock, with the
  // ticket the task got; an empty listener removes it.
  virtual void setPostListener(std::function<void(Ticket)> listener) = 0;
};

// From now on the factory hands out manual active objects (true) or threaded ones (false, as
// at load). Any thread.
AO_ACTIVEOBJECT_API void setManualActiveObjects(bool manual);

// The manual active objects created under `name` that are still alive, oldest first.
AO_ACTIVEOBJECT_API std::vector<std::shared_ptr<ManualActiveObject>> liveManualActiveObjects(
    const std::string& name);

// Made by the factory while manual active objects are switched on; empty otherwise.
std::shared_ptr<kiv::iface::ao::IActiveObject> createManualIfSwitchedOn(const std::string& name);

}  // namespace kiv::ao_control
