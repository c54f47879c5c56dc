/*
 * Condenses a whole stress run into bins, totals and extremes, and writes them as records.
 * profileStress asks callCauses which send lies behind each change heard; the time between the two
 * is the delay that feeds the bins, the worst delay and, from their own calls, the observers'
 * percentiles. The stall needs no causes, only send times and change times. Send times are
 * searched by halving, so each thread's list must be sorted. writeStressProfile relies on the
 * delays being sorted already.
 */
#include "stress_profile.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "record.h"

namespace kiv::host {

// Of 10 values, share 0.5 gives rank 5 and so the fifth value, and 0.99 gives ceil(9.9) = 10, the
// largest.
double percentile(const std::vector<double>& sorted, double share) {
  if (sorted.empty()) return 0;
  // The product may come out a hair above a whole number (0.9 * 10 on an x87 unit): that
  // stays the whole number's rank.
  const double rank = std::ceil(share * static_cast<double>(sorted.size()) - 1e-9);
  // A share of 0 gives rank 0, from which 1 cannot be taken in an unsigned type.
  const std::size_t at = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return sorted[std::min(at, sorted.size() - 1)];
}

namespace {

// The delays of `log`'s calls that an event caused.
std::vector<double> delaysOf(const SendLog& sends, const ObserverLog& log) {
  // A call without a cause gives no delay, so the result can be shorter than the log. Sorted,
  // because percentile() and the maximum read it by position.
  const std::vector<std::optional<double>> causes = callCauses(sends, log);
  std::vector<double> delays;
  for (std::size_t k = 0; k < causes.size(); ++k) {
    if (causes[k]) delays.push_back(log.heard[k].atMs - *causes[k]);
  }
  std::sort(delays.begin(), delays.end());
  return delays;
}

// How many of the sorted `times` lie in [fromMs, toMs).
std::size_t countIn(const std::vector<double>& times, double fromMs, double toMs) {
  // A time equal to `toMs` is left out: of 1, 2, 3 the range [1, 3) holds 2. `toMs` must not lie
  // before `fromMs`, or the difference wraps.
  return static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), toMs) -
                                  std::lower_bound(times.begin(), times.end(), fromMs));
}

// The profile's bins of equal time over [fromMs, toMs).
struct Bins {
  double fromMs;
  // Above zero, as of() divides by it; profileStress sees to that.
  double width;

  // Which bin a time falls in; the run's last moment in the last.
  std::size_t of(double atMs) const {
    // With bins of 10 ms from 0, a time of 25 falls in bin 2, and 1000, the end of the run, gives
    // 100 and is brought back to 99. Times before the start go to bin 0, tested before the cast
    // because a negative double has no valid unsigned value.
    const double at = std::floor((atMs - fromMs) / width);
    if (at < 0) return std::size_t{0};
    return std::min(static_cast<std::size_t>(at), kStressProfileBins - 1);
  }
};

// Each engine thread's sends, and how many of them fell in each bin.
std::vector<StressProfile::Thread> profiledThreads(const std::vector<ProfileThread>& threads,
                                                   const Bins& bins) {
  std::vector<StressProfile::Thread> profiled;
  for (const ProfileThread& thread : threads) {
    StressProfile::Thread entry;
    entry.name = thread.name;
    entry.events = thread.sentMs.size();
    // A thread that sent nothing keeps 0 for both times; `events` tells the two cases apart.
    if (!thread.sentMs.empty()) {
      entry.firstSentMs = thread.sentMs.front();
      entry.lastSentMs = thread.sentMs.back();
    }
    entry.handledByMs = thread.handledByMs;
    entry.sentPerBin.assign(kStressProfileBins, 0);
    for (const double sent : thread.sentMs) ++entry.sentPerBin[bins.of(sent)];
    profiled.push_back(std::move(entry));
  }
  return profiled;
}

