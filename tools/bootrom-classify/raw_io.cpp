#include "raw_io.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "closed_pipe.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kiv::classify {

namespace {
// The most one call reads or writes: what every platform's count type holds.
constexpr std::size_t kMostPerCall = INT_MAX / 2 + 1;
}  // namespace

void useBinaryStandardStreams() {
#if defined(_WIN32)
  // A standard stream the process was started without stays closed; its writes fail later.
  if (_get_osfhandle(kStandardInput) != -1) _setmode(kStandardInput, _O_BINARY);
  if (_get_osfhandle(kStandardOutput) != -1) _setmode(kStandardOutput, _O_BINARY);
#endif
}

int openForReading(const std::string& path) {
#if defined(_WIN32)
  return _open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

void closeInput(int fd) {
#if defined(_WIN32)
  _close(fd);
#else
  ::close(fd);
#endif
}

long readSome(int fd, char* data, std::size_t size) {
  const std::size_t wanted = std::min(size, kMostPerCall);
#if defined(_WIN32)
  return _read(fd, data, static_cast<unsigned>(wanted));
#else
  return static_cast<long>(::read(fd, data, wanted));
#endif
}

int writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t wanted = std::min(size, kMostPerCall);
#if defined(_WIN32)
    SetLastError(ERROR_SUCCESS);
    const long wrote = _write(fd, data, static_cast<unsigned>(wanted));
#else
    const long wrote = static_cast<long>(::write(fd, data, wanted));
#endif
    if (wrote < 0) {
      // A pipe whose reader is gone; not every C runtime makes EPIPE of it.
      const int error = kiv::tools::writeFailureErrno(errno);
      if (error == EINTR) continue;
      return error;
    }
    if (wrote == 0) return EIO;  // no progress and no reason: never loop on it
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return 0;
}

}  // namespace kiv::classify
