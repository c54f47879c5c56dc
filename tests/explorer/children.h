// The children that run schedules (explorer.cpp), for the searches (strategies.cpp).
#pragma once

#include <cstddef>
#include <functional>

#include "explorer.h"

namespace kiv::explorer {

// Runs plans, up to `jobs` children at a time. `next` hands out the next plan (false when
// there is none for now); `done` gets each outcome with its tag.
void runChildren(const Options& options, const std::function<bool(Plan&, std::size_t&)>& next,
                 const std::function<void(std::size_t, Outcome)>& done);

// A plan for `scenario` with nothing chosen yet.
Plan basePlan(const Options& options, const Scenario& scenario);

}  // namespace kiv::explorer
