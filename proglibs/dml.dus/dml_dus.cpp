// Diagnostics stand-in: trace and error records on standard error, one line each.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "dml_dus.h"
#include "dus_control.h"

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

struct Output {
  std::mutex mutex;
  RecordSink sink;
  bool standardError = true;
};

Output& output() {
  // Never destroyed: records may still be written while the process exits.
  static Output* instance = new Output;
  return *instance;
}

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
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      case '\\': line += "\\\\"; break;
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
  std::lock_guard<std::mutex> lock(out.mutex);
  if (out.sink) out.sink(record);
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
  Output& out = output();
  std::lock_guard<std::mutex> lock(out.mutex);
  out.sink = std::move(sink);
}

void setStandardErrorOutput(bool enabled) {
  Output& out = output();
  std::lock_guard<std::mutex> lock(out.mutex);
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
  std::snprintf(prefix, sizeof prefix, "%s%d: ",
                severity == 1 ? kiv::dml::kFatalPrefix : kiv::dml::kErrorPrefix, code);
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
  const bool fatal = text.compare(0, std::strlen(kiv::dml::kFatalPrefix),
                                  kiv::dml::kFatalPrefix) == 0;
  kiv::dml::write(Record{Record::Kind::Error, fatal, kiv::dml::textOrEmpty(file), line,
                         kiv::dml::textOrEmpty(function), kiv::dml::textOrEmpty(component),
                         text});
  std::free(const_cast<char*>(record));
  if (fatal) std::abort();
  return 0;
}

}  // extern "C"
