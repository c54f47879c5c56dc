// How a run's timeline is laid out once its records are read: each notification linked to
// its cause, long runs cut to the stretches drawn with gaps between them, and the chart's
// lanes. Internal to the timeline's reader (timeline_model.cpp).
#pragma once

#include <cstddef>
#include <optional>

#include "timeline.h"

namespace kiv::host {

// Links each notification to the event taken as its cause: of the events setting its value,
// the last one sent by `delay` before it (the host stamps an event's record just before it
// hands the event over, and measures the delay from the hand-over; the records keep times to
// the microsecond).
void linkCauses(Timeline& timeline);

// Keeps the first and the last `edge` events (by the time sent), the `each` sent before and
// after event `around` where the run tells it, and the notifications they caused; a
// notification without a cause stays unless it lies in a gap. Between two stretches kept is a
// gap: the events dropped there and the gaps already there (a stress run's window) that lie
// after an event kept in the stretch before it or dropped. Causes must be linked.
void cutToStretches(Timeline& timeline, std::size_t edge, std::optional<std::size_t> around,
                    std::size_t each);

// The chart's lanes, left to right: the framework's thread, the engine threads, the workers
// and the subscribers.
void addLanes(Timeline& timeline);

}  // namespace kiv::host
