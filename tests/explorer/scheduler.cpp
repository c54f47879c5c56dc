// The choice at each scheduling point (scheduler.h).
#include "scheduler.h"

#include <algorithm>
#include <utility>

namespace kiv::explorer {

Chooser::Chooser(const Plan& plan, std::size_t actorCount, std::optional<std::size_t> exitingHost)
    : plan_(plan), actorCount_(actorCount), exitingHost_(exitingHost.value_or(kNoActor)) {
  if (!plan_.pct) return;
  // PCT: each actor a random priority from depth on, and depth - 1 random change points.
  SplitMix64 random(plan_.seed);
  const std::size_t depth = plan_.pctDepth == 0 ? 1 : plan_.pctDepth;
  std::vector<std::size_t> initial(actorCount_);
  for (std::size_t i = 0; i < initial.size(); ++i) initial[i] = depth + i;
  for (std::size_t i = initial.size(); i > 1; --i) {
    std::swap(initial[i - 1], initial[static_cast<std::size_t>(random.below(i))]);
  }
  priority_ = initial;
  const std::size_t steps = plan_.pctSteps == 0 ? 1 : plan_.pctSteps;
  for (std::size_t change = 1; change < depth; ++change) {
    changePoints_.push_back(static_cast<std::size_t>(random.below(steps)));
  }
}

std::vector<std::size_t> Chooser::order(const std::vector<std::size_t>& enabled) const {
  const std::size_t count = actorCount_;
  const std::size_t start = lastActor_ == kNoActor ? 0 : (lastActor_ + 1) % count;
  std::vector<std::size_t> order = enabled;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return (a + count - start) % count < (b + count - start) % count;
  });
  // The host's exit comes second whenever another actor can run: exiting at any point costs
  // one delay, and the schedule without delays exits at its end.
  const auto exitAt = std::find(order.begin(), order.end(), exitingHost_);
  if (exitAt != order.end() && order.size() > 1) {
    order.erase(exitAt);
    order.insert(order.begin() + 1, exitingHost_);
  }
  return order;
}

std::size_t Chooser::choose(std::size_t point, const std::vector<std::size_t>& order) {
  if (point < plan_.choices.size()) return plan_.choices[point];
  if (!plan_.pct) return order.front();
  // PCT: the enabled actor of the highest priority; at the i-th change point the chosen one
  // drops to priority i, below every initial priority.
  auto best = [&] {
    return *std::max_element(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return priority_[a] < priority_[b];
    });
  };
  for (std::size_t change = 0; change < changePoints_.size(); ++change) {
    if (changePoints_[change] == point) priority_[best()] = change + 1;
  }
  return best();
}

}  // namespace kiv::explorer
