#include "timeline_layout.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <set>
#include <utility>

namespace kiv::host {
namespace {

// "engine-2" before "engine-10": digits compare as numbers.
bool naturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool digitA = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool digitB = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (digitA && digitB) {
      std::size_t endA = i;
      std::size_t endB = j;
      while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA]))) ++endA;
      while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB]))) ++endB;
      // Without leading zeros the longer number is the larger.
      std::size_t startA = i;
      std::size_t startB = j;
      while (startA + 1 < endA && a[startA] == '0') ++startA;
      while (startB + 1 < endB && b[startB] == '0') ++startB;
      if (endA - startA != endB - startB) return endA - startA < endB - startB;
      const int order = a.compare(startA, endA - startA, b, startB, endB - startB);
      if (order != 0) return order < 0;
      i = endA;
      j = endB;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

using Stretches = std::vector<std::pair<std::size_t, std::size_t>>;  // [begin, end) of positions

// The stretches of events kept, in order and apart: the first and the last `edge` events
// and the `each` sent before and after event `around` where the run tells it.
Stretches keptStretches(Timeline& timeline, std::size_t edge, std::optional<std::size_t> around,
                        std::size_t each) {
  const std::size_t count = timeline.events.size();
  Stretches kept;
  if (count <= 2 * edge) {
    kept.emplace_back(0, count);
  } else {
    kept.emplace_back(0, edge);
    kept.emplace_back(count - edge, count);
  }
  if (around) {
    for (std::size_t k = 0; k < count; ++k) {
      if (timeline.events[k].index != *around) continue;
      kept.emplace_back(k > each ? k - each : 0, std::min(count, k + each + 1));
      if (timeline.stress) timeline.stress->worstDrawn = true;
      break;
    }
  }
  std::sort(kept.begin(), kept.end());
  Stretches merged;
  for (const auto& range : kept) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

// Which gap between two stretches a position lies in; none for one kept.
std::optional<std::size_t> gapOfPosition(const Stretches& kept, std::size_t position) {
  for (std::size_t k = 0; k + 1 < kept.size(); ++k) {
    if (position >= kept[k].second && position < kept[k + 1].first) return k;
  }
  return std::nullopt;
}

// The gap after each stretch kept but the last: the events it drops, and from when, the last
// handling or notification of what was kept before it.
std::vector<TimelineGap> gapsBetween(const Timeline& timeline, const Stretches& kept) {
  std::vector<TimelineGap> gaps(kept.size() - 1);
  for (std::size_t k = 0; k + 1 < kept.size(); ++k) {
    TimelineGap& gap = gaps[k];
    gap.events = kept[k + 1].first - kept[k].second;
    gap.afterEvent = timeline.events[kept[k].second - 1].index;
    for (std::size_t at = 0; at < kept[k].second; ++at) {
      const TimelineEvent& event = timeline.events[at];
      if (gapOfPosition(kept, at)) continue;
      gap.fromMs = std::max(gap.fromMs, event.handledByMs.value_or(event.sentMs));
    }
    for (const TimelineNotification& n : timeline.notifications) {
      if (n.cause && *n.cause < kept[k].second && !gapOfPosition(kept, *n.cause))
        gap.fromMs = std::max(gap.fromMs, n.atMs);
    }
  }
  return gaps;
}

// Folds the gaps already in the timeline into the new `gaps` they fall in; those between two
// events kept are given back.
std::vector<TimelineGap> foldEarlierGaps(const Timeline& timeline, const Stretches& kept,
                                         std::vector<TimelineGap>& gaps) {
  std::vector<TimelineGap> apart;
  for (const TimelineGap& before : timeline.gaps) {
    std::optional<std::size_t> into = gaps.empty() ? std::nullopt : std::optional<std::size_t>(0);
    if (before.afterEvent) {
      into.reset();
      for (std::size_t k = 0; k < timeline.events.size(); ++k) {
        if (timeline.events[k].index != *before.afterEvent) continue;
        // After a position dropped or the last of a stretch kept: in the gap that follows.
        into = gapOfPosition(kept, k);
        if (!into) into = gapOfPosition(kept, k + 1);
        break;
      }
    }
    if (!into) {
      apart.push_back(before);
      continue;
    }
    TimelineGap& gap = gaps[*into];
    gap.events += before.events;
    gap.notifications += before.notifications;
    gap.fromMs = std::min(gap.fromMs, before.fromMs);
  }
  return apart;
}

// Drops the events and notifications the gaps leave out, counting the notifications into
// their gaps.
void dropLeftOut(Timeline& timeline, const Stretches& kept, std::vector<TimelineGap>& gaps) {
  const auto leftOutAt = [&](const TimelineNotification& n) -> std::optional<std::size_t> {
    if (n.cause) return gapOfPosition(kept, *n.cause);
    for (std::size_t k = 0; k < gaps.size(); ++k) {
      if (n.atMs > gaps[k].fromMs && n.atMs < gaps[k].toMs) return k;
    }
    return std::nullopt;
  };
  std::vector<TimelineNotification> notifications;
  for (TimelineNotification& n : timeline.notifications) {
    if (const std::optional<std::size_t> gap = leftOutAt(n)) {
      ++gaps[*gap].notifications;
    } else {
      notifications.push_back(std::move(n));
    }
  }
  timeline.notifications = std::move(notifications);
  std::vector<TimelineEvent> events;
  for (std::size_t k = 0; k < timeline.events.size(); ++k) {
    if (!gapOfPosition(kept, k)) events.push_back(std::move(timeline.events[k]));
  }
  timeline.events = std::move(events);
}

}  // namespace

