#include "stress_window.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "timeline.h"

namespace kiv::host {

bool isTimelineEdge(std::size_t position, std::size_t count) {
  return position < kTimelineEdgeEvents || position + kTimelineEdgeEvents >= count;
}

std::size_t timelineEdgeCount(std::size_t count) { return std::min(count, 2 * kTimelineEdgeEvents); }

std::size_t timelineEdgeSlot(std::size_t position, std::size_t count) {
  if (count <= 2 * kTimelineEdgeEvents || position < kTimelineEdgeEvents) return position;
  return position - (count - 2 * kTimelineEdgeEvents);
}

bool StressWindow::draws(std::optional<double> causeMs, double atMs) const {
  if (eventsLeftOut == 0) return true;
  if (causeMs) return std::binary_search(sent_.begin(), sent_.end(), *causeMs);
  return atMs <= fromMs || atMs >= toMs;
}

StressWindow selectStressWindow(std::vector<WindowEvent> candidates, std::size_t total) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const WindowEvent& a, const WindowEvent& b) { return a.sentMs < b.sentMs; });
  StressWindow window;
  if (candidates.size() <= 2 * kTimelineEdgeEvents) {
    window.eventsLeftOut = total - candidates.size();
    window.events = std::move(candidates);
  } else {
    window.events.assign(candidates.begin(), candidates.begin() + kTimelineEdgeEvents);
    window.events.insert(window.events.end(), candidates.end() - kTimelineEdgeEvents,
                         candidates.end());
    window.eventsLeftOut = total - window.events.size();
  }
  if (window.eventsLeftOut != 0 && !window.events.empty()) {
    const std::size_t first = std::min(kTimelineEdgeEvents, window.events.size());
    for (std::size_t k = 0; k < first; ++k) {
      window.fromMs = std::max(window.fromMs, window.events[k].handledByMs.value_or(window.events[k].sentMs));
    }
    window.toMs = std::max(window.fromMs, window.events[window.events.size() - first].sentMs);
  }
  for (const WindowEvent& event : window.events) window.sent_.push_back(event.sentMs);
  return window;
}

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
  const std::size_t oldest = after - last_.size();
  for (std::size_t k = 0; k < last_.size(); ++k) {
    const std::size_t position = oldest + k;
    calls.emplace_back(kKept + position, last_[position % kKept]);
  }
  return calls;
}

void writeStressWindow(Output& output, const StressWindow& window,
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
  std::size_t calls = 0;
  std::size_t drawn = 0;
  for (const WindowObserver& observer : observers) {
    calls += observer.totalCalls;
    for (const auto& [position, call] : observer.calls) {
      const bool preparePass = observer.passAt == position;
      std::optional<double> cause;
      if (!preparePass) {
        // The change of this pass: the last one the first observer heard by then.
        const auto after = std::upper_bound(
            changes.begin(), changes.end(), call.atMs,
            [](double atMs, const FlagCall& change) { return atMs < change.atMs; });
        if (after != changes.begin()) cause = causes[static_cast<std::size_t>(after - changes.begin()) - 1];
      }
      if (!window.draws(cause, call.atMs)) continue;
      ++drawn;
      std::optional<double> delay;
      if (cause) delay = call.atMs - *cause;
      output.flagHeard(observer.name, call.value, threads.of(call.thread), preparePass, delay,
                       call.atMs, false);
    }
  }
  if (window.eventsLeftOut != 0) {
    output.leftOut(window.eventsLeftOut, calls - drawn, window.fromMs, window.toMs);
  }
}

}  // namespace kiv::host
