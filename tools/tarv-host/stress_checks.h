// What must hold after a stress run, checked on what the observers heard. Pure functions; any
// thread.
//
// All observers subscribed before the prepare step. Before it, each heard the changes made
// after its own subscription was listed, so those prefixes differ. From the prepare step's pass
// on, the worker told every observer every change in the same order.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "observer.h"

namespace kiv::host {

struct CheckResult {
  std::string name;
  bool passed = false;
  std::string detail;  // what went wrong, for a failed check
};

// The checks, in a fixed order and each with its outcome. `lastEventValue` is the value the
// last event (sent after every engine thread was done) set; `hostThreads` are the host's own
// threads, on which no observer may be called.
std::vector<CheckResult> checkStressRun(const std::vector<ObserverLog>& logs, bool lastEventValue,
                                        const std::vector<std::thread::id>& hostThreads);

}  // namespace kiv::host
