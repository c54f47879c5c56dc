// Input and output on plain descriptors (the C runtime's on Windows), in binary, with errno
// as the reason of a failure. No buffering of their own and no retry of a read that a signal
// interrupts, so that a caller can stop on SIGINT or SIGTERM while a read is blocked.
#pragma once

#include <cstddef>
#include <string>

namespace kiv::classify {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;

// Standard input and output in binary mode: no line-end translation, no end-of-file
// character (Windows; nothing elsewhere).
void useBinaryStandardStreams();

// Opens `path` for reading; -1 with errno set when it cannot.
int openForReading(const std::string& path);

void closeInput(int fd);

// Reads at most `size` bytes: their number, 0 at the end of the input, or -1 with errno set
// (EINTR when a signal came first).
long readSome(int fd, char* data, std::size_t size);

// Whether `fd` is a regular file, which readAt can read at any offset (never on Windows, where
// inputs are read in order).
bool readableAtOffsets(int fd);

// Reads at most `size` bytes at `offset` without moving the file position (POSIX pread, going
// on after a signal): their number, 0 at or past the end, or -1 with errno set. Only where
// readableAtOffsets says so.
long readAt(int fd, char* data, std::size_t size, unsigned long long offset);

// Moves the file position of `fd` to `offset`; false with errno set when it cannot.
bool seekTo(int fd, unsigned long long offset);

// Writes all `size` bytes, going on after a signal; 0 when they are written, otherwise the
// errno of the failed write (EPIPE when nobody reads a pipe any more).
int writeAll(int fd, const char* data, std::size_t size);

}  // namespace kiv::classify
