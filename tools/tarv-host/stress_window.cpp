/*
 * Thins a stress run down to the events a timeline can show and writes them as records. The edge
 * functions pick which of a thread's sends get a marker and where its time is kept, and
 * sendsAround finds the neighbours of one send across the threads. selectStressWindow merges edge
 * events and a stretch by rank and turns the holes between ranks into gaps. writeStressWindow then
 * splits the observers' calls, of which EdgeCalls keeps both ends, into those it draws and those
 * it counts towards a gap.
 */
#include "stress_window.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "timeline.h"

namespace kiv::host {

// Adds to the position instead of subtracting from the count, which would wrap below zero for a
// short run. With an edge of 3 and 10 sends, positions 0-2 and 7-9 pass; with 6 sends or fewer all
// pass.
bool isTimelineEdge(std::size_t position, std::size_t count) {
  return position < kTimelineEdgeEvents || position + kTimelineEdgeEvents >= count;
}

std::size_t timelineEdgeCount(std::size_t count) {
  return std::min(count, 2 * kTimelineEdgeEvents);
}

// Closes the hole between the two edges: with an edge of 3 and 10 sends, positions 7-9 get slots
// 3-5. The position must be an edge, since 4 would give 0, another send's slot.
std::size_t timelineEdgeSlot(std::size_t position, std::size_t count) {
  if (count <= 2 * kTimelineEdgeEvents || position < kTimelineEdgeEvents) return position;
  return position - (count - 2 * kTimelineEdgeEvents);
}

std::size_t StressWindow::eventsLeftOut() const {
  std::size_t count = 0;
  for (const WindowGap& gap : gaps) count += gap.events;
  return count;
}

// A cause is looked up by exact equality, so it must be the very number stored as an event's
// sentMs. Without a cause, a time on either end of a gap counts as outside it.
bool StressWindow::draws(std::optional<double> causeMs, double atMs) const {
  if (gaps.empty()) return true;
  if (causeMs) return std::binary_search(sent_.begin(), sent_.end(), *causeMs);
  return std::all_of(gaps.begin(), gaps.end(), [atMs](const WindowGap& gap) {
    return atMs <= gap.fromMs || atMs >= gap.toMs;
  });
}

// Relies on the gaps being in run order, so that the first match is the right one; a gap after the
// last event drawn takes whatever is left. Without gaps the 0 returned is no valid index.
std::size_t StressWindow::gapOf(std::optional<double> causeMs, double atMs) const {
  for (std::size_t k = 0; k < gaps.size(); ++k) {
    // The first gap before an event drawn sent at or after the cause, or ending after the time.
    const std::size_t after = gaps[k].before + 1;
    if (after >= events.size()) return k;
    if (causeMs ? *causeMs <= events[after].sentMs : atMs < gaps[k].toMs) return k;
  }
  return gaps.empty() ? 0 : gaps.size() - 1;
}

// The total must be at least the number of candidates, or the ranks of the last ones wrap. With an
// edge of 2, a total of 100 and a stretch of 5 from rank 50, ranks 0, 1, 50-54, 98 and 99 are
// drawn, with gaps of 48 and 43 events.
StressWindow selectStressWindow(std::vector<WindowEvent> candidates, std::size_t total,
                                std::vector<WindowEvent> stretch, std::size_t stretchRank) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const WindowEvent& a, const WindowEvent& b) { return a.sentMs < b.sentMs; });
  // Each event drawn by its rank among all sent: the first candidates from the first, the last
  // ones up to the last.
  std::vector<std::pair<std::size_t, WindowEvent>> ranked;
  const std::size_t first = std::min(kTimelineEdgeEvents, candidates.size());
  // Takes from what the first ones left, so no candidate is ranked twice: 4 candidates with an
  // edge of 3 give 3 and 1.
  const std::size_t last = std::min(kTimelineEdgeEvents, candidates.size() - first);
  for (std::size_t k = 0; k < first; ++k) ranked.emplace_back(k, candidates[k]);
  for (std::size_t k = candidates.size() - last; k < candidates.size(); ++k) {
    ranked.emplace_back(total - (candidates.size() - k), candidates[k]);
  }
  for (std::size_t k = 0; k < stretch.size(); ++k) ranked.emplace_back(stretchRank + k, stretch[k]);
  // Stability matters: candidates were put in before the stretch, so of two equal ranks the
  // candidate comes first and the loop below drops the other.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  StressWindow window;
  double handled = 0;  // the latest handling of the events drawn so far
  for (std::size_t k = 0; k < ranked.size(); ++k) {
    if (k != 0 && ranked[k].first == ranked[k - 1].first)
      continue;  // a candidate and in the stretch
    const WindowEvent& event = ranked[k].second;
    if (!window.events.empty()) {
      // The entry before may itself be a skipped duplicate, but its rank is that of the event
      // drawn.
      const std::size_t before = ranked[k - 1].first;
      if (ranked[k].first > before + 1) {
        WindowGap gap;
        gap.events = ranked[k].first - before - 1;
        gap.before = window.events.size() - 1;
        gap.fromMs = handled;
        // With events handled up to 40 ms and the next one sent at 25 ms, the gap is 40 to 40
        // instead of running backwards.
        gap.toMs = std::max(handled, event.sentMs);
        window.gaps.push_back(gap);
      }
    }
    handled = std::max(handled, event.handledByMs.value_or(event.sentMs));
    window.events.push_back(event);
  }
  if (!window.events.empty() && ranked.back().first + 1 < total) {
    // Sends after the last one drawn (a window of fewer candidates than were sent).
    WindowGap gap;
    gap.events = total - ranked.back().first - 1;
    gap.before = window.events.size() - 1;
    gap.fromMs = handled;
    gap.toMs = handled;
    window.gaps.push_back(gap);
  }
  for (const WindowEvent& event : window.events) window.sent_.push_back(event.sentMs);
  // The binary search in draws() needs this order.
  std::sort(window.sent_.begin(), window.sent_.end());
  return window;
}

