#include "output.h"

#include <cstdio>
#include <utility>

#include "scenario.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <pthread.h>
#endif

namespace kiv::host {
namespace {

// Length of the well-formed UTF-8 sequence at `text[i]`, or 0 when the byte there starts none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the byte after the lead
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

void appendUnicodeEscape(std::string& out, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", value);
  out += escape;
}

}  // namespace

std::string currentSystemThreadName() {
#if defined(_WIN32)
  using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto getDescription =
      kernel == nullptr ? nullptr
                        : reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void*>(
                              GetProcAddress(kernel, "GetThreadDescription")));
  if (getDescription == nullptr) return {};
  PWSTR description = nullptr;
  std::string name;
  if (getDescription(GetCurrentThread(), &description) >= 0 && description != nullptr) {
    for (const wchar_t* c = description; *c != L'\0'; ++c) {
      name += *c < 0x80 ? static_cast<char>(*c) : '?';
    }
    LocalFree(description);
  }
  return name;
#elif defined(__linux__)
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
#else
  return {};
#endif
}

namespace {

const char* onOff(bool value) { return value ? "on" : "off"; }

// "1 value", "3 values".
std::string counted(std::size_t count, const char* word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

std::string jsonBools(const std::vector<bool>& values) {
  std::string json = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) json += ",";
    json += values[i] ? "true" : "false";
  }
  return json + "]";
}

std::string delayText(const DelaySummary& delays) {
  if (delays.samples == 0) return "no flag change followed an event";
  return "median " + formatMs(delays.medianMs) + " ms, worst " + formatMs(delays.worstMs) +
         " ms over " + std::to_string(delays.samples) + " calls";
}

JsonLine delayJson(const DelaySummary& delays) {
  JsonLine json;
  json.add("samples", delays.samples);
  if (delays.samples != 0) {
    json.addMs("median_ms", delays.medianMs).addMs("worst_ms", delays.worstMs);
  }
  return json;
}

}  // namespace

std::string jsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      appendUnicodeEscape(out, c);
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
  return out;
}

void JsonLine::key(const char* name) {
  if (!body_.empty()) body_ += ",";
  body_ += jsonQuote(name);
  body_ += ":";
}

JsonLine& JsonLine::add(const char* name, std::string_view value) {
  key(name);
  body_ += jsonQuote(value);
  return *this;
}