// The change heard with the longest delay since its cause, and that cause among the threads'
// sends: the first in their order sent at that time that sets the value heard.
std::optional<StressProfile::Worst> worstDelay(const std::vector<ProfileThread>& threads,
                                               const std::vector<FlagCall>& changes,
                                               const std::vector<std::optional<double>>& causes) {
  // First finds the change with the longest delay, then looks for its send. The strict comparison
  // keeps the earliest of equal delays.
  std::optional<std::size_t> worst;
  for (std::size_t k = 0; k < changes.size(); ++k) {
    if (causes[k] &&
        (!worst || changes[k].atMs - *causes[k] > changes[*worst].atMs - *causes[*worst]))
      worst = k;
  }
  if (!worst) return std::nullopt;
  for (std::size_t t = 0; t < threads.size(); ++t) {
    const ProfileThread& thread = threads[t];
    // Compares for exact equality, so a cause must be the very number kept in `sentMs`, not one
    // recomputed or rounded.
    const auto [from, to] =
        std::equal_range(thread.sentMs.begin(), thread.sentMs.end(), *causes[*worst]);
    for (auto at = from; at != to; ++at) {
      const std::size_t position = static_cast<std::size_t>(at - thread.sentMs.begin());
      const std::size_t index = thread.firstIndex + position * thread.indexStep;
      // Sends can share a time; one that sets the other value cannot have caused this change.
      if (thread.sets && thread.sets(index) != changes[*worst].value) continue;
      return StressProfile::Worst{*at, changes[*worst].atMs, *worst, t, position, index};
    }
  }
  return std::nullopt;
}

// The longest stretch in which events came and no observer heard anything: between two
// changes heard (or the last change and the run's end), from the first event sent after the
// earlier one.
std::optional<StressProfile::Stall> longestStall(double fromMs, double toMs,
                                                 const std::vector<ProfileThread>& threads,
                                                 const std::vector<FlagCall>& changes) {
  // With a run from 0 to 60, changes at 10 and 50 and sends at 5, 20 and 30, the gaps give 5 to 10
  // and 20 to 50; the last has no send. The stall is 20 to 50 with 2 events.
  std::optional<StressProfile::Stall> stall;
  std::vector<double> moments = {fromMs, toMs};
  for (const FlagCall& change : changes) {
    // Changes on or outside the run's ends are dropped, as the ends are in the list already. Two
    // changes at one moment form an empty gap, which no send can fall into.
    if (change.atMs > fromMs && change.atMs < toMs) moments.push_back(change.atMs);
  }
  std::sort(moments.begin(), moments.end());
  for (std::size_t k = 1; k < moments.size(); ++k) {
    std::optional<double> waiting;
    for (const ProfileThread& thread : threads) {
      const auto next =
          std::lower_bound(thread.sentMs.begin(), thread.sentMs.end(), moments[k - 1]);
      // The earliest send in the gap over all threads starts the wait; a quiet time before it is
      // no stall.
      if (next != thread.sentMs.end() && *next < moments[k])
        waiting = std::min(waiting.value_or(*next), *next);
    }
    if (!waiting) continue;
    const double from = *waiting;
    const double to = moments[k];
    // Of equally long stalls the first is kept.
    if (stall && to - from <= stall->toMs - stall->fromMs) continue;
    std::size_t sent = 0;
    for (const ProfileThread& thread : threads) sent += countIn(thread.sentMs, from, to);
    stall = StressProfile::Stall{from, to, sent};
  }
  return stall;
}

}  // namespace

