/*
 * Helpers for the benchmark's roads: a session-count check that turns a leftover or absent engine
 * session into an exception, and the one active object that successive minimal roads share.
 */
#include "roads.h"

namespace kiv::bench {

void requireOpenSessions(std::size_t count, const char* when) {
  const std::size_t open = kiv::tuifi::openSessionCount();
  if (open != count) {
    throw std::runtime_error(std::string(when) + ": " + std::to_string(open) +
                             " engine sessions open, expected " + std::to_string(count));
  }
}

std::shared_ptr<kiv::iface::ao::IActiveObject> minimalActiveObject() {
  // Created on the first call; later calls return the same pointer.
  static const std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject =
      kiv::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject("minimal road");
  return activeObject;
}

}  // namespace kiv::bench
