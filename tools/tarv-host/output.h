// What the host program writes: one line per happening, as text for a person or as JSON lines
// for scripts, stamped with the milliseconds since the host started.
//
// Output is called from the host's threads, the module's worker (flag changes) and whichever
// thread writes a diagnostics record: every operation is any thread, and each line is written
// and flushed whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dus_control.h"
#include "engine_simulator.h"

namespace kiv::host {

// `text` as a JSON string literal, quotes included. Control characters and the bytes of
// malformed UTF-8 become \u escapes (a stray byte reads as the code point of its value), so
// any input gives valid JSON.
std::string jsonQuote(std::string_view text);

// One JSON object, built field by field in the order added.
class JsonLine {
 public:
  JsonLine& add(const char* key, std::string_view value);
  JsonLine& add(const char* key, const char* value) { return add(key, std::string_view(value)); }
  JsonLine& add(const char* key, const std::string& value) {
    return add(key, std::string_view(value));
  }
  JsonLine& add(const char* key, bool value);
  JsonLine& add(const char* key, std::int64_t value);
  JsonLine& add(const char* key, int value) { return add(key, std::int64_t{value}); }
  JsonLine& add(const char* key, std::size_t value);
  // A number of milliseconds, to the microsecond.
  JsonLine& addMs(const char* key, double milliseconds);
  // `json` must already be a JSON value (an array or object built by the caller).
  JsonLine& addRaw(const char* key, const std::string& json);

  std::string str() const { return "{" + body_ + "}"; }

 private:
  void key(const char* name);
  std::string body_;
};

// "12.345": milliseconds to the microsecond, as both output forms write them.
std::string formatMs(double milliseconds);

// The system's name of the calling thread (empty where it has none or the system keeps none).
std::string currentSystemThreadName();

// Names for the threads the host sees: the names it gives its own threads, else the system's
// name of the thread (the worker names itself), else "thread-N" in order of first sight. Any
// thread.
class ThreadNames {
 public:
  // Gives the calling thread `name`.
  void nameCurrent(const std::string& name);
  // The calling thread's name; learns it from the system the first time.
  std::string current();
  // The name of a thread seen before; "thread-N" otherwise.
  std::string of(std::thread::id id);
  // Names thread `id`, unless it has a name, after what the system calls it (see
  // currentSystemThreadName); returns its name.
  std::string learn(std::thread::id id, std::string systemName);

 private:
  std::string learnLocked(std::thread::id id, std::string systemName);

  std::mutex mutex_;
  std::map<std::thread::id, std::string> names_;
  std::size_t unnamed_ = 0;
};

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

  // The milliseconds every line is stamped with.
  using Clock = std::function<double()>;

  // Lines go to `out`; errors go to `errors` as well ("tarv-host: error: ..."), and in the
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
  // The last line of a run that got as far as loading the module.
  void finished(bool success);

 private:
  void write(const std::string& text, const JsonLine& json);
  std::string stamp(double atMs) const;

  std::ostream& out_;
  std::ostream& errors_;
  const Format format_;
  const std::chrono::steady_clock::time_point start_;
  const Clock clock_;
  std::mutex mutex_;
};

}  // namespace kiv::host