StressProfile profileStress(double fromMs, double toMs, const std::vector<ProfileThread>& threads,
                            const std::vector<FlagCall>& changes, double firstSubscribedAtMs,
                            const std::vector<ProfileObserver>& observers, const SendLog& sends) {
  StressProfile profile;
  // An empty or reversed span would give bins of no width. Written as a negation, the test also
  // catches a NaN.
  if (!(toMs > fromMs)) toMs = fromMs + 0.001;
  const Bins bins{fromMs, (toMs - fromMs) / static_cast<double>(kStressProfileBins)};
  for (std::size_t k = 0; k < kStressProfileBins; ++k) {
    ProfileBin bin;
    bin.fromMs = fromMs + bins.width * static_cast<double>(k);
    // The last bin takes `toMs` itself, so that rounding in the product cannot leave a gap at the
    // end.
    bin.toMs =
        k + 1 == kStressProfileBins ? toMs : fromMs + bins.width * static_cast<double>(k + 1);
    profile.bins.push_back(std::move(bin));
  }
  profile.threads = profiledThreads(threads, bins);

  // The changes pass as the log of one observer, so that callCauses can treat them like any other.
  const ObserverLog first{"first", changes, firstSubscribedAtMs};
  const std::vector<std::optional<double>> causes = callCauses(sends, first);
  for (std::size_t k = 0; k < changes.size(); ++k) {
    // Binned by when the change was heard, not by when its cause was sent. `heard` also counts
    // changes without a cause, so it can exceed the number of delays.
    ProfileBin& bin = profile.bins[bins.of(changes[k].atMs)];
    ++bin.heard;
    if (causes[k]) bin.delays.push_back(changes[k].atMs - *causes[k]);
  }
  for (ProfileBin& bin : profile.bins) std::sort(bin.delays.begin(), bin.delays.end());
  profile.worst = worstDelay(threads, changes, causes);

  for (const ProfileObserver& observer : observers) {
    // The full list of calls lives for one turn of the loop; only its size and its delays are
    // kept.
    ObserverLog log{observer.name, observer.calls(), observer.subscribedAtMs};
    profile.observers.push_back({observer.name, log.heard.size(), delaysOf(sends, log)});
  }
  profile.stall = longestStall(fromMs, toMs, threads, changes);
  return profile;
}

void writeStressProfile(Output& output, const StressProfile& profile) {
  for (const ProfileBin& bin : profile.bins) {
    Record record("stress_bin", bin.fromMs);
    record.fields.addMs("to_ms", bin.toMs).add("heard", bin.heard);
    // Without delays the three fields are left out rather than written as 0, which would read as a
    // real delay.
    if (!bin.delays.empty()) {
      record.fields.addMs("delay_min_ms", bin.delays.front())
          .addMs("delay_median_ms", percentile(bin.delays, 0.5))
          .addMs("delay_max_ms", bin.delays.back());
    }
    output.profile(record);
  }
  for (const StressProfile::Thread& thread : profile.threads) {
    // Stamped with the time of writing, as are the observers' records; bins, stall and worst carry
    // their own time in the run.
    Record record("stress_thread", output.now());
    std::vector<Value> counts;
    counts.reserve(thread.sentPerBin.size());
    for (const std::size_t sent : thread.sentPerBin) counts.push_back(Value::ofCount(sent));
    record.fields.add("thread", thread.name)
        .add("events", thread.events)
        .addMs("first_sent_ms", thread.firstSentMs)
        .addMs("last_sent_ms", thread.lastSentMs);
    if (thread.handledByMs) record.fields.addMs("handled_by_ms", *thread.handledByMs);
    record.fields.add("sent_per_bin", Value::listOf(std::move(counts)));
    output.profile(record);
  }
  for (const StressProfile::Observer& observer : profile.observers) {
    Record record("stress_observer", output.now());
    record.fields.add("observer", observer.name)
        .add("heard", observer.heard)
        .add("samples", observer.delays.size());
    if (!observer.delays.empty()) {
      record.fields.addMs("p50_ms", percentile(observer.delays, 0.5))
          .addMs("p90_ms", percentile(observer.delays, 0.9))
          .addMs("p99_ms", percentile(observer.delays, 0.99))
          .addMs("max_ms", observer.delays.back());
    }
    output.profile(record);
  }
  if (profile.stall) {
    Record record("stress_stall", profile.stall->fromMs);
    record.fields.addMs("to_ms", profile.stall->toMs).add("events", profile.stall->eventsSent);
    output.profile(record);
  }
  if (profile.worst) {
    Record record("stress_worst", profile.worst->sentMs);
    record.fields.add("index", profile.worst->index)
        .add("thread", profile.threads[profile.worst->thread].name)
        .addMs("heard_ms", profile.worst->heardMs)
        .addMs("delay_ms", profile.worst->heardMs - profile.worst->sentMs);
    output.profile(record);
  }
}

}  // namespace kiv::host
