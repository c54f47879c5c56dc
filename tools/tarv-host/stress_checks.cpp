#include "stress_checks.h"

#include <algorithm>
#include <optional>

namespace kiv::host {
namespace {

const char* onOff(bool value) { return value ? "on" : "off"; }

// Calls are counted from 1 in the details, as a person counts them.
std::string callNumber(std::size_t index) { return "call " + std::to_string(index + 1); }

CheckResult everyObserverHeardThePrepareStep(const std::vector<ObserverLog>& logs) {
  CheckResult result{"every observer heard the prepare step's pass, repeating its last value",
                     true, {}};
  for (const ObserverLog& log : logs) {
    const std::optional<std::size_t> pass = preparePassIndex(log.heard);
    if (!pass) {
      result.passed = false;
      result.detail = log.name + " heard nothing before the prepare step was confirmed";
      return result;
    }
    if (*pass > 0 && log.heard[*pass].value != log.heard[*pass - 1].value) {
      result.passed = false;
      result.detail = log.name + " heard " + onOff(log.heard[*pass].value) +
                      " at the prepare step after " + onOff(log.heard[*pass - 1].value);
      return result;
    }
  }
  return result;
}

CheckResult sameValuesFromThePrepareStepOn(const std::vector<ObserverLog>& logs) {
  CheckResult result{"all observers heard the same values from the prepare step on", true, {}};
  const ObserverLog* reference = nullptr;
  std::size_t referenceStart = 0;
  for (const ObserverLog& log : logs) {
    const std::optional<std::size_t> pass = preparePassIndex(log.heard);
    if (!pass) continue;  // reported by the prepare-step check
    if (reference == nullptr) {
      reference = &log;
      referenceStart = *pass;
      continue;
    }
    const std::size_t referenceCount = reference->heard.size() - referenceStart;
    const std::size_t count = log.heard.size() - *pass;
    for (std::size_t k = 0; k < std::min(count, referenceCount); ++k) {
      if (log.heard[*pass + k].value != reference->heard[referenceStart + k].value) {
        result.passed = false;
        result.detail = "value " + std::to_string(k + 1) + " from the prepare step on: " +
                        log.name + " heard " + onOff(log.heard[*pass + k].value) + ", " +
                        reference->name + " heard " +
                        onOff(reference->heard[referenceStart + k].value);
        return result;
      }
    }
    if (count != referenceCount) {
      result.passed = false;
      result.detail = "from the prepare step on " + log.name + " heard " + std::to_string(count) +
                      " values, " + reference->name + " heard " + std::to_string(referenceCount);
      return result;
    }
  }
  return result;
}

CheckResult noRepeatsOutsideThePrepareStep(const std::vector<ObserverLog>& logs) {
  CheckResult result{"no observer heard the same value twice in a row outside the prepare step",
                     true, {}};
  for (const ObserverLog& log : logs) {
    const std::optional<std::size_t> pass = preparePassIndex(log.heard);
    for (std::size_t i = 1; i < log.heard.size(); ++i) {
      if (pass == i) continue;
      if (log.heard[i].value == log.heard[i - 1].value) {
        result.passed = false;
        result.detail = log.name + " heard " + onOff(log.heard[i].value) + " twice in a row (calls " +
                        std::to_string(i) + " and " + std::to_string(i + 1) + ")";
        return result;
      }
    }
  }
  return result;
}

CheckResult lastValueIsTheLastEvents(const std::vector<ObserverLog>& logs, bool lastEventValue) {
  CheckResult result{std::string("the last value heard is the last event's (") +
                         onOff(lastEventValue) + ")",
                     true, {}};
  for (const ObserverLog& log : logs) {
    if (log.heard.empty() || log.heard.back().value != lastEventValue) {
      result.passed = false;
      result.detail = log.name + (log.heard.empty()
                                      ? std::string(" heard nothing")
                                      : std::string(" heard ") + onOff(log.heard.back().value) +
                                            " last");
      return result;
    }
  }
  return result;
}

CheckResult everyCallOnOneWorker(const std::vector<ObserverLog>& logs,
                                 const std::vector<std::thread::id>& hostThreads) {
  CheckResult result{"every call came on the module's one worker thread", true, {}};
  std::optional<std::thread::id> worker;
  for (const ObserverLog& log : logs) {
    for (std::size_t i = 0; i < log.heard.size(); ++i) {
      const std::thread::id thread = log.heard[i].thread;
      if (std::find(hostThreads.begin(), hostThreads.end(), thread) != hostThreads.end()) {
        result.passed = false;
        result.detail = log.name + "'s " + callNumber(i) + " came on a thread of the host";
        return result;
      }
      if (!worker) worker = thread;
      if (thread != *worker) {
        result.passed = false;
        result.detail = log.name + "'s " + callNumber(i) + " came on another thread than the first call";
        return result;
      }
    }
  }
  return result;
}

}  // namespace

std::vector<CheckResult> checkStressRun(const std::vector<ObserverLog>& logs, bool lastEventValue,
                                        const std::vector<std::thread::id>& hostThreads) {
  return {everyObserverHeardThePrepareStep(logs), sameValuesFromThePrepareStepOn(logs),
          noRepeatsOutsideThePrepareStep(logs), lastValueIsTheLastEvents(logs, lastEventValue),
          everyCallOnOneWorker(logs, hostThreads)};
}

}  // namespace kiv::host
