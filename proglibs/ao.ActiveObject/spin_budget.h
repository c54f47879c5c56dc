// How long the active object's worker spins on an empty queue before it parks, adapted to the
// gaps it has seen between running dry and the next post. Internal to the active-object
// stand-in.
//
// Spinning sees a post at once but keeps a processor busy for as long as it lasts; parking
// costs a wake-up (a system call on each side and the scheduler's delay, tens of microseconds
// on a busy machine) and nothing while idle. So the worker spins only while posts have lately
// come at short gaps: it keeps a running average of the gaps (each counted up to kLongestGap,
// so that a long idle spell is soon forgotten), and while the average is below kSpinGapLimit
// it spins for twice the average, between kBusySpin and kLongestSpin; otherwise only for
// kShortSpin, which catches a post that follows the last one at once. A new worker starts as
// if idle.
//
// Thread rules: one thread, the worker's.
#pragma once

#include <chrono>
#include <cstdint>

namespace kiv::iface::ao {

class SpinBudget {
 public:
  using Duration = std::chrono::nanoseconds;

  static constexpr Duration kShortSpin = std::chrono::microseconds(1);
  static constexpr Duration kSpinGapLimit = std::chrono::microseconds(25);
  static constexpr Duration kBusySpin = std::chrono::microseconds(10);
  static constexpr Duration kLongestSpin = std::chrono::microseconds(50);
  static constexpr Duration kLongestGap = std::chrono::microseconds(200);

  // How long to spin now before parking.
  Duration budget() const { return budget_; }

  // One gap: from the moment the queue ran dry to the next post's arrival.
  void observe(Duration gap);

  // The running average of the gaps seen.
  Duration averageGap() const { return Duration(averageNs_); }

 private:
  std::int64_t averageNs_ = Duration(kLongestGap).count();
  Duration budget_ = kShortSpin;
};

}  // namespace kiv::iface::ao
