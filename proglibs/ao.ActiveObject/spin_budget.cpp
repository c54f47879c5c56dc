#include "spin_budget.h"

#include <algorithm>

namespace kiv::iface::ao {

void SpinBudget::observe(Duration gap) {
  const std::int64_t sample =
      std::clamp<std::int64_t>(gap.count(), 0, Duration(kLongestGap).count());
  // Each gap counts a quarter: a change of pace shows within a few posts.
  averageNs_ += (sample - averageNs_) / 4;
  const Duration average(averageNs_);
  budget_ = average < kSpinGapLimit ? std::clamp<Duration>(2 * average, kBusySpin, kLongestSpin)
                                    : kShortSpin;
}

}  // namespace kiv::iface::ao