// Avoids merging whole threads: the nearest sends overall must be among the nearest of their own
// thread. With times {1, 4, 9} and {2, 4, 7}, asking for position 1 of thread 1 gives rank 2 + 1 =
// 3.
std::vector<SendPlace> sendsAround(const std::vector<const std::vector<double>*>& sentByThread,
                                   std::size_t thread, std::size_t position, std::size_t each) {
  const double atMs = (*sentByThread[thread])[position];
  // Whether send (t, p) comes before the one asked for.
  std::vector<SendPlace> near;
  std::size_t rank = 0;  // how many sends come before it
  for (std::size_t t = 0; t < sentByThread.size(); ++t) {
    const std::vector<double>& sent = *sentByThread[t];
    std::size_t before = 0;  // of this thread's sends, how many come before it
    // Equal times go by thread number: an earlier thread's count as before (upper_bound), a later
    // thread's as after (lower_bound). This must agree with the comparison in `order`, or the
    // ranks are off.
    if (t < thread) {
      before =
          static_cast<std::size_t>(std::upper_bound(sent.begin(), sent.end(), atMs) - sent.begin());
    } else if (t == thread) {
      before = position;
    } else {
      before =
          static_cast<std::size_t>(std::lower_bound(sent.begin(), sent.end(), atMs) - sent.begin());
    }
    rank += before;
    const std::size_t from = before > each ? before - each : 0;
    const std::size_t to = std::min(sent.size(), before + each + 1);
    for (std::size_t p = from; p < to; ++p) near.push_back({t, p, 0});
  }
  const auto order = [&](const SendPlace& a, const SendPlace& b) {
    const double sentA = (*sentByThread[a.thread])[a.position];
    const double sentB = (*sentByThread[b.thread])[b.position];
    if (sentA != sentB) return sentA < sentB;
    if (a.thread != b.thread) return a.thread < b.thread;
    return a.position < b.position;
  };
  std::sort(near.begin(), near.end(), order);
  const auto self = std::find_if(near.begin(), near.end(), [&](const SendPlace& place) {
    return place.thread == thread && place.position == position;
  });
  // The send itself is found, because its own thread's range includes its position.
  const std::size_t at = static_cast<std::size_t>(self - near.begin());
  const std::size_t begin = at > each ? at - each : 0;
  const std::size_t end = std::min(near.size(), at + each + 1);
  std::vector<SendPlace> around(near.begin() + static_cast<std::ptrdiff_t>(begin),
                                near.begin() + static_cast<std::ptrdiff_t>(end));
  for (std::size_t k = 0; k < around.size(); ++k) around[k].rank = rank - (at - begin) + k;
  return around;
}

// Here total_ still excludes this call. Were kKept 4, call 8 (from 0) would go to slot (8 - 4) % 4
// = 0, over call 4, the oldest in the ring.
void EdgeCalls::add(const FlagCall& call) {
  if (first_.size() < kKept) {
    first_.push_back(call);
  } else if (last_.size() < kKept) {
    last_.push_back(call);
  } else {
    last_[(total_ - kKept) % kKept] = call;
  }
  ++total_;
}

