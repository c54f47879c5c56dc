// A stand-in diagnostics library for the Boost assertion handler's tests: it records the calls
// it receives instead of writing or stopping anything. Built in three forms, with both error
// entry points and with one of them left out (FAKE_DUS_WITHOUT_LOG, FAKE_DUS_WITHOUT_FATAL).
#pragma once

#include "platform_export.h"

struct FakeDusCalls {
  int fatalCalls;
  int logCalls;
  // Arguments of the last dus_sds_fatal call, the record formatted from them.
  int severity;
  int code;
  char format[128];
  char builtRecord[512];
  // Arguments of the last dus_sds_log call.
  char file[512];
  int line;
  char function[1024];
  char component[64];
  char loggedRecord[512];
};

extern "C" KIV_DLL_EXPORT FakeDusCalls* fake_dus_calls();
