// What the host program reports: one record per happening (record.h), printed as text for a
// person or as JSON lines for scripts (sinks.h), stamped with the milliseconds since the host
// started.
//
// Output is called from the host's threads, the module's worker (flag changes), whichever
// thread writes a diagnostics record and the thread that handles SIGINT and SIGTERM: every
// operation is any thread, and each record is written and flushed whole. The first record the
// output stream does not take is reported on the error stream ("tarv-host: cannot write the
// output: ...", nothing for a broken pipe), and nothing more is written to it. The "end"
// record is the last: records after it are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "annotated_mutex.h"
#include "dus_control.h"
#include "engine_simulator.h"
#include "record.h"
#include "scenario.h"
#include "sinks.h"

namespace kiv::host {

// The version of the JSON lines' form, which the "start" record carries with the program's
// own: raised when a record loses a member or a member changes its meaning.
inline constexpr int kRecordFormatVersion = 1;

struct ObserverSummary {
  std::string name;
  std::vector<bool> values;  // every value heard, first to last (a stress run keeps none)
  std::optional<std::size_t> prepareAt;  // which of them was the prepare step's pass
  std::size_t count = 0;                 // how many values it heard
  std::optional<bool> last;              // the last of them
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
  // The stamp of a moment taken on the steady clock (on another thread, for instance).
  double at(std::chrono::steady_clock::time_point moment) const;

  // Whether a record could not be written: the run has no output any more and should end.
  bool writeFailed() const { return writeFailed_; }

  // Every record is also printed through `copy` (for instance a JSON sink that keeps the run
  // for its timeline), until it is set again; nullptr ends the copies. `copy` must outlive its
  // use here.
  void copyTo(Sink* copy);
  // With `shown` false, the records of each event, its handling and each flag value heard are
  // printed through the copy alone (--quiet with a timeline).
  void showDetails(bool shown);

  // `frameworkThread` calls the lifecycle steps.
  void started(const std::string& modulePath, const std::string& what,
               const std::string& frameworkThread);
  void step(const char* stepName, bool confirmed, double waitMs, const std::string& thread,
            std::chrono::milliseconds timeout);
  // Without a scenario `line` (a stress run's window, written at its end) a record has no
  // sentence: only the JSON form shows it.
  void subscribed(std::optional<int> line, const std::string& observer, const std::string& thread,
                  double atMs);
  // Event `index` of the run (from 0), delivered by the engine thread `thread`.
  void eventSent(std::optional<int> line, std::size_t index, const kiv::tuifi::Event& event,
                 const std::string& thread, double atMs);
  // The worker `thread` had handled event `index` by `byMs`: a marker task posted after the
  // event ran then. JSON form only.
  void handled(std::size_t index, const std::string& thread, double byMs);
  void paused(int line, std::uint32_t milliseconds);
  void prepareLine(int line);
  // `delayMs` is empty for the prepare step's pass. Without `said` the record has no sentence
  // (a stress run's window): only the JSON form shows it.
  void flagHeard(const std::string& observer, bool value, const std::string& thread,
                 bool preparePass, std::optional<double> delayMs, double atMs, bool said = true);
  // What a stress run's window left out: `events` and `notifications` from `fromMs` to
  // `toMs`, after the event `afterEvent` drawn (where the window has more than one stretch
  // left out). JSON form only.
  void leftOut(std::size_t events, std::size_t notifications, double fromMs, double toMs,
               std::optional<std::size_t> afterEvent = std::nullopt);
  void record(const kiv::dml::Record& trace);
  // A record made elsewhere (a stress run's profile, stress_profile.h); without a sentence only
  // the JSON form shows it.
  void profile(const Record& record);
  void summary(std::size_t eventsSent, std::size_t startupEvents,
               const std::vector<ObserverSummary>& observers, const DelaySummary& delays);
  void stressStarted(std::size_t events, std::size_t threads, std::size_t observers,
                     std::uint32_t seed);
  // `deliveredMs`: from the first event sent to the last; `handledMs`: from the first event
  // sent until the module's worker had handled the last; `delays` to the first observer that
  // heard each change.
  void stressResult(std::size_t events, std::size_t threads, double deliveredMs, double handledMs,
                    const DelaySummary& delays, const std::vector<ObserverSummary>& observers);
  void check(const std::string& name, bool passed, const std::string& detail);
  // "tarv-host: error: <message>" on the error stream; in JSON an error object as well.
  void error(const std::string& message);
  // A bad command line: "tarv-host: <message>" and where to find help on the error stream; in
  // JSON an error object as well.
  void usageError(const std::string& message);
  // A bad line of the scenario: "FILE:LINE: reason" on the error stream; in JSON an error
  // object with the file, the line and the reason as well.
  void scenarioError(const std::string& source, const ScenarioError& error);
  // What stopped the scenario's reading (`message`, for example "cannot read scenario 'x': Is
  // a directory" or "x: giving up after 20 errors"): on the error stream, with "tarv-host: "
  // before it when `prefixed`; in JSON an error object with the file as well.
  void scenarioProblem(const std::string& source, const std::string& message, bool prefixed);
  // A line for the error stream alone.
  void note(const std::string& line);
  // After the library's unload: whether it is still mapped, as it is once the module has
  // handed out its objects.
  void unloaded(bool staysLoaded);
  // The last record of every run, with the exit code the host ends with.
  void finished(int exitCode);
  // The record finished() prints, stamped now.
  Record endRecord(int exitCode) const;
  // The last record of a run ended by `signalName` (for example "SIGTERM"), and "tarv-host:
  // stopped by SIGTERM" on the error stream; the process will end with `exitCode`. Waits at
  // most `wait` for a record being written.
  void endedBySignal(const char* signalName, int exitCode, std::chrono::milliseconds wait);
  // `work` runs in endedBySignal before the end record, on the thread that handles the
  // signal, when the output takes records (for instance a stress run's window of what it
  // sent so far); empty: none. Setting it waits for a `work` that is running.
  void setStopWork(std::function<void()> work);

 private:
  // Prints `record` through the sink, then `errorLine` (unless empty) on the error stream.
  void emit(const Record& record, std::string_view errorLine = {});
  // emit() with the lock held.
  void emitLocked(const Record& record, std::string_view errorLine) REQUIRES(mutex_);

  const std::unique_ptr<Sink> sink_;
  Sink* copy_ GUARDED_BY(mutex_) = nullptr;
  bool detailsShown_ GUARDED_BY(mutex_) = true;
  std::ostream& errors_;
  const std::chrono::steady_clock::time_point start_;
  const Clock clock_;
  kiv::sync::Mutex mutex_;
  std::atomic<bool> writeFailed_{false};
  bool ended_ GUARDED_BY(mutex_) = false;  // the "end" record is written
  kiv::sync::Mutex stopWorkMutex_;
  std::function<void()> stopWork_ GUARDED_BY(stopWorkMutex_);
};

}  // namespace kiv::host