// Links each notification to the event taken as its cause: of the events setting its value,
// the last one sent by `delay` before it (the host stamps an event's record just before it
// hands the event over, and measures the delay from the hand-over; the records keep times to
// the microsecond).
void linkCauses(Timeline& timeline) {
  std::vector<std::pair<double, std::size_t>> sent[2];  // by the value set: send time, position
  for (std::size_t k = 0; k < timeline.events.size(); ++k) {
    const TimelineEvent& event = timeline.events[k];
    if (event.sets) sent[*event.sets ? 1 : 0].emplace_back(event.sentMs, k);
  }
  for (auto& sends : sent) std::sort(sends.begin(), sends.end());
  constexpr double kRoundingMs = 0.0015;
  for (TimelineNotification& notification : timeline.notifications) {
    if (!notification.delayMs || notification.preparePass) continue;
    const auto& sends = sent[notification.value ? 1 : 0];
    const double causeMs = notification.atMs - *notification.delayMs;
    const auto leftOut = [causeMs](const TimelineGap& gap) {
      return causeMs > gap.fromMs && causeMs < gap.toMs;
    };
    if (std::any_of(timeline.gaps.begin(), timeline.gaps.end(), leftOut)) continue;
    const auto after = std::upper_bound(
        sends.begin(), sends.end(), std::make_pair(causeMs + kRoundingMs, timeline.events.size()));
    if (after == sends.begin()) continue;
    // Of the sends within the rounding, the nearest (events sent a microsecond apart).
    auto cause = std::prev(after);
    for (auto at = cause; at->first >= causeMs - kRoundingMs; --at) {
      if (std::abs(at->first - causeMs) < std::abs(cause->first - causeMs)) cause = at;
      if (at == sends.begin()) break;
    }
    notification.cause = cause->second;
  }
  // The notifications are in time order: the first one of each event is its first effect.
  for (TimelineEvent& event : timeline.events) event.firstEffect.reset();
  for (std::size_t k = 0; k < timeline.notifications.size(); ++k) {
    const std::optional<std::size_t> cause = timeline.notifications[k].cause;
    if (cause && !timeline.events[*cause].firstEffect) timeline.events[*cause].firstEffect = k;
  }
}

