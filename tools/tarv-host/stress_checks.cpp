#include "stress_checks.h"

#include <algorithm>
#include <utility>

#include "annotated_mutex.h"

namespace kiv::host {
namespace {

const char* onOff(bool value) { return value ? "on" : "off"; }

// Calls are counted from 1 in the details, as a person counts them.
std::string callNumber(std::size_t index) { return "call " + std::to_string(index + 1); }

}  // namespace

// Only the first failure is kept, so a rule broken on many calls still costs one string. The text
// must not be empty, since results() reads an empty one as passed.
void StressChecker::State::fail(Check check, std::string detail) {
  if (failures[check].empty()) failures[check] = std::move(detail);
}

void StressChecker::State::close() {
  closed = true;
  for (std::size_t i = 0; i < observers.size(); ++i) {
    Observer& observer = observers[i];
    // Without a call there is no pass: hasPass stays false, which keeps this observer out of the
    // comparisons and from becoming the reference.
    if (observer.calls == 0) {
      fail(kPreparePass, observer.name + " heard nothing before the prepare step was confirmed");
      continue;
    }
    observer.hasPass = true;
    // The call that brings the confirmation is not counted yet, so the latest counted one is the
    // pass: after 3 calls it is index 2.
    observer.passAt = observer.calls - 1;
    observer.fromPass = 1;
    observer.lastWasRepeat = false;  // the pass repeats the value heard before it
    if (observer.beforeLast && *observer.beforeLast != *observer.last) {
      fail(kPreparePass, observer.name + " heard " + onOff(*observer.last) +
                             " at the prepare step after " + onOff(*observer.beforeLast));
    }
    if (!reference) reference = i;
  }
}

void StressChecker::State::compareWithReference(std::size_t index) {
  Observer& observer = observers[index];
  if (!reference || *reference == index || !observer.hasPass || observer.outOfStep) return;
  const Observer& model = observers[*reference];
  // The observer's previous value is value `previous` (from 0) from the pass on; the reference
  // holds its values `fromPass - 1` and `fromPass - 2`.
  const std::size_t previous = observer.fromPass - 1;
  std::optional<bool> expected;
  if (previous + 1 == model.fromPass) {
    expected = model.last;
  } else if (previous + 2 == model.fromPass) {
    expected = model.beforeLast;
  } else {
    observer.outOfStep = true;  // the counts at the end tell
    return;
  }
  if (*expected != *observer.last) {
    fail(kSameValues, "value " + std::to_string(previous + 1) +
                          " from the prepare step on: " + observer.name + " heard " +
                          onOff(*observer.last) + ", " + model.name + " heard " + onOff(*expected));
  }
}

StressChecker::StressChecker(std::vector<std::string> observerNames) {
  for (std::string& name : observerNames) {
    state_.observers.emplace_back();
    state_.observers.back().name = std::move(name);
  }
}

void StressChecker::addHostThread(std::thread::id thread) {
  kiv::sync::MutexLock lock(mutex_);
  state_.hostThreads.push_back(thread);
}

void StressChecker::reserve(std::size_t changes) {
  kiv::sync::MutexLock lock(mutex_);
  state_.changes.reserve(changes);
}

std::size_t StressChecker::heard(std::size_t index, bool value, bool prepareConfirmed,
                                 std::thread::id thread, double atMs) {
  kiv::sync::MutexLock lock(mutex_);
  State& state = state_;
  Observer& observer = state.observers[index];
  const std::size_t call = observer.calls;

  const auto& hosts = state.hostThreads;
  if (std::find(hosts.begin(), hosts.end(), thread) != hosts.end()) {
    state.fail(kOneWorker,
               observer.name + "'s " + callNumber(call) + " came on a thread of the host");
  } else if (!state.worker) {
    state.worker = thread;
  } else if (thread != *state.worker) {
    state.fail(kOneWorker, observer.name + "'s " + callNumber(call) +
                               " came on another thread than the first call");
  }

  // A change begins with a value unlike the last change's, or with an observer heard again.
  if (state.changes.empty() || state.changes.back().value != value ||
      observer.lastChange == state.changes.size()) {
    state.changes.push_back({atMs, value, prepareConfirmed, thread});
  }
  observer.lastChange = state.changes.size();

  if (prepareConfirmed && !state.closed) state.close();
  const bool repeats = observer.last && *observer.last == value;
  if (!state.closed) {
    // A repeat is the prepare step's pass only if no call follows it before the confirmation.
    if (observer.lastWasRepeat) {
      state.fail(kNoRepeats, observer.name + " heard " + onOff(*observer.last) +
                                 " twice in a row (calls " + std::to_string(call - 1) + " and " +
                                 std::to_string(call) + ")");
    }
    observer.lastWasRepeat = repeats;
  } else {
    if (repeats) {
      state.fail(kNoRepeats, observer.name + " heard " + onOff(value) + " twice in a row (calls " +
                                 std::to_string(call) + " and " + std::to_string(call + 1) + ")");
    }
    if (observer.hasPass) {
      state.compareWithReference(index);
      ++observer.fromPass;
    }
  }
  observer.beforeLast = observer.last;
  observer.last = value;
  ++observer.calls;
  return state.changes.size() - 1;
}

std::vector<CheckResult> StressChecker::results(bool lastEventValue) const {
  State state;
  {
    kiv::sync::MutexLock lock(mutex_);
    state.observers = state_.observers;
    state.closed = state_.closed;
    state.reference = state_.reference;
    state.failures = state_.failures;
  }
  if (!state.closed) state.close();  // no call came after the prepare step

  if (state.reference) {
    const Observer& model = state.observers[*state.reference];
    for (const Observer& observer : state.observers) {
      if (!observer.hasPass || &observer == &model) continue;
      if (observer.fromPass != model.fromPass) {
        state.fail(kSameValues, "from the prepare step on " + observer.name + " heard " +
                                    std::to_string(observer.fromPass) + " values, " + model.name +
                                    " heard " + std::to_string(model.fromPass));
      } else if (observer.outOfStep) {
        state.fail(kSameValues, "from the prepare step on " + observer.name + " and " + model.name +
                                    " heard their values out of step");
      } else if (*observer.last != *model.last) {
        state.fail(kSameValues, "value " + std::to_string(observer.fromPass) +
                                    " from the prepare step on: " + observer.name + " heard " +
                                    onOff(*observer.last) + ", " + model.name + " heard " +
                                    onOff(*model.last));
      }
    }
  }
  for (const Observer& observer : state.observers) {
    if (!observer.last || *observer.last != lastEventValue) {
      state.fail(kLastValue, observer.name + (observer.last ? std::string(" heard ") +
                                                                  onOff(*observer.last) + " last"
                                                            : std::string(" heard nothing")));
    }
  }

  const std::string names[kChecks] = {
      "every observer heard the prepare step's pass, repeating its last value",
      "all observers heard the same values from the prepare step on",
      "no observer heard the same value twice in a row outside the prepare step",
      std::string("the last value heard is the last event's (") + onOff(lastEventValue) + ")",
      "every call came on the module's one worker thread"};
  std::vector<CheckResult> results;
  results.reserve(kChecks);
  for (int check = 0; check < kChecks; ++check) {
    results.push_back({names[check], state.failures[check].empty(), state.failures[check]});
  }
  return results;
}

std::vector<ObserverSummary> StressChecker::summaries() const {
  State state;
  {
    kiv::sync::MutexLock lock(mutex_);
    state.observers = state_.observers;
    state.closed = state_.closed;
  }
  if (!state.closed) state.close();
  std::vector<ObserverSummary> summaries;
  for (const Observer& observer : state.observers) {
    ObserverSummary summary;
    summary.name = observer.name;
    summary.count = observer.calls;
    summary.last = observer.last;
    if (observer.hasPass) summary.prepareAt = observer.passAt;
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

std::vector<FlagCall> StressChecker::changes() const {
  kiv::sync::MutexLock lock(mutex_);
  return state_.changes;
}

std::size_t StressChecker::changeCount() const {
  kiv::sync::MutexLock lock(mutex_);
  return state_.changes.size();
}

}  // namespace kiv::host
