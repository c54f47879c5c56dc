// The searches: which schedules of a scenario the explorer runs, and in which order.
//  - bounded: depth first over the delays. The first schedule is round robin; each schedule
//    run adds, for every point past its given choices, the schedules that take one more delay
//    there, while the delays stay within the bound. Each schedule is run once.
//  - random: PCT, one child per seed, the change points spread over as many steps as the
//    round-robin schedule takes.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "children.h"
#include "explorer.h"

namespace kiv::explorer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFailuresKept = 3;

// `given`: the choices the schedule was given; a child that failed before making them all
// is replayed with them.
void record(SearchResult& result, Outcome outcome, const std::vector<std::size_t>& given,
            std::optional<std::uint64_t> seed, const Options& options, const Scenario& scenario) {
  ++result.schedules;
  ++result.outcomes[outcome.summary];
  if (options.keepChoices) result.choices.push_back(choicesOf(outcome));
  if (outcome.passed) return;
  ++result.failedSchedules;
  if (result.failures.size() >= kFailuresKept) return;
  Failure failure;
  failure.choices = choicesOf(outcome);
  if (failure.choices.size() < given.size()) failure.choices = given;
  failure.seed = seed;
  failure.replayCommand = replayCommand(options, scenario, failure.choices);
  failure.outcome = std::move(outcome);
  result.failures.push_back(std::move(failure));
}

}  // namespace

SearchResult exploreBounded(const Options& options, const Scenario& scenario,
                            const BoundedSearch& search) {
  const std::size_t delays = search.delays;
  const auto start = Clock::now();
  SearchResult result;
  result.method = "every schedule with at most " + std::to_string(delays) +
                  " delays (round robin, one step per turn)";
  struct Pending {
    std::vector<std::size_t> choices;
    std::size_t cost;
  };
  std::vector<Pending> stack{{{}, 0}};
  std::map<std::size_t, Pending> inFlight;
  std::size_t nextTag = 0;
  bool stopped = false;
  runChildren(
      options,
      [&](Plan& plan, std::size_t& tag) {
        if (stopped || stack.empty()) return false;
        if (result.schedules + inFlight.size() >= search.limit) {
          result.complete = false;
          return false;
        }
        Pending pending = std::move(stack.back());
        stack.pop_back();
        plan = basePlan(options, scenario);
        plan.choices = pending.choices;
        tag = nextTag++;
        inFlight.emplace(tag, std::move(pending));
        return true;
      },
      [&](std::size_t tag, Outcome outcome) {
        const Pending pending = std::move(inFlight.at(tag));
        inFlight.erase(tag);
        // New schedules: one more delay at a point past the given choices.
        const std::vector<std::size_t> taken = choicesOf(outcome);
        for (std::size_t point = pending.choices.size(); point < outcome.points.size(); ++point) {
          const std::vector<std::size_t>& order = outcome.points[point].order;
          for (std::size_t skip = 1; skip < order.size() && pending.cost + skip <= delays; ++skip) {
            std::vector<std::size_t> choices(taken.begin(),
                                             taken.begin() + static_cast<std::ptrdiff_t>(point));
            choices.push_back(order[skip]);
            stack.push_back(Pending{std::move(choices), pending.cost + skip});
          }
        }
        const bool failed = !outcome.passed;
        record(result, std::move(outcome), pending.choices, std::nullopt, options, scenario);
        if (failed && search.stopAtFirstFailure) stopped = true;
      });
  if (!stack.empty() && !stopped) result.complete = false;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

SearchResult exploreRandom(const Options& options, const Scenario& scenario,
                           const RandomSearch& search) {
  const std::uint64_t firstSeed = search.firstSeed;
  const std::size_t count = search.count;
  const std::size_t depth = search.depth;
  const auto start = Clock::now();
  SearchResult result;
  // PCT spreads its change points over the steps of a schedule: as many as round robin takes.
  const std::size_t steps = std::max<std::size_t>(1, runOne(options, scenario, {}).points.size());
  result.method = "PCT, depth " + std::to_string(depth) + ", " + std::to_string(steps) +
                  " steps, seeds " + std::to_string(firstSeed) + " to " +
                  std::to_string(firstSeed + count - 1);
  std::size_t given = 0;
  bool stopped = false;
  runChildren(
      options,
      [&](Plan& plan, std::size_t& tag) {
        if (stopped || given >= count) return false;
        plan = basePlan(options, scenario);
        plan.pct = true;
        plan.seed = firstSeed + given;
        plan.pctDepth = depth;
        plan.pctSteps = steps;
        tag = given++;
        return true;
      },
      [&](std::size_t tag, Outcome outcome) {
        const bool failed = !outcome.passed;
        record(result, std::move(outcome), {}, firstSeed + tag, options, scenario);
        if (failed && search.stopAtFirstFailure) stopped = true;
      });
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

}  // namespace kiv::explorer
