/*
 * Works out which thread sends which event of a stress run, and turns the send logs into spans,
 * profile threads and timeline events. Events are dealt round robin, so send `position` of thread
 * t is event t + position * threads; stressEvent makes an event from the seed and that index
 * alone, so it can be rebuilt instead of stored. stretchEvents comes before stretchChanges, which
 * reads the time span of its events. edgeCandidates expects finished logs, while liveCandidates
 * reads logs that may still grow.
 */
#include "stress_phases.h"

#include <algorithm>
#include <cstdint>

#include "stress.h"

namespace kiv::host {

using kiv::tuifi::Event;

namespace {

// Scatters neighbouring inputs over all 64 bits. The steps can each be undone, so different inputs
// never give the same result; the unsigned arithmetic wraps on purpose.
std::uint64_t splitMix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15u;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

}  // namespace

// Rounds up: with 10 events and 4 threads, thread 1 sends (10 - 1 + 3) / 4 = 3 (events 1, 5, 9)
// and thread 3 sends 2 (events 3, 7). The test of t also keeps the subtraction from wrapping.
std::size_t sendsOf(const StressOptions& stress, std::size_t t) {
  return t < stress.events ? (stress.events - t + stress.threads - 1) / stress.threads : 0;
}

Event stressEvent(std::uint32_t seed, std::size_t index) {
  const std::uint64_t random =
      splitMix((static_cast<std::uint64_t>(seed) << 32) ^ static_cast<std::uint64_t>(index));
  // Taken from bit 8 up, while the kind below uses the whole number modulo 3; the value is 0 to 3.
  const auto value = static_cast<std::int32_t>((random >> 8) % 4);
  switch (random % 3) {
    case 0:
      return Event::connectionMode(static_cast<kiv::iface::tuifi::ConnectionMode>(value));
    case 1:
      return Event::connectionStatus(static_cast<kiv::iface::tuifi::ConnectionStatus>(value));
    default:
      return Event::sessionEvent();
  }
}

std::vector<std::string> observerNames(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back("observer-" + std::to_string(i + 1));
  }
  return names;
}

// Looks only at the ends of each thread's list, so a list must be in time order.
SentSpan sentSpan(const ThreadSends& sendsByThread) {
  SentSpan span;
  for (const auto& threadSends : sendsByThread) {
    if (threadSends.empty()) continue;
    // Until `any` is set, `first` is still the default 0, which would win the minimum over any
    // later time.
    span.first =
        span.any ? std::min(span.first, threadSends.front().first) : threadSends.front().first;
    span.last = span.any ? std::max(span.last, threadSends.back().first) : threadSends.back().first;
    span.any = true;
  }
  return span;
}

// `handledAt` needs an entry for each thread in `sendsByThread`, also for one that sent nothing.
std::vector<ProfileThread> profileThreads(const ThreadSends& sendsByThread,
                                          const std::vector<double>& handledAt) {
  std::vector<ProfileThread> profiled;
  for (std::size_t t = 0; t < sendsByThread.size(); ++t) {
    ProfileThread thread{"engine-" + std::to_string(t + 1), {}, handledAt[t]};
    thread.sentMs.reserve(sendsByThread[t].size());
    for (const auto& send : sendsByThread[t]) thread.sentMs.push_back(send.first);
    profiled.push_back(std::move(thread));
  }
  return profiled;
}

Stretch stretchEvents(const StressOptions& stress, const StressProfile::Worst& worst,
                      const std::vector<ProfileThread>& profiled, const WindowEvent& last,
                      double lastEventHandled,
                      const std::vector<std::unique_ptr<EdgeMarks>>& edgeHandledAt) {
  // Pointers into `profiled`, in its order, so that a place's thread number indexes both lists.
  std::vector<const std::vector<double>*> sentByThread;
  sentByThread.reserve(profiled.size());
  for (const ProfileThread& thread : profiled) sentByThread.push_back(&thread.sentMs);
  Stretch around;
  for (const SendPlace& place :
       sendsAround(sentByThread, worst.thread, worst.position, kWorstStretchEvents)) {
    if (around.events.empty()) around.rank = place.rank;
    WindowEvent event = last;
    // An entry of `profiled` past the engine threads stands for the last event, which keeps the
    // index, event and thread name copied from `last`.
    if (place.thread < stress.threads) {
      event.index = place.thread + place.position * stress.threads;
      event.event = stressEvent(stress.seed, event.index);
      event.thread = "engine-" + std::to_string(place.thread + 1);
      // The copy carries the handling time of `last`; without the reset an event that has no mark
      // would show it.
      event.handledByMs.reset();
      const std::size_t count = sendsOf(stress, place.thread);
      if (isTimelineEdge(place.position, count)) {
        event.handledByMs =
            edgeHandledAt[place.thread]->at(timelineEdgeSlot(place.position, count));
      }
    } else {
      event.handledByMs = lastEventHandled;
    }
    event.sentMs = profiled[place.thread].sentMs[place.position];
    around.events.push_back(std::move(event));
  }
  return around;
}

