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
#include <sys/stat.h>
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

#if defined(_WIN32)
namespace {

// The errno value for a failed WriteFile.
int writeErrno(DWORD error) {
  if (kiv::tools::isClosedPipeError(error)) return EPIPE;
  switch (error) {
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    default:
      return EIO;
  }
}

}  // namespace
#endif

int writeAll(int fd, const char* data, std::size_t size) {
#if defined(_WIN32)
  // The system's call itself, whose error tells a closed pipe apart: the C runtime's _write
  // calls some of them EINVAL and may lose the system's code on the way.
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return EBADF;
  while (size > 0) {
    const DWORD wanted = static_cast<DWORD>(std::min(size, kMostPerCall));
    DWORD wrote = 0;
    if (WriteFile(handle, data, wanted, &wrote, nullptr) == 0) return writeErrno(GetLastError());
    if (wrote == 0) return EIO;  // no progress and no reason: never loop on it
    data += wrote;
    size -= wrote;
  }
  return 0;
#else
  while (size > 0) {
    const std::size_t wanted = std::min(size, kMostPerCall);
    const long wrote = static_cast<long>(::write(fd, data, wanted));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno != 0 ? errno : EIO;
    }
    if (wrote == 0) return EIO;  // no progress and no reason: never loop on it
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return 0;
#endif
}

bool readableAtOffsets(int fd) {
#if defined(_WIN32)
  (void)fd;
  return false;
#else
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
#endif
}

long readAt(int fd, char* data, std::size_t size, unsigned long long offset) {
#if defined(_WIN32)
  (void)fd;
  (void)data;
  (void)size;
  (void)offset;
  errno = ENOSYS;
  return -1;
#else
  for (;;) {
    const ssize_t got =
        ::pread(fd, data, std::min<std::size_t>(size, LONG_MAX), static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
#endif
}

bool seekTo(int fd, unsigned long long offset) {
#if defined(_WIN32)
  return _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) >= 0;
#else
  return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
#endif
}

}  // namespace kiv::classify
