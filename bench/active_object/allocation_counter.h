// Counts heap allocations made through the global operator new, on every thread and in every
// library of the process. Linking allocation_counter.cpp into a program replaces the global
// allocation functions for that whole program, so it belongs to benchmark programs only.
#pragma once

#include <cstdint>

namespace kiv::bench {

// Allocations made so far. Any thread.
std::uint64_t allocationCount();

}  // namespace kiv::bench
