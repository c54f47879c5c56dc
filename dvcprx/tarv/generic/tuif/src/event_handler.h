// setEventHandler: the one installer of the event clients' handlers.
//
// A handler field is filled at most once in an event client's life; a second installation is
// a broken rule of use and stops the process. Worker thread only: `slot` is a handler field
// reached through its event client's inner.get().
#pragma once

#include <functional>

#include "active_object.h"

namespace kiv::dvcprx::tarv {

// Installs `handler` into `slot`. Fatal report "Already subscribed" when `slot` holds a
// callable already. An empty `handler` leaves `slot` empty, so a later handler is accepted.
template <typename S>
void setEventHandler(std::function<S>& slot, std::function<S> handler) {
  if (slot) {
    kiv::iface::ao::reportFatal(__FILE__, __LINE__, "kiv::dvcprx::tarv::setEventHandler",
                                "Already subscribed");
  }
  std::function<S> installed(handler);
  slot.swap(installed);
}

}  // namespace kiv::dvcprx::tarv