JsonLine& JsonLine::add(const char* name, bool value) {
  key(name);
  body_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::add(const char* name, std::int64_t value) {
  key(name);
  body_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::add(const char* name, std::size_t value) {
  key(name);
  body_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::addMs(const char* name, double milliseconds) {
  key(name);
  body_ += formatMs(milliseconds);
  return *this;
}

JsonLine& JsonLine::addRaw(const char* name, const std::string& json) {
  key(name);
  body_ += json;
  return *this;
}

std::string formatMs(double milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", milliseconds);
  return text;
}

void ThreadNames::nameCurrent(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_[std::this_thread::get_id()] = name;
}

std::string ThreadNames::current() {
  const std::thread::id id = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = names_.find(id);
    if (known != names_.end()) return known->second;
  }
  return learn(id, currentSystemThreadName());
}

std::string ThreadNames::of(std::thread::id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return learnLocked(id, {});
}

std::string ThreadNames::learn(std::thread::id id, std::string systemName) {
  std::lock_guard<std::mutex> lock(mutex_);
  return learnLocked(id, std::move(systemName));
}

std::string ThreadNames::learnLocked(std::thread::id id, std::string systemName) {
  const auto known = names_.find(id);
  if (known != names_.end()) return known->second;
  std::string name = systemName.empty() ? "thread-" + std::to_string(++unnamed_) : systemName;
  // Several threads may carry one system name: keep the names apart.
  const auto taken = [&](const std::string& candidate) {
    for (const auto& entry : names_) {
      if (entry.second == candidate) return true;
    }
    return false;
  };
  if (taken(name)) {
    std::size_t suffix = 2;
    while (taken(name + "#" + std::to_string(suffix))) ++suffix;
    name += "#" + std::to_string(suffix);
  }
  names_.emplace(id, name);
  return name;
}

Output::Output(std::ostream& out, std::ostream& errors, Format format, Clock clock)
    : out_(out),
      errors_(errors),
      format_(format),
      start_(std::chrono::steady_clock::now()),
      clock_(std::move(clock)) {}

double Output::now() const {
  if (clock_) return clock_();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
      .count();
}

std::string Output::stamp(double atMs) const {
  char text[32];
  std::snprintf(text, sizeof text, "[%10.3f ms] ", atMs);
  return text;
}

void Output::write(const std::string& text, const JsonLine& json) {
  std::lock_guard<std::mutex> lock(mutex_);
  out_ << (format_ == Format::Json ? json.str() : text) << '\n' << std::flush;
}

void Output::started(const std::string& modulePath, const std::string& what) {
  const double at = now();
  write(stamp(at) + "tarv-host: module library " + modulePath + ", " + what,
        JsonLine().add("type", "start").addMs("time_ms", at).add("module", modulePath)
            .add("run", what));
}

void Output::step(const char* stepName, bool confirmed, double waitMs, const std::string& thread,
                  std::chrono::milliseconds timeout) {
  const double at = now();
  JsonLine json;
  json.add("type", "step").addMs("time_ms", at).add("step", stepName).add("confirmed", confirmed);
  if (confirmed) {
    json.addMs("wait_ms", waitMs).add("thread", thread);
    write(stamp(at) + "step " + stepName + " confirmed after " + formatMs(waitMs) +
              " ms, on thread " + thread,
          json);
  } else {
    json.add("timeout_ms", static_cast<std::int64_t>(timeout.count()));
    write(stamp(at) + "step " + stepName + " NOT confirmed within " +
              std::to_string(timeout.count()) + " ms",
          json);
  }
}

void Output::subscribed(int line, const std::string& observer, const std::string& thread) {
  const double at = now();
  write(stamp(at) + "line " + std::to_string(line) + ": subscribe " + observer + " from thread " + thread,
        JsonLine().add("type", "subscribe").addMs("time_ms", at).add("line", line)
            .add("observer", observer).add("thread", thread));
}

void Output::eventSent(int line, const kiv::tuifi::Event& event, double atMs) {
  JsonLine json;
  json.add("type", "event").addMs("time_ms", atMs).add("line", line)
      .add("event", kiv::tuifi::eventName(event.kind));
  if (event.kind != kiv::tuifi::EventKind::SessionEvent &&
      event.kind != kiv::tuifi::EventKind::StartupEvent7) {
    json.add("value", event.value);
  }
  if (event.kind == kiv::tuifi::EventKind::ConnectionMode) {
    if (auto name = connectionModeName(event.value)) json.add("name", *name);
  } else if (event.kind == kiv::tuifi::EventKind::ConnectionStatus) {
    if (auto name = connectionStatusName(event.value)) json.add("name", *name);
  } else if (event.kind == kiv::tuifi::EventKind::StartupEvent6) {
    json.add("text", event.text);
  }
  write(stamp(atMs) + "line " + std::to_string(line) + ": event " + describeEvent(event), json);
}

void Output::paused(int line, std::uint32_t milliseconds) {
  const double at = now();
  write(stamp(at) + "line " + std::to_string(line) + ": pause " + std::to_string(milliseconds) +
            " ms",
        JsonLine().add("type", "pause").addMs("time_ms", at).add("line", line)
            .add("ms", static_cast<std::int64_t>(milliseconds)));
}

void Output::prepareLine(int line) {
  const double at = now();
  write(stamp(at) + "line " + std::to_string(line) + ": prepare",
        JsonLine().add("type", "prepare").addMs("time_ms", at).add("line", line));
}

void Output::flagHeard(const std::string& observer, bool value, const std::string& thread,
                       bool preparePass, std::optional<double> delayMs, double atMs) {
  JsonLine json;
  json.add("type", "flag").addMs("time_ms", atMs).add("observer", observer).add("value", value)
      .add("thread", thread).add("prepare", preparePass);
  std::string text =
      stamp(atMs) + "  " + observer + " heard " + onOff(value) + ", on thread " + thread;
  if (preparePass) {
    text += ", at the prepare step";
  } else if (delayMs) {
    json.addMs("delay_ms", *delayMs);
    text += ", " + formatMs(*delayMs) + " ms after the event";
  }
  write(text, json);
}

void Output::record(const kiv::dml::Record& record) {
  const double at = now();
  JsonLine json;
  json.add("type", "trace").addMs("time_ms", at)
      .add("kind", record.kind == kiv::dml::Record::Kind::Trace ? "trace" : "error")
      .add("fatal", record.fatal).add("component", record.component).add("file", record.file)
      .add("line", record.line).add("function", record.function).add("text", record.text)
      .add("record", kiv::dml::formatRecord(record));
  write(stamp(at) + kiv::dml::formatRecord(record), json);
}

void Output::summary(std::size_t eventsSent, std::size_t startupEvents,
                     const std::vector<ObserverSummary>& observers, const DelaySummary& delays) {
  const double at = now();
  std::string text = stamp(at) + "summary: " + std::to_string(eventsSent) + " events sent";
  if (startupEvents != 0) {
    text += " (" + std::to_string(startupEvents) + " of them start-up events, which leave the flag alone)";
  }
  JsonLine json;
  json.add("type", "summary").addMs("time_ms", at).add("events", eventsSent)
      .add("startup_events", startupEvents);
  std::string observerArray = "[";
  for (std::size_t i = 0; i < observers.size(); ++i) {
    const ObserverSummary& observer = observers[i];
    const std::size_t changes = observer.values.size() - (observer.prepareAt ? 1 : 0);
    text += "\n" + stamp(at) + "summary: " + observer.name + " heard " +
            counted(observer.values.size(), "value") + " (" + counted(changes, "change") + "):";
    for (std::size_t k = 0; k < observer.values.size(); ++k) {
      text += std::string(" ") + onOff(observer.values[k]);
      if (observer.prepareAt == k) text += " (prepare)";
    }
    JsonLine entry;
    entry.add("name", observer.name).add("heard", observer.values.size()).add("changes", changes)
        .addRaw("values", jsonBools(observer.values));
    if (observer.prepareAt) entry.add("prepare_index", *observer.prepareAt);
    if (i != 0) observerArray += ",";
    observerArray += entry.str();
  }
  observerArray += "]";
  text += "\n" + stamp(at) + "summary: delay from event to observer: " + delayText(delays);
  json.addRaw("observers", observerArray).addRaw("delay", delayJson(delays).str());
  write(text, json);
}

void Output::stressStarted(std::size_t events, std::size_t threads, std::size_t observers,
                           std::uint32_t seed) {
  const double at = now();
  write(stamp(at) + "stress: " + std::to_string(events) + " events from " +
            std::to_string(threads) + " engine threads, " + std::to_string(observers) +
            " observers, seed " + std::to_string(seed),
        JsonLine().add("type", "stress").addMs("time_ms", at).add("events", events)
            .add("threads", threads).add("observers", observers)
            .add("seed", static_cast<std::int64_t>(seed)));
}

void Output::stressResult(std::size_t events, std::size_t threads, double deliveredMs,
                          double handledMs, const DelaySummary& delays,
                          const std::vector<ObserverSummary>& observers) {
  const double at = now();
  const double perSecond = handledMs > 0 ? static_cast<double>(events) * 1000.0 / handledMs : 0;
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.0f", perSecond);
  std::string text = stamp(at) + "stress: " + std::to_string(events) + " events from " +
                     std::to_string(threads) + " threads delivered in " + formatMs(deliveredMs) +
                     " ms, handled by the module after " + formatMs(handledMs) + " ms: " + rate +
                     " events/s";
  text += "\n" + stamp(at) + "stress: delay from event to observer: " + delayText(delays);
  std::string observerArray = "[";
  for (std::size_t i = 0; i < observers.size(); ++i) {
    const ObserverSummary& observer = observers[i];
    const std::size_t changes = observer.values.size() - (observer.prepareAt ? 1 : 0);
    text += "\n" + stamp(at) + "stress: " + observer.name + " heard " +
            counted(observer.values.size(), "value") + " (" + counted(changes, "change") +
            "), the last " + (observer.values.empty() ? "none" : onOff(observer.values.back()));
    JsonLine entry;
    entry.add("name", observer.name).add("heard", observer.values.size()).add("changes", changes);
    if (!observer.values.empty()) entry.add("last", static_cast<bool>(observer.values.back()));
    if (i != 0) observerArray += ",";
    observerArray += entry.str();
  }
  observerArray += "]";
  write(text, JsonLine().add("type", "summary").addMs("time_ms", at).add("events", events)
                  .add("threads", threads).addMs("delivered_ms", deliveredMs)
                  .addMs("handled_ms", handledMs).addRaw("events_per_second", rate)
                  .addRaw("observers", observerArray).addRaw("delay", delayJson(delays).str()));
}

void Output::check(const std::string& name, bool passed, const std::string& detail) {
  const double at = now();
  JsonLine json;
  json.add("type", "check").addMs("time_ms", at).add("check", name).add("passed", passed);
  if (!detail.empty()) json.add("detail", detail);
  write(stamp(at) + "check " + (passed ? "passed: " : "FAILED: ") + name +
            (detail.empty() ? "" : " (" + detail + ")"),
        json);
}

void Output::error(const std::string& message) {
  const double at = now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (format_ == Format::Json) {
    out_ << JsonLine().add("type", "error").addMs("time_ms", at).add("message", message).str()
         << '\n';
  }
  out_ << std::flush;
  errors_ << "tarv-host: error: " << message << '\n' << std::flush;
}

void Output::unloaded() {
  const double at = now();
  write(stamp(at) + "tarv-host: module library unloaded",
        JsonLine().add("type", "unload").addMs("time_ms", at));
}

void Output::finished(bool success) {
  const double at = now();
  write(stamp(at) + "tarv-host: " + (success ? "done" : "FAILED"),
        JsonLine().add("type", "end").addMs("time_ms", at).add("success", success));
}

}  // namespace kiv::host
