// What the host program reports: one record per happening (record.h), printed as text for a
// person or as JSON lines for scripts (sinks.h), stamped with the milliseconds since the host
// started.
//
// Output is called from the host's threads, the module's worker (flag changes) and whichever
// thread writes a diagnostics record: every operation is any thread, and each record is
// written and flushed whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "dus_control.h"
#include "engine_simulator.h"
#include "record.h"
#include "sinks.h"

namespace kiv::host {

struct ObserverSummary {
  std::string name;
  std::vector<bool> values;             // every value heard, first to last
  std::optional<std::size_t> prepareAt;  // which of them was the prepare step's pass
};

struct DelaySummary {
  std::size_t samples = 0;
  double medianMs = 0;
  double worstMs = 0;
};

class Output {
 public:
  enum class Format { Text, Json };
  // The milliseconds every record is stamped with.
  using Clock = std::function<double()>;

  // Records go to `out`; errors go to `errors` as well ("tarv-host: error: ..."), and in the
  // text form only there. Without a `clock`, the time is the milliseconds since this Output
  // was made, on the steady clock.
  Output(std::ostream& out, std::ostream& errors, Format format, Clock clock = {});

  // The time on the clock used for every stamp.
  double now() const;

  void started(const std::string& modulePath, const std::string& what);
  void step(const char* stepName, bool confirmed, double waitMs, const std::string& thread,
            std::chrono::milliseconds timeout);
  void subscribed(int line, const std::string& observer, const std::string& thread);
  void eventSent(int line, const kiv::tuifi::Event& event, double atMs);
  void paused(int line, std::uint32_t milliseconds);
  void prepareLine(int line);
  // `delayMs` is empty for the prepare step's pass.
  void flagHeard(const std::string& observer, bool value, const std::string& thread,
                 bool preparePass, std::optional<double> delayMs, double atMs);
  void record(const kiv::dml::Record& record);
  void summary(std::size_t eventsSent, std::size_t startupEvents,
               const std::vector<ObserverSummary>& observers, const DelaySummary& delays);
  void stressStarted(std::size_t events, std::size_t threads, std::size_t observers,
                     std::uint32_t seed);
  void stressResult(std::size_t events, std::size_t threads, double deliveredMs,
                    double handledMs, const DelaySummary& delays,
                    const std::vector<ObserverSummary>& observers);
  void check(const std::string& name, bool passed, const std::string& detail);
  void error(const std::string& message);
  void unloaded();
  // The last record of a run that got as far as loading the module.
  void finished(bool success);

 private:
  // Prints `record` through the sink, then `errorLine` (unless empty) on the error stream.
  void emit(const Record& record, std::string_view errorLine = {});

  const std::unique_ptr<Sink> sink_;
  std::ostream& errors_;
  const std::chrono::steady_clock::time_point start_;
  const Clock clock_;
  std::mutex mutex_;
};

}  // namespace kiv::host
