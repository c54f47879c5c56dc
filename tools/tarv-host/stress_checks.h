// What must hold after a stress run, checked while the observers hear it, in memory that does
// not grow with the calls.
//
// All observers subscribed before the prepare step. Before it, each heard the changes made
// after its own subscription was listed, so those prefixes differ. From the prepare step's pass
// on, the worker told every observer every change in the same order, in one pass over them per
// change: so when an observer hears a value, the one before it was heard in the previous pass,
// and the first observer that had a pass (the reference) heard that pass's value as its last
// or last but one. Each observer's previous value is compared with the reference's then; only
// the last two values of each observer are kept.
//
// heard() is called by the module's worker; every operation is any thread (they lock).
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "annotated_mutex.h"
#include "observer.h"

namespace kiv::host {

struct CheckResult {
  std::string name;
  bool passed = false;
  std::string detail;  // what went wrong, for a failed check
};

class StressChecker {
 public:
  // Observers are known by their index into `observerNames`.
  explicit StressChecker(std::vector<std::string> observerNames);

  // A thread of the host, on which no observer may be called.
  void addHostThread(std::thread::id thread);
  // Room for `changes` changes in the change log, so that it need not grow during the run.
  void reserve(std::size_t changes);

  // Observer `index` heard `value` at `atMs` (on the host's clock) on `thread`;
  // `prepareConfirmed` tells whether the module had confirmed its prepare step by then.
  // Returns the change the call belongs to (a position in changes()).
  std::size_t heard(std::size_t index, bool value, bool prepareConfirmed, std::thread::id thread,
                    double atMs);

  // The checks, in a fixed order and each with its outcome. `lastEventValue` is the value the
  // last event (sent after every engine thread was done) set.
  std::vector<CheckResult> results(bool lastEventValue) const;

  // What each observer heard: how many values, the last, and where its prepare step's pass
  // was (no values are kept).
  std::vector<ObserverSummary> summaries() const;

  // One call per change the observers heard: when the first of them heard it, and its value,
  // with the prepare step's pass the last call made before the confirmation, as in one
  // observer's log (for eventToObserverDelays).
  std::vector<FlagCall> changes() const;
  std::size_t changeCount() const;

 private:
  enum Check { kPreparePass, kSameValues, kNoRepeats, kLastValue, kOneWorker, kChecks };

  struct Observer {
    std::string name;
    std::size_t calls = 0;
    std::optional<bool> last;        // the latest value heard
    std::optional<bool> beforeLast;  // the value before it
    bool lastWasRepeat = false;      // before the confirmation: the latest call repeated one
    bool hasPass = false;
    std::size_t passAt = 0;      // which call was the prepare step's pass
    std::size_t fromPass = 0;    // values heard from the pass on, the pass included
    bool outOfStep = false;      // heard more or fewer passes than the reference meanwhile
    std::size_t lastChange = 0;  // the change log's size after its latest call
  };

  // The state of the whole run, copied to finish the checks of a run still going.
  struct State {
    std::vector<Observer> observers;
    std::vector<std::thread::id> hostThreads;
    std::optional<std::thread::id> worker;
    bool closed = false;  // the prepare step's confirmation was seen
    std::optional<std::size_t> reference;
    std::array<std::string, kChecks> failures;  // the first failure of each check
    std::vector<FlagCall> changes;

    void fail(Check check, std::string detail);
    // The prepare step is confirmed: each observer's latest call was its pass.
    void close();
    void compareWithReference(std::size_t index);
  };

  mutable kiv::sync::Mutex mutex_;
  State state_ GUARDED_BY(mutex_);
};

}  // namespace kiv::host
