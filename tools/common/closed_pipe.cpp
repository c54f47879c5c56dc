/*
 * Sorts failed writes by cause: on Windows the thread's last error outranks the errno value passed
 * in, because the C runtime may have blurred the cause; elsewhere that value decides alone.
 */
#include "closed_pipe.h"

#include <cerrno>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace kiv::tools {

bool isClosedPipeError(unsigned long systemError) {
  constexpr unsigned long kBrokenPipe = 109;
  constexpr unsigned long kNoData = 232;
  constexpr unsigned long kPipeNotConnected = 233;
  return systemError == kBrokenPipe || systemError == kNoData || systemError == kPipeNotConnected;
}

int writeFailureErrno(int error) {
#if defined(_WIN32)
  if (isClosedPipeError(GetLastError())) return EPIPE;
#endif
  // Never returns 0, so a failed write cannot read as success.
  return error != 0 ? error : EIO;
}

}  // namespace kiv::tools
