// What the framework stand-in's module loader asks of its registry. Internal to qel2.client.
#pragma once

#include <functional>

#include "qel2_module.h"

namespace kiv::iface::qel2 {

// True when a step asked for through callStep (or runStep) of a registered module for which
// `belongs` answers true has not been confirmed yet. Any thread.
bool stepUnconfirmed(const std::function<bool(const IModule&)>& belongs);

// True when a registered module for which `belongs` answers true confirmed a register or
// connect step after an init step, with no terminate step between: from that step on, the
// modules of this system keep their library loaded for the rest of the process. Any thread.
bool libraryHandedOut(const std::function<bool(const IModule&)>& belongs);

}  // namespace kiv::iface::qel2
