// Counts heap allocations made through the global operator new, on every thread and in every
// library of the process, and those made with the C library's aligned_alloc (Boost.Asio takes
// its handler memory from there rather than from operator new). Linking allocation_counter.cpp
// into a program replaces these allocation functions for that whole program, so it belongs to
// benchmark programs only (Linux, glibc).
#pragma once

#include <cstdint>

namespace kiv::bench {

// Allocations made so far. Any thread.
std::uint64_t allocationCount();

}  // namespace kiv::bench
