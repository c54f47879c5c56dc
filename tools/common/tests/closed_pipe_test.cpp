/*
 * Checks which system error codes count as a pipe whose reader has gone, and which errno value a
 * failed write is then reported with. The code check takes a plain number, so its test runs on all
 * platforms. The other two tests are alternatives chosen by _WIN32, because only there does the
 * system's last error decide the result.
 */
#include "closed_pipe.h"

#include <gtest/gtest.h>

#include <cerrno>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

struct PipeCode {
  unsigned long code;
  bool closed;
};

TEST(ClosedPipeTest, TheThreeCodesOfAReaderThatHasGoneAndNoOther) {
  const PipeCode cases[] = {
      {109, true},               // ERROR_BROKEN_PIPE
      {232, true},               // ERROR_NO_DATA
      {233, true},               // ERROR_PIPE_NOT_CONNECTED, Wine's answer once `head -1` has gone
      {0, false},   {5, false},  // ERROR_ACCESS_DENIED
      {6, false},    // ERROR_INVALID_HANDLE: a closed standard output is an error to report
      {87, false},   // ERROR_INVALID_PARAMETER
      {112, false},  // ERROR_DISK_FULL
      {231, false},  // ERROR_PIPE_BUSY
      {234, false},  // ERROR_MORE_DATA
  };
  for (const PipeCode& row : cases) {
    EXPECT_EQ(kiv::tools::isClosedPipeError(row.code), row.closed) << row.code;
  }
}

#if defined(_WIN32)
TEST(ClosedPipeTest, TheSystemsCodeMakesAClosedPipeOfWhatTheRuntimeCallsInvalid) {
  const PipeCode cases[] = {{109, true}, {232, true}, {233, true}, {0, false}, {112, false}};
  for (const PipeCode& row : cases) {
    // Set right before the call under test, since other system calls may overwrite it. With 109,
    // EINVAL turns into EPIPE; with 112 it stays EINVAL.
    SetLastError(row.code);
    EXPECT_EQ(kiv::tools::writeFailureErrno(EINVAL), row.closed ? EPIPE : EINVAL) << row.code;
  }
}
#else
TEST(ClosedPipeTest, ElsewhereTheErrnoValueStands) {
  EXPECT_EQ(kiv::tools::writeFailureErrno(ENOSPC), ENOSPC);
  EXPECT_EQ(kiv::tools::writeFailureErrno(EPIPE), EPIPE);
  // An errno of 0 must still come out as an error, so a failed write cannot look like success.
  EXPECT_EQ(kiv::tools::writeFailureErrno(0), EIO);
}
#endif

}  // namespace
