// Where the event clients keep the data their tasks read.
//
// The engine library takes a reference to an event client for every delivery: on the engine's
// thread it increments and decrements the reference counts, which sit in front of the client in
// its one allocation (std::make_shared). The worker reads the client's guarded data for every
// event. Were both on one cache line, each event would move that line between the two threads'
// cores and back. The guarded data starts a line of its own, which also aligns the client to a
// line, so the counts share no line with anything the worker reads.
#pragma once

#include <cstddef>

namespace kiv::dvcprx::tarv {

// The cache line of the processors the module runs on.
inline constexpr std::size_t kCacheLineSize = 64;

}  // namespace kiv::dvcprx::tarv
