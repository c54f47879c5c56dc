// Diagnostics stand-in: trace and error records on standard error, one line each.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "annotated_mutex.h"
#include "dml_dus.h"
#include "dus_control.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace kiv::dml {
namespace {

constexpr const char kFatalPrefix[] = "fatal error ";
constexpr const char kErrorPrefix[] = "error ";

int traceLevelFromEnvironment() {
  const char* setting = std::getenv("DUS_TRACE_LEVEL");
  if (setting == nullptr) return 0;
  char* end = nullptr;
  const long level = std::strtol(setting, &end, 10);
  if (end == setting || *end != '\0' || level < 0) return 0;
  return level > 1000 ? 1000 : static_cast<int>(level);
}

std::atomic<int>& traceLevelSetting() {
  static std::atomic<int> level{traceLevelFromEnvironment()};
  return level;
}

// The calling thread, as the system knows it (no thread library state is created for it).
#if defined(_WIN32)
using ThreadKey = DWORD;
ThreadKey currentThreadKey() { return GetCurrentThreadId(); }
#else
using ThreadKey = pthread_t;
ThreadKey currentThreadKey() { return pthread_self(); }
#endif

bool sameThread(ThreadKey a, ThreadKey b) {
#if defined(_WIN32)
  return a == b;
#else
  return pthread_equal(a, b) != 0;
#endif
}

struct Output {
  kiv::sync::Mutex mutex;
  // The sink is called outside the mutex, so that a sink that takes its time (or blocks, as
  // a test may make it) never holds up the records of other threads, a fatal one above all.
  std::shared_ptr<const RecordSink> sink GUARDED_BY(mutex);
  std::vector<ThreadKey> sinkCallers GUARDED_BY(mutex);  // threads inside a sink call now
  std::condition_variable sinkCallEnded;
  bool standardError GUARDED_BY(mutex) = true;
};

Output& output() {
  // Never destroyed: records may still be written while the process exits.
  static Output* instance = new Output;
  return *instance;
}

// One call of the sink on the calling thread, listed in Output::sinkCallers while it runs.
class SinkCall {
 public:
  // Called with out.mutex held.
  explicit SinkCall(Output& out) : out_(out), caller_(currentThreadKey()) {
    out_.sinkCallers.push_back(caller_);
  }
  // Called without out.mutex; also when the sink throws.
  ~SinkCall() {
    kiv::sync::MutexLock lock(out_.mutex);
    const auto found = std::find_if(out_.sinkCallers.begin(), out_.sinkCallers.end(),
                                    [&](ThreadKey key) { return sameThread(key, caller_); });
    if (found != out_.sinkCallers.end()) out_.sinkCallers.erase(found);
    out_.sinkCallEnded.notify_all();
  }
  SinkCall(const SinkCall&) = delete;
  SinkCall& operator=(const SinkCall&) = delete;

 private:
  Output& out_;
  ThreadKey caller_;
};

// vsnprintf into a heap buffer the caller frees with std::free.
char* formatToHeap(const char* prefix, const char* format, std::va_list args) {
  const std::size_t prefixLength = std::strlen(prefix);
  std::va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  const std::size_t textLength = length < 0 ? 0 : static_cast<std::size_t>(length);
  char* buffer = static_cast<char*>(std::malloc(prefixLength + textLength + 1));
  if (buffer == nullptr) return nullptr;
  std::memcpy(buffer, prefix, prefixLength);
  if (length < 0) {
    buffer[prefixLength] = '\0';
  } else {
    std::vsnprintf(buffer + prefixLength, textLength + 1, format, args);
  }
  return buffer;
}

void appendEscaped(std::string& line, const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      case '\\':
        line += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          line += "\\x";
          line += hex[byte >> 4];
          line += hex[byte & 0xf];
        } else {
          line += c;
        }
    }
  }
}

void write(const Record& record) {
  Output& out = output();
  kiv::sync::UniqueLock lock(out.mutex);
  if (const std::shared_ptr<const RecordSink> sink = out.sink) {
    std::optional<SinkCall> call(std::in_place, out);
    lock.unlock();
    (*sink)(record);
    call.reset();
    lock.lock();
  }
  if (out.standardError) {
    const std::string line = formatRecord(record) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

std::string textOrEmpty(const char* text) { return text == nullptr ? std::string() : text; }

}  // namespace

std::string formatRecord(const Record& record) {
  std::string line = record.kind == Record::Kind::Trace ? "TRC " : "SDS ";
  appendEscaped(line, record.component);
  line += ' ';
  appendEscaped(line, record.file);
  line += ':';
  line += std::to_string(record.line);
  line += ' ';
  appendEscaped(line, record.function);
  line += ": ";
  appendEscaped(line, record.text);
  return line;
}

void setTraceLevel(int level) { traceLevelSetting().store(level < 0 ? 0 : level); }

int traceLevel() { return traceLevelSetting().load(); }

void setRecordSink(RecordSink sink) {
  auto replacement = sink ? std::make_shared<const RecordSink>(std::move(sink)) : nullptr;
  Output& out = output();
  kiv::sync::UniqueLock lock(out.mutex);
  out.sink = std::move(replacement);
  // Calls of the old sink on other threads finish first: its owner may go once this returns.
  const ThreadKey self = currentThreadKey();
  out.sinkCallEnded.wait(lock.native(), [&]() REQUIRES(out.mutex) {
    return std::all_of(out.sinkCallers.begin(), out.sinkCallers.end(),
                       [&](ThreadKey key) { return sameThread(key, self); });
  });
}

void setStandardErrorOutput(bool enabled) {
  Output& out = output();
  kiv::sync::MutexLock lock(out.mutex);
  out.standardError = enabled;
}

}  // namespace kiv::dml

extern "C" {

int trace_enabled(int level) {
  return level > 0 && level <= kiv::dml::traceLevelSetting().load() ? 1 : 0;
}

const char* dus_trc_msg(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  char* message = kiv::dml::formatToHeap("", format == nullptr ? "" : format, args);
  va_end(args);
  return message;
}

int dus_trc_log(const char* file, int line, const char* function, const char* component,
                const char* message) {
  using kiv::dml::Record;
  kiv::dml::write(Record{Record::Kind::Trace, false, kiv::dml::textOrEmpty(file), line,
                         kiv::dml::textOrEmpty(function), kiv::dml::textOrEmpty(component),
                         kiv::dml::textOrEmpty(message)});
  // The message was made by dus_trc_msg; the library owns it and lets it go here.
  std::free(const_cast<char*>(message));
  return 0;
}

const char* dus_sds_fatal(int severity, int code, const char* format, ...) {
  char prefix[48];
  std::snprintf(prefix, sizeof prefix,
                "%s%d: ", severity == 1 ? kiv::dml::kFatalPrefix : kiv::dml::kErrorPrefix, code);
  std::va_list args;
  va_start(args, format);
  char* record = kiv::dml::formatToHeap(prefix, format == nullptr ? "" : format, args);
  va_end(args);
  return record;
}

int dus_sds_log(const char* file, int line, const char* function, const char* component,
                const char* record) {
  using kiv::dml::Record;
  const std::string text = kiv::dml::textOrEmpty(record);
  const bool fatal =
      text.compare(0, std::strlen(kiv::dml::kFatalPrefix), kiv::dml::kFatalPrefix) == 0;
  kiv::dml::write(Record{Record::Kind::Error, fatal, kiv::dml::textOrEmpty(file), line,
                         kiv::dml::textOrEmpty(function), kiv::dml::textOrEmpty(component), text});
  std::free(const_cast<char*>(record));
  if (fatal) std::abort();
  return 0;
}

}  // extern "C"