// Both ends of the result are inclusive. With causes at 5, none, 7 and 12 and a stretch sent from
// 4 to 8, it gives changes 0 to 2. The stretch must hold an event once any change has a cause.
std::optional<std::pair<std::size_t, std::size_t>> stretchChanges(const Stretch& around,
                                                                  const SendLog& sends,
                                                                  const ObserverLog& firstHeard) {
  const std::vector<std::optional<double>> causes = callCauses(sends, firstHeard);
  std::optional<std::size_t> from;
  std::size_t to = 0;
  for (std::size_t k = 0; k < causes.size(); ++k) {
    if (!causes[k] || *causes[k] < around.events.front().sentMs ||
        *causes[k] > around.events.back().sentMs)
      continue;
    if (!from) from = k;
    to = k;
  }
  if (!from) return std::nullopt;
  return std::make_pair(*from, to);
}

std::vector<WindowEvent> edgeCandidates(
    const StressOptions& stress, const ThreadSends& sendsByThread,
    const std::vector<std::unique_ptr<EdgeMarks>>& edgeHandledAt) {
  std::vector<WindowEvent> candidates;
  for (std::size_t t = 0; t < stress.threads; ++t) {
    // Which positions are edges depends on the final count, so a log still being filled would pick
    // the wrong slots.
    const std::size_t count = sendsByThread[t].size();
    for (std::size_t position = 0; position < count; ++position) {
      if (!isTimelineEdge(position, count)) continue;
      const std::size_t i = t + position * stress.threads;
      candidates.push_back({i, stressEvent(stress.seed, i), "engine-" + std::to_string(t + 1),
                            sendsByThread[t][position].first,
                            edgeHandledAt[t]->at(timelineEdgeSlot(position, count))});
    }
  }
  return candidates;
}

std::vector<WindowEvent> liveCandidates(
    const StressOptions& stress, const ThreadSends& sendsByThread,
    const std::vector<std::atomic<std::size_t>>& logged,
    const std::vector<std::unique_ptr<EdgeMarks>>& edgeHandledAt, SendLog& soFar,
    std::size_t& total) {
  std::vector<WindowEvent> candidates;
  for (std::size_t t = 0; t < stress.threads; ++t) {
    const std::size_t count = sendsOf(stress, t);
    // Only entries below this count are read. The acquire load makes them visible when the sender
    // stores the count with release after writing them; the log must not reallocate meanwhile.
    const std::size_t done = logged[t].load(std::memory_order_acquire);
    total += done;
    const auto* const log = sendsByThread[t].data();
    soFar.addAll(std::vector<std::pair<double, bool>>(log, log + done));
    for (std::size_t position = 0; position < done; ++position) {
      // Jumps over the middle. With an edge of 3 and 10 sends logged, the loop visits 0, 1, 2, 7,
      // 8, 9; with 6 or fewer nothing is skipped.
      if (position == kTimelineEdgeEvents && done > 2 * kTimelineEdgeEvents) {
        position = done - kTimelineEdgeEvents;
      }
      const std::size_t i = t + position * stress.threads;
      std::optional<double> handledBy;
      // Judged by the thread's full share, not by `done`, so that a slot means the same event
      // throughout the run. A latest event in the middle of that share has no slot and stays
      // without a handling time.
      if (isTimelineEdge(position, count)) {
        handledBy = edgeHandledAt[t]->at(timelineEdgeSlot(position, count));
      }
      candidates.push_back({i, stressEvent(stress.seed, i), "engine-" + std::to_string(t + 1),
                            log[position].first, handledBy});
    }
  }
  return candidates;
}

// `caughtUp` matters only once all events are sent.
std::string progressLine(std::size_t sent, std::size_t events, std::size_t changes, bool caughtUp) {
  const std::string heard = std::to_string(changes) + " changes heard";
  if (sent < events) {
    return "tarv-host: " + std::to_string(sent) + " of " + std::to_string(events) +
           " events sent, " + heard;
  }
  return "tarv-host: all " + std::to_string(events) + " events sent" +
         (caughtUp ? " and handled by the module's worker, "
                   : ", the module's worker still at them, ") +
         heard;
}

}  // namespace kiv::host
