/*
 * Reports what happens in a run as records, each carrying members for the JSON form and, where a
 * person should see it, sentences for the text form. The reporting methods build and stamp a
 * record without a lock and hand it to emit(), which takes mutex_ and calls emitLocked(). There
 * the record goes to the copy, then to the sink, and its error line to the error stream. An "end"
 * record closes this path, so finished() or endedBySignal() has to come last. The signal path
 * takes mutex_ itself and lets it go while the stop work runs, since that work may write records
 * of its own.
 */
#include "output.h"

#include <cstdio>
#include <thread>
#include <utility>

#include "annotated_mutex.h"
#include "command_line.h"
#include "scenario.h"

namespace kiv::host {
namespace {

const char* onOff(bool value) { return value ? "on" : "off"; }

// The records a quiet run leaves out of its output.
bool isDetail(const Record& record) {
  // These names must stay equal to the types that eventSent(), handled() and flagHeard() give
  // their records; a type renamed in one place only would show up again in a quiet run.
  return record.type == "event" || record.type == "handled" || record.type == "flag";
}

// "1 value", "3 values".
std::string counted(std::size_t count, const char* word) {
  // Only an "s" is added, so `word` needs a regular plural: 1 gives "1 engine thread", 0 gives "0
  // engine threads".
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// `unit` names what each delay was measured to: "call" or "change".
std::string delayText(const DelaySummary& delays, const char* unit) {
  // Without samples the median and the worst are mere defaults, so words take their place. With 3
  // samples, median 1.5 and worst 4, the text is "median 1.500 ms, worst 4.000 ms over 3 calls".
  if (delays.samples == 0) return "no flag change followed an event";
  return "median " + formatMs(delays.medianMs) + " ms, worst " + formatMs(delays.worstMs) +
         " ms over " + counted(delays.samples, unit);
}

Value delayValue(const DelaySummary& delays) {
  Fields fields;
  fields.add("samples", delays.samples);
  // The two times are left out when nothing was measured, so that a script cannot take a default 0
  // for a real delay; "samples" is there in both cases.
  if (delays.samples != 0) {
    fields.addMs("median_ms", delays.medianMs).addMs("worst_ms", delays.worstMs);
  }
  return Value::objectOf(std::move(fields));
}

// What a summary tells of each observer: after a scenario every value it heard, with the
// prepare step's pass; after a stress run the last value only.
enum class ObserverDetail { EveryValue, LastValue };

std::size_t changesHeard(const ObserverSummary& observer) {
  // The prepare step's pass is counted in `count` but is no change: 4 values with a prepare pass
  // make 3 changes. What counts is whether prepareAt is set, not its value, so a pass at index 0
  // is taken off too. A set prepareAt needs a count of at least 1, or the unsigned result wraps
  // around.
  return observer.count - (observer.prepareAt ? 1 : 0);
}

// The summary's "observers" array: one object per observer.
Value observersValue(const std::vector<ObserverSummary>& observers, ObserverDetail detail) {
  std::vector<Value> entries;
  entries.reserve(observers.size());
  for (const ObserverSummary& observer : observers) {
    Fields entry;
    entry.add("name", observer.name)
        .add("heard", observer.count)
        .add("changes", changesHeard(observer));
    // "prepare_index" is a position in "values" (from 0), so the two are written together. In the
    // other form "last" is missing for an observer that heard nothing.
    if (detail == ObserverDetail::EveryValue) {
      std::vector<Value> values;
      values.reserve(observer.values.size());
      for (const bool value : observer.values) values.push_back(Value::ofBoolean(value));
      entry.add("values", Value::listOf(std::move(values)));
      if (observer.prepareAt) entry.add("prepare_index", *observer.prepareAt);
    } else if (observer.last) {
      entry.add("last", *observer.last);
    }
    entries.push_back(Value::objectOf(std::move(entry)));
  }
  return Value::listOf(std::move(entries));
}

// The summary's sentence about one observer.
std::string observerSentence(const ObserverSummary& observer, ObserverDetail detail) {
  std::string text = observer.name + " heard " + counted(observer.count, "value") + " (" +
                     counted(changesHeard(observer), "change") + ")";
  if (detail == ObserverDetail::EveryValue) {
    text += ":";
    for (std::size_t k = 0; k < observer.values.size(); ++k) {
      text += std::string(" ") + onOff(observer.values[k]);
      // An empty prepareAt equals no index, so no value gets the mark then. For the values off,
      // on, off with prepareAt 0 the text ends in ": off (prepare) on off".
      if (observer.prepareAt == k) text += " (prepare)";
    }
  } else {
    text += std::string(", the last ") + (observer.last ? onOff(*observer.last) : "none");
  }
  return text;
}

std::unique_ptr<Sink> makeSink(std::ostream& out, Output::Format format) {
  if (format == Output::Format::Json) return std::make_unique<JsonSink>(out);
  return std::make_unique<TextSink>(out);
}

}  // namespace

// The error stream is kept by reference and has to outlive this object. start_ is the zero of the
// stamps when no clock is given.
Output::Output(std::ostream& out, std::ostream& errors, Format format, Clock clock)
    : sink_(makeSink(out, format)),
      errors_(errors),
      start_(std::chrono::steady_clock::now()),
      clock_(std::move(clock)) {}

double Output::now() const {
  // An empty function counts as false, which selects the steady clock. No lock is held here, so a
  // clock passed in must stand calls from several threads at once.
  if (clock_) return clock_();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
      .count();
}

double Output::at(std::chrono::steady_clock::time_point moment) const {
  const auto now = std::chrono::steady_clock::now();
  // The given clock may have another zero than the steady clock, so only the age of the moment is
  // carried over: a moment 20 ms ago, with the clock at 500, is stamped 480. Without a clock a
  // moment before start_ comes out negative.
  if (clock_) return clock_() - std::chrono::duration<double, std::milli>(now - moment).count();
  return std::chrono::duration<double, std::milli>(moment - start_).count();
}

void Output::copyTo(Sink* copy) {
  // Copies are printed under the same lock. Once copyTo(nullptr) has returned, no thread is still
  // printing through the old copy, and its owner may destroy it.
  kiv::sync::MutexLock lock(mutex_);
  copy_ = copy;
}

void Output::showDetails(bool shown) {
  kiv::sync::MutexLock lock(mutex_);
  detailsShown_ = shown;
}

void Output::emit(const Record& record, std::string_view errorLine) {
  // Callers must not hold mutex_, which is not recursive. A record is stamped before this lock is
  // taken, so two threads can have their records written in another order than their stamps.
  kiv::sync::MutexLock lock(mutex_);
  emitLocked(record, errorLine);
}

void Output::emitLocked(const Record& record, std::string_view errorLine) {
  // The error line is dropped together with a record that comes after the end.
  if (ended_) return;
  // Set before anything is printed, so the run counts as ended even if writing this record fails.
  if (record.type == "end") ended_ = true;
  // The copy comes before the quiet filter and the write check, so it still gets details that are
  // not shown and records made after the output stream has failed.
  if (copy_ != nullptr) copy_->print(record);
  if (!detailsShown_ && isDetail(record)) return;
  // After the first failure the sink is not called again, so the failure is reported once.
  // writeFailed_ is atomic because writeFailed() reads it without the lock. Error lines of later
  // records are still written below.
  if (!writeFailed_ && !sink_->print(record)) {
    writeFailed_ = true;
    const std::string message = writeFailureMessage(sink_->error());
    if (!message.empty()) errors_ << message << '\n' << std::flush;
    // The copy (a timeline) tells why the output ended.
    if (copy_ != nullptr) {
      // Printed straight to the copy, as emit() would lock mutex_ a second time. The substr()
      // drops the program's name and relies on the message starting with it: "tarv-host: cannot
      // write the output: ..." is kept as "cannot write the output: ...".
      Record failure("error", now());
      const std::string prefix = "tarv-host: ";
      failure.fields.add(
          "message", message.empty() ? std::string("the output's reader went away (a closed pipe)")
                                     : message.substr(prefix.size()));
      copy_->print(failure);
    }
  }
  // The error stream is the last resort: a failure there has nowhere to be reported.
  if (!errorLine.empty()) errors_ << errorLine << '\n' << std::flush;
}

void Output::started(const std::string& modulePath, const std::string& what,
                     const std::string& frameworkThread) {
  Record record("start", now());
  record.fields.add("version", TARV_VERSION)
      .add("format", kRecordFormatVersion)
      .add("module", modulePath)
      .add("run", what)
      .add("framework_thread", frameworkThread);
  record.say("tarv-host: module library " + modulePath + ", " + what);
  emit(record);
}

void Output::step(const char* stepName, bool confirmed, double waitMs, const std::string& thread,
                  std::chrono::milliseconds timeout) {
  Record record("step", now());
  record.fields.add("step", stepName).add("confirmed", confirmed);
  // A confirmed step tells how long it took and on which thread; otherwise waitMs and thread are
  // ignored and the timeout is reported in their place.
  if (confirmed) {
    record.fields.addMs("wait_ms", waitMs).add("thread", thread);
    record.say(std::string("step ") + stepName + " confirmed after " + formatMs(waitMs) +
               " ms, on thread " + thread);
  } else {
    record.fields.add("timeout_ms", static_cast<std::int64_t>(timeout.count()));
    record.say(std::string("step ") + stepName + " NOT confirmed within " +
               std::to_string(timeout.count()) + " ms");
  }
  emit(record);
}

void Output::subscribed(std::optional<int> line, const std::string& observer,
                        const std::string& thread, double atMs) {
  // The caller's stamp is used instead of now(), because the record may be written long after the
  // subscription took place.
  Record record("subscribe", atMs);
  if (line) record.fields.add("line", *line);
  record.fields.add("observer", observer).add("thread", thread);
  if (line) {
    record.say("line " + std::to_string(*line) + ": subscribe " + observer + " from thread " +
               thread);
  }
  emit(record);
}

void Output::eventSent(std::optional<int> line, std::size_t index, const kiv::tuifi::Event& event,
                       const std::string& thread, double atMs) {
  Record record("event", atMs);
  if (line) record.fields.add("line", *line);
  record.fields.add("index", index).add("event", kiv::tuifi::eventName(event.kind));
  // These two kinds are reported without a "value" member, so a reader of the JSON lines must not
  // expect one in each event record.
  if (event.kind != kiv::tuifi::EventKind::SessionEvent &&
      event.kind != kiv::tuifi::EventKind::StartupEvent7) {
    record.fields.add("value", event.value);
  }
  if (event.kind == kiv::tuifi::EventKind::ConnectionMode) {
    // A number without a known name gets no "name" member; "value" still carries the number.
    if (auto name = connectionModeName(event.value)) record.fields.add("name", *name);
  } else if (event.kind == kiv::tuifi::EventKind::ConnectionStatus) {
    if (auto name = connectionStatusName(event.value)) record.fields.add("name", *name);
  } else if (event.kind == kiv::tuifi::EventKind::StartupEvent6) {
    record.fields.add("text", event.text);
  }
  record.fields.add("thread", thread);
  if (line) record.say("line " + std::to_string(*line) + ": event " + describeEvent(event));
  emit(record);
}

void Output::handled(std::size_t index, const std::string& thread, double byMs) {
  // The stamp and the "handled_by_ms" member hold the same time. It is an upper bound: the event
  // was handled at that time or earlier.
  Record record("handled", byMs);
  record.fields.add("index", index).add("thread", thread).addMs("handled_by_ms", byMs);
  emit(record);
}

void Output::leftOut(std::size_t events, std::size_t notifications, double fromMs, double toMs,
                     std::optional<std::size_t> afterEvent) {
  // Stamped with the time of writing; the stretch that was left out is told by "from_ms" and
  // "to_ms" alone.
  Record record("left_out", now());
  record.fields.add("events", events)
      .add("notifications", notifications)
      .addMs("from_ms", fromMs)
      .addMs("to_ms", toMs);
  if (afterEvent) record.fields.add("after_event", *afterEvent);
  emit(record);
}

void Output::paused(int line, std::uint32_t milliseconds) {
  Record record("pause", now());
  // The cast picks one overload of add(): an unsigned 32-bit number converts equally well to
  // several of them, and the call would be ambiguous.
  record.fields.add("line", line).add("ms", static_cast<std::int64_t>(milliseconds));
  record.say("line " + std::to_string(line) + ": pause " + std::to_string(milliseconds) + " ms");
  emit(record);
}

void Output::prepareLine(int line) {
  Record record("prepare", now());
  record.fields.add("line", line);
  record.say("line " + std::to_string(line) + ": prepare");
  emit(record);
}

void Output::flagHeard(const std::string& observer, bool value, const std::string& thread,
                       bool preparePass, std::optional<double> delayMs, double atMs, bool said) {
  Record record("flag", atMs);
  record.fields.add("observer", observer)
      .add("value", value)
      .add("thread", thread)
      .add("prepare", preparePass);
  std::string text = "  " + observer + " heard " + onOff(value) + ", on thread " + thread;
  // The prepare pass answers no event, so a delay passed along with it is ignored. With neither a
  // pass nor a delay, the record says nothing about timing.
  if (preparePass) {
    text += ", at the prepare step";
  } else if (delayMs) {
    record.fields.addMs("delay_ms", *delayMs);
    text += ", " + formatMs(*delayMs) + " ms after the event";
  }
  // The members are complete by now; only the sentence depends on `said`. An example is "  ui
  // heard on, on thread worker, 1.250 ms after the event".
  if (said) record.say(std::move(text));
  emit(record);
}

// The record keeps the stamp it was made with, and like the others it is dropped after the end.
void Output::profile(const Record& record) { emit(record); }

void Output::record(const kiv::dml::Record& trace) {
  Record record("trace", now());
  // The formatted line serves twice, as the sentence and as the "record" member, so both forms
  // show the same text beside the separate members.
  const std::string line = kiv::dml::formatRecord(trace);
  record.fields.add("kind", trace.kind == kiv::dml::Record::Kind::Trace ? "trace" : "error")
      .add("fatal", trace.fatal)
      .add("component", trace.component)
      .add("file", trace.file)
      .add("line", trace.line)
      .add("function", trace.function)
      .add("text", trace.text)
      .add("record", line);
  record.say(line);
  emit(record);
}

void Output::summary(std::size_t eventsSent, std::size_t startupEvents,
                     const std::vector<ObserverSummary>& observers, const DelaySummary& delays) {
  Record record("summary", now());
  record.fields.add("events", eventsSent)
      .add("startup_events", startupEvents)
      .add("observers", observersValue(observers, ObserverDetail::EveryValue))
      .add("delay", delayValue(delays));
  std::string sent = "summary: " + counted(eventsSent, "event") + " sent";
  // The start-up events are part of eventsSent, not added to it: 3 and 1 give "3 events sent (1 of
  // them a start-up event, which leaves the flag alone)".
  if (startupEvents != 0) {
    sent +=
        " (" + std::to_string(startupEvents) + " of them " +
        (startupEvents == 1 ? "a start-up event, which leaves" : "start-up events, which leave") +
        " the flag alone)";
  }
  record.say(std::move(sent));
  for (const ObserverSummary& observer : observers) {
    record.say("summary: " + observerSentence(observer, ObserverDetail::EveryValue));
  }
  record.say("summary: delay from event to observer: " + delayText(delays, "call"));
  emit(record);
}

void Output::stressStarted(std::size_t events, std::size_t threads, std::size_t observers,
                           std::uint32_t seed) {
  Record record("stress", now());
  record.fields.add("events", events)
      .add("threads", threads)
      .add("observers", observers)
      .add("seed", static_cast<std::int64_t>(seed));
  record.say("stress: " + counted(events, "event") + " from " + counted(threads, "engine thread") +
             ", " + counted(observers, "observer") + ", seed " + std::to_string(seed));
  emit(record);
}

void Output::stressResult(std::size_t events, std::size_t threads, double deliveredMs,
                          double handledMs, const DelaySummary& delays,
                          const std::vector<ObserverSummary>& observers) {
  // The rate is taken over handledMs, so it includes the module's work and not just the sending:
  // 2000 events handled in 500 ms make 4000 events/s. A time of 0 gives the rate 0 instead of a
  // division by zero.
  const double perSecond = handledMs > 0 ? static_cast<double>(events) * 1000.0 / handledMs : 0;
  char rate[32];
  // Rounded to whole events. The same digits go into the sentence and, as a literal without
  // quotes, into the JSON member.
  std::snprintf(rate, sizeof rate, "%.0f", perSecond);
  Record record("summary", now());
  record.fields.add("events", events)
      .add("threads", threads)
      .addMs("delivered_ms", deliveredMs)
      .addMs("handled_ms", handledMs)
      .add("events_per_second", Value::ofLiteral(rate))
      .add("observers", observersValue(observers, ObserverDetail::LastValue))
      .add("delay", delayValue(delays));
  record.say("stress: " + counted(events, "event") + " from " + counted(threads, "thread") +
             " sent in " + formatMs(deliveredMs) + " ms, the last handled by the module " +
             formatMs(handledMs) + " ms after the first was sent: " + rate + " events/s");
  std::string delay = "stress: delay from event to the first observer that heard its change: " +
                      delayText(delays, "change");
  // The remark explains a measured delay, so it is left out when there is none.
  if (delays.samples != 0) delay += " (under load mostly time in the worker's queue)";
  record.say(std::move(delay));
  for (const ObserverSummary& observer : observers) {
    record.say("stress: " + observerSentence(observer, ObserverDetail::LastValue));
  }
  emit(record);
}

void Output::check(const std::string& name, bool passed, const std::string& detail) {
  Record record("check", now());
  record.fields.add("check", name).add("passed", passed);
  // An empty detail leaves out both the member and the brackets in the sentence.
  if (!detail.empty()) record.fields.add("detail", detail);
  record.say("check " + std::string(passed ? "passed: " : "FAILED: ") + name +
             (detail.empty() ? "" : " (" + detail + ")"));
  emit(record);
}

void Output::error(const std::string& message) {
  // No sentence: the text form shows errors on the error stream alone.
  Record record("error", now());
  record.fields.add("message", message);
  emit(record, "tarv-host: error: " + message);
}

void Output::usageError(const std::string& message) {
  Record record("error", now());
  record.fields.add("message", message);
  // The JSON member holds the bare message; the text that usageText() builds around it goes to the
  // error stream only.
  emit(record, kiv::tools::usageText("tarv-host", message));
}

void Output::scenarioError(const std::string& source, const ScenarioError& error) {
  Record record("error", now());
  const std::string line = formatScenarioError(source, error);
  // "message" is the very line the error stream gets; the parts are repeated as members so that a
  // script need not take the line apart.
  record.fields.add("message", line)
      .add("file", source)
      .add("line", error.line)
      .add("reason", error.reason);
  emit(record, line);
}

void Output::scenarioProblem(const std::string& source, const std::string& message, bool prefixed) {
  Record record("error", now());
  record.fields.add("message", message).add("file", source);
  // The prefix is for the error stream only; the record's message is the same either way.
  emit(record, prefixed ? "tarv-host: " + message : message);
}

void Output::note(const std::string& line) {
  // The lock keeps this line from mixing with the error line of a record. As emitLocked() is not
  // involved, a note is written even after the end record.
  kiv::sync::MutexLock lock(mutex_);
  errors_ << line << '\n' << std::flush;
}

void Output::unloaded(bool staysLoaded) {
  Record record("unload", now());
  record.fields.add("stays_loaded", staysLoaded);
  record.say(staysLoaded ? "tarv-host: module library stays loaded after the unload (the module "
                           "handed out its objects)"
                         : "tarv-host: module library unloaded");
  emit(record);
}

Record Output::endRecord(int exitCode) const {
  Record record("end", now());
  // Building the record does not close the output; only emitting it does. Exit codes other than 0
  // and 1 get no sentence, yet still count as no success.
  record.fields.add("success", exitCode == 0).add("exit_code", exitCode);
  // A run that did not start (bad arguments or scenario) has only its errors to show.
  if (exitCode == 0) record.say("tarv-host: done");
  if (exitCode == 1) record.say("tarv-host: FAILED");
  return record;
}

void Output::finished(int exitCode) { emit(endRecord(exitCode)); }

void Output::setStopWork(std::function<void()> work) {
  // A mutex of its own, because the work runs with this one held and may write records, which need
  // mutex_.
  kiv::sync::MutexLock lock(stopWorkMutex_);
  stopWork_ = std::move(work);
}

// The lock tried in a loop is more than the thread-safety analysis follows.
void Output::endedBySignal(const char* signalName, int exitCode,
                           std::chrono::milliseconds wait) NO_THREAD_SAFETY_ANALYSIS {
  // A writer stuck on a full pipe must not keep the signal from ending the process: the lock
  // is tried until `wait` has passed. (No timed mutex: the thread sanitizer cannot follow it.)
  const auto giveUp = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::mutex> lock(mutex_.native(), std::try_to_lock);
  // The first try came before the loop, so a `wait` of 0 still means one attempt.
  while (!lock.owns_lock() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.try_lock();
  }
  // Giving up writes nothing at all: neither the stop work nor the end record gets its turn.
  if (!lock.owns_lock()) return;
  if (!ended_) {
    // The output takes records: what the run keeps for its end goes out first.
    lock.unlock();
    {
      // mutex_ is free here, or a record written by the work would wait for this very thread. The
      // work must not call setStopWork(), which needs the mutex held here.
      kiv::sync::MutexLock work(stopWorkMutex_);
      if (stopWork_) stopWork_();
    }
    // Another thread may have written its end record while the lock was free. emitLocked() checks
    // ended_ again, so there is still only one.
    lock.lock();
  }
  // "success" is false whatever the exit code, and "signal" sets this apart from the record
  // finished() writes. emitLocked() is called directly because the lock is already held.
  Record record("end", now());
  record.fields.add("success", false).add("exit_code", exitCode).add("signal", signalName);
  // Like an error, on the error stream; the JSON form has it in the end record.
  emitLocked(record, std::string("tarv-host: stopped by ") + signalName);
}

}  // namespace kiv::host
