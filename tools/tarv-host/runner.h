// Plays a scenario with the module: the framework's steps up to connectModule, the scenario's
// lines (the middle steps where its prepare line says, else after the last line), the steps
// from stopModule on, and the library unloaded. Main thread only.
#pragma once

#include "module_host.h"
#include "options.h"
#include "output.h"
#include "scenario.h"

namespace kiv::host {

Outcome runScenario(const Options& options, const Scenario& scenario, Output& output);

}  // namespace kiv::host
