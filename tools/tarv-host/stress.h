// The stress run: events fired from several engine threads while observers subscribe and the
// framework's middle steps run, then the checks of stress_checks.h. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine_simulator.h"
#include "module_host.h"
#include "options.h"
#include "output.h"

namespace kiv::host {

Outcome runStress(const Options& options, const StressOptions& stress, Output& output);

// Event `index` of the stress mix for `seed`: a connection mode, a connection status or the
// session event, each about a third of the time. The same for every thread count.
kiv::tuifi::Event stressEvent(std::uint32_t seed, std::size_t index);

// The line of progress a stress run writes to a terminal once a second: how many events were
// sent, once all were whether the module's worker has handled them all (`caughtUp`, the
// closing line), and how many changes the observers heard.
std::string progressLine(std::size_t sent, std::size_t events, std::size_t changes, bool caughtUp);

}  // namespace kiv::host
