// The scheduler of a schedule: the baton that lets exactly one actor run at a time, and the
// choice at each scheduling point among the enabled actors: the given choices first, then round
// robin or PCT's priorities (schedule_run.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "schedule_run.h"

namespace kiv::explorer {

constexpr std::size_t kNoActor = static_cast<std::size_t>(-1);

// The turn: the controller hands it to one actor and waits until it comes back.
class Baton {
 public:
  // A step that does not reach its next scheduling point within this time hangs.
  static constexpr std::chrono::seconds kStepDeadline{60};

  // Controller: lets `actor` run until its next scheduling point. False when it hangs.
  bool handTo(std::size_t actor) {
    std::unique_lock<std::mutex> lock(mutex_);
    turn_ = actor;
    changed_.notify_all();
    return changed_.wait_for(lock, kStepDeadline, [&] { return turn_ == kNoActor; });
  }
  // Actor: gives the turn back.
  void giveBack() {
    std::lock_guard<std::mutex> lock(mutex_);
    turn_ = kNoActor;
    changed_.notify_all();
  }
  // Actor: waits for its turn.
  void awaitTurn(std::size_t self) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return turn_ == self; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t turn_ = kNoActor;
};

// A small deterministic generator for seeded schedules (the same numbers on every platform).
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // A number in [0, bound), bound > 0.
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }

 private:
  std::uint64_t state_;
};

class Chooser {
 public:
  // After the plan's choices: round robin, or PCT with the plan's settings. `exitingHost`: the
  // actor that sits second in every order.
  Chooser(const Plan& plan, std::size_t actorCount, std::optional<std::size_t> exitingHost);

  // The enabled actors in round-robin order, starting after the actor that ran last.
  std::vector<std::size_t> order(const std::vector<std::size_t>& enabled) const;
  // The actor to run at `point`, one of `order` unless the given choices say otherwise.
  std::size_t choose(std::size_t point, const std::vector<std::size_t>& order);
  void ran(std::size_t actor) { lastActor_ = actor; }

 private:
  const Plan& plan_;
  const std::size_t actorCount_;
  const std::size_t exitingHost_;
  std::size_t lastActor_ = kNoActor;
  // PCT.
  std::vector<std::size_t> priority_;
  std::vector<std::size_t> changePoints_;
};

}  // namespace kiv::explorer