// Keeps the first and the last `edge` events (by the time sent), the `each` sent before and
// after event `around` where the run tells it, and the notifications they caused; a
// notification without a cause stays unless it lies in a gap. Between two stretches kept is a
// gap: the events dropped there and the gaps already there (a stress run's window) that lie
// after an event kept in the stretch before it or dropped. Causes must be linked.
void cutToStretches(Timeline& timeline, std::size_t edge, std::optional<std::size_t> around,
                    std::size_t each) {
  const Stretches kept = keptStretches(timeline, edge, around, each);
  if (kept.size() == 1 && kept.front().first == 0 && kept.front().second == timeline.events.size())
    return;
  std::vector<TimelineGap> gaps = gapsBetween(timeline, kept);
  const std::vector<TimelineGap> apart = foldEarlierGaps(timeline, kept, gaps);
  for (std::size_t k = 0; k < gaps.size(); ++k) {
    gaps[k].toMs = std::max(gaps[k].fromMs, timeline.events[kept[k + 1].first].sentMs);
  }
  dropLeftOut(timeline, kept, gaps);
  gaps.insert(gaps.end(), apart.begin(), apart.end());
  std::stable_sort(gaps.begin(), gaps.end(),
                   [](const TimelineGap& a, const TimelineGap& b) { return a.fromMs < b.fromMs; });
  timeline.gaps = std::move(gaps);
  // The positions moved.
  for (TimelineNotification& notification : timeline.notifications) notification.cause.reset();
  linkCauses(timeline);
}

void addLanes(Timeline& timeline) {
  using Role = TimelineLane::Role;
  if (!timeline.frameworkThread.empty()) {
    timeline.lanes.push_back({Role::Framework, timeline.frameworkThread, {}});
  }
  std::vector<std::string> engines;
  // A stress run's engine threads all get their lanes, also those with no event drawn.
  if (timeline.stress) {
    for (std::size_t k = 1; k <= timeline.stress->threads; ++k) {
      engines.push_back("engine-" + std::to_string(k));
    }
    for (const TimelineEngineThread& engine : timeline.stress->engines) {
      if (std::find(engines.begin(), engines.end(), engine.thread) == engines.end()) {
        engines.push_back(engine.thread);
      }
    }
  }
  for (const TimelineEvent& event : timeline.events) {
    if (std::find(engines.begin(), engines.end(), event.thread) == engines.end()) {
      engines.push_back(event.thread);
    }
  }
  std::sort(engines.begin(), engines.end(), naturalLess);
  for (const std::string& engine : engines) timeline.lanes.push_back({Role::Engine, engine, {}});

  std::vector<std::string> workers;
  const auto addWorker = [&workers](const std::string& thread) {
    if (!thread.empty() && std::find(workers.begin(), workers.end(), thread) == workers.end()) {
      workers.push_back(thread);
    }
  };
  for (const TimelineStep& step : timeline.steps) {
    if (step.posted) addWorker(step.confirmedOn);
  }
  for (const TimelineEvent& event : timeline.events) addWorker(event.handledOn);
  for (const TimelineNotification& notification : timeline.notifications) {
    addWorker(notification.thread);
  }
  for (const std::string& worker : workers) timeline.lanes.push_back({Role::Worker, worker, {}});

  std::set<std::string> observers;
  for (const TimelineSubscription& subscription : timeline.subscriptions) {
    if (observers.insert(subscription.observer).second) {
      timeline.lanes.push_back({Role::Subscriber, subscription.thread, subscription.observer});
    }
  }
  // Observers whose subscription the records do not tell get a lane of their own.
  for (const TimelineNotification& notification : timeline.notifications) {
    if (observers.insert(notification.observer).second) {
      timeline.lanes.push_back({Role::Subscriber, {}, notification.observer});
    }
  }
}

}  // namespace kiv::host
