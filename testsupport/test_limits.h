// Test sizes and the deadline of waits that only guard against hangs, for test programs with
// or without the platform libraries.
#pragma once

#include <chrono>
#include <cstdlib>

namespace kiv::testing {

// Size multiplier for stress rounds and generated corpora: TARV_TEST_SCALE (default 1, the
// size CI runs; larger locally for longer runs).
inline int testScale() {
  const char* setting = std::getenv("TARV_TEST_SCALE");
  const int scale = setting == nullptr ? 1 : std::atoi(setting);
  return scale < 1 ? 1 : scale;
}

// Generous deadline for waits that only guard against hangs (slow sanitizer and emulator runs).
inline constexpr std::chrono::seconds kHangDeadline{60};

}  // namespace kiv::testing