std::vector<std::pair<std::size_t, FlagCall>> EdgeCalls::kept() const {
  std::vector<std::pair<std::size_t, FlagCall>> calls;
  calls.reserve(first_.size() + last_.size());
  for (std::size_t k = 0; k < first_.size(); ++k) calls.emplace_back(k, first_[k]);
  // The ring's oldest call sits where the next one would go.
  const std::size_t after = total_ - first_.size();  // calls after the first ones
  // Were kKept 4 with 10 calls made, after is 6 and oldest 2: slots 2, 3, 0, 1 give calls 6 to 9,
  // and calls 4 and 5 are lost.
  const std::size_t oldest = after - last_.size();
  for (std::size_t k = 0; k < last_.size(); ++k) {
    const std::size_t position = oldest + k;
    calls.emplace_back(kKept + position, last_[position % kKept]);
  }
  return calls;
}

// Works on its own copy of the window, whose gaps it moves. They must have their final times
// before calls are counted, since draws() and gapOf() go by those times when there is no cause.
void writeStressWindow(Output& output, StressWindow window,
                       const std::vector<WindowObserver>& observers,
                       const std::vector<FlagCall>& changes, double firstSubscribedAtMs,
                       const SendLog& sends, ThreadNames& threads, const std::string& worker) {
  for (const WindowObserver& observer : observers) {
    output.subscribed(std::nullopt, observer.name, observer.thread, observer.subscribedAtMs);
  }
  for (const WindowEvent& event : window.events) {
    output.eventSent(std::nullopt, event.index, event.event, event.thread, event.sentMs);
    if (event.handledByMs) output.handled(event.index, worker, *event.handledByMs);
  }
  const std::vector<std::optional<double>> causes =
      callCauses(sends, ObserverLog{"first", changes, firstSubscribedAtMs});
  // The cause of each of an observer's calls: its change's (none for the prepare step's pass).
  const auto causeOf = [&](const WindowObserver& observer,
                           std::size_t position) -> std::optional<double> {
    if (observer.passAt == position || position >= observer.changeOf.size()) return std::nullopt;
    const std::size_t change = observer.changeOf[position];
    return change < causes.size() ? causes[change] : std::nullopt;
  };
  // A stretch left out begins once the events drawn before it were heard.
  for (const WindowObserver& observer : observers) {
    for (const auto& [position, call] : observer.calls) {
      const std::optional<double> cause = causeOf(observer, position);
      if (!cause || !window.draws(cause, call.atMs)) continue;
      for (WindowGap& gap : window.gaps) {
        // A late call can move several gaps: each one that follows its cause.
        if (*cause <= window.events[gap.before].sentMs)
          gap.fromMs = std::max(gap.fromMs, call.atMs);
      }
    }
  }
  // Raising a start may have put it past the end.
  for (WindowGap& gap : window.gaps) gap.toMs = std::max(gap.toMs, gap.fromMs);

  std::vector<std::size_t> notificationsLeftOut(window.gaps.size(), 0);
  for (const WindowObserver& observer : observers) {
    // Walks along with the position, so the calls must be sorted by position without duplicates; a
    // repeated one would stop the walk.
    std::size_t kept = 0;  // the next of observer.calls
    for (std::size_t position = 0; position < observer.changeOf.size(); ++position) {
      const std::optional<double> cause = causeOf(observer, position);
      if (kept < observer.calls.size() && observer.calls[kept].first == position) {
        const FlagCall& call = observer.calls[kept++].second;
        if (window.draws(cause, call.atMs)) {
          std::optional<double> delay;
          if (cause) delay = call.atMs - *cause;
          output.flagHeard(observer.name, call.value, threads.of(call.thread),
                           observer.passAt == position, delay, call.atMs, false);
        } else {
          // Without gaps draws() is true, so there is a gap to count in here.
          ++notificationsLeftOut[window.gapOf(cause, call.atMs)];
        }
        continue;
      }
      // A call not kept lies between the stretches drawn: its change tells when.
      const std::size_t change = observer.changeOf[position];
      const double atMs = change < changes.size() ? changes[change].atMs : 0;
      if (!notificationsLeftOut.empty()) ++notificationsLeftOut[window.gapOf(cause, atMs)];
    }
  }
  for (std::size_t k = 0; k < window.gaps.size(); ++k) {
    const WindowGap& gap = window.gaps[k];
    output.leftOut(gap.events, notificationsLeftOut[k], gap.fromMs, gap.toMs,
                   window.events[gap.before].index);
  }
}

}  // namespace kiv::host
