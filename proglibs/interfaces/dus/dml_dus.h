// Diagnostics library (dml.dus): trace records and fatal-error reports.
//
// Both kinds of report go out in two calls: a builder formats the text, a logger writes it
// together with its origin (file, line, function, component).
//
//   if (trace_enabled(1)) {
//     dus_trc_log(__FILE__, __LINE__, "ns::Class::op", "TARV", dus_trc_msg("%s", "op"));
//   }
//   dus_sds_log(__FILE__, __LINE__, "ns::Class::op", "TARV", dus_sds_fatal(1, 11504, "Bad"));
//
// All functions may be called from any thread. Strings passed in stay owned by the caller;
// only the format argument is ever used as a format.
#pragma once

#include "platform_export.h"

#if defined(DML_DUS_BUILDING)
#define DML_DUS_API KIV_DLL_EXPORT
#else
#define DML_DUS_API KIV_DLL_IMPORT
#endif

#if defined(__GNUC__) || defined(__clang__)
#define DML_DUS_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define DML_DUS_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero when trace output at `level` is on (levels are switched on up to a threshold).
DML_DUS_API int trace_enabled(int level);

// Formats a trace message. The result belongs to the library and stays valid until it is
// handed to dus_trc_log, which writes and frees it; a caller never frees it.
DML_DUS_API const char* dus_trc_msg(const char* format, ...) DML_DUS_PRINTF(1, 2);

// Writes one trace record and frees `message` (which must come from dus_trc_msg).
DML_DUS_API int dus_trc_log(const char* file, int line, const char* function, const char* component,
                            const char* message);

// Builds an error record. `severity` 1 makes it fatal: dus_sds_log stops the process after
// writing it. The result belongs to the library until dus_sds_log takes it.
DML_DUS_API const char* dus_sds_fatal(int severity, int code, const char* format, ...)
    DML_DUS_PRINTF(3, 4);

// Writes an error record built by dus_sds_fatal and frees it; for a fatal record the
// process stops here and control never comes back.
DML_DUS_API int dus_sds_log(const char* file, int line, const char* function, const char* component,
                            const char* record);

#ifdef __cplusplus
}
#endif
