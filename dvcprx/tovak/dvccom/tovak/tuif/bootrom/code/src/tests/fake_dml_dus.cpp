/*
 * Both entry points write into one static record, which a test reads through the pointer from
 * fake_dus_calls; counters add up, other fields keep the last call.
 */
#include "fake_dml_dus.h"

#include <cstdarg>
#include <cstdio>

namespace {

FakeDusCalls calls;

void copy(char* target, std::size_t size, const char* text) {
  // Null is replaced because "%s" needs a valid string; longer text is cut and terminated, so a
  // 64-byte field keeps 63 characters.
  std::snprintf(target, size, "%s", text == nullptr ? "(null)" : text);
}

}  // namespace

extern "C" {

KIV_DLL_EXPORT FakeDusCalls* fake_dus_calls() { return &calls; }

#if !defined(FAKE_DUS_WITHOUT_FATAL)
KIV_DLL_EXPORT const char* dus_sds_fatal(int severity, int code, const char* format, ...) {
  ++calls.fatalCalls;
  calls.severity = severity;
  calls.code = code;
  copy(calls.format, sizeof calls.format, format);
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(calls.builtRecord, sizeof calls.builtRecord, format, args);
  va_end(args);
  // Points into the shared record, so the next call overwrites the text.
  return calls.builtRecord;
}
#endif

#if !defined(FAKE_DUS_WITHOUT_LOG)
KIV_DLL_EXPORT int dus_sds_log(const char* file, int line, const char* function,
                               const char* component, const char* record) {
  ++calls.logCalls;
  copy(calls.file, sizeof calls.file, file);
  calls.line = line;
  copy(calls.function, sizeof calls.function, function);
  copy(calls.component, sizeof calls.component, component);
  copy(calls.loggedRecord, sizeof calls.loggedRecord, record);
  return 0;
}
#endif

}  // extern "C"
