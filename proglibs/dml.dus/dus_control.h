// Control interface of the diagnostics stand-in, for hosts and tests. Not part of the platform
// interface: the module never calls it.
//
// Trace output is on up to a level: DUS_TRACE_LEVEL=N in the environment switches levels 1..N
// on at start-up, setTraceLevel(N) changes it at run time (0 switches tracing off).
#pragma once

#include <functional>
#include <string>

#include "dml_dus.h"

namespace kiv::dml {

struct Record {
  enum class Kind { Trace, Error };
  Kind kind;
  bool fatal;  // an error record built with severity 1
  std::string file;
  int line;
  std::string function;
  std::string component;
  std::string text;  // the formatted message or record, as built
};

// The line written to standard error for `record`, without the line feed. Control characters
// in the texts are escaped so that every record stays one line.
DML_DUS_API std::string formatRecord(const Record& record);

DML_DUS_API void setTraceLevel(int level);
DML_DUS_API int traceLevel();

// Hands every record to `sink` as well as writing it to standard error, until replaced; an
// empty sink removes it. The sink is called on the reporting thread, before a fatal record
// stops the process, and outside the library's lock: records of several threads may reach it
// at once, and a sink that blocks holds up its own thread only. Returns once every call of
// the old sink on other threads has returned, so that what the old sink refers to may go.
// Any thread (inside a sink it does not wait for its own call).
using RecordSink = std::function<void(const Record&)>;
DML_DUS_API void setRecordSink(RecordSink sink);

// Keeps records off standard error (the sink still receives them). Any thread.
DML_DUS_API void setStandardErrorOutput(bool enabled);

}  // namespace kiv::dml
