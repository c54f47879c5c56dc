// A write that failed because nobody reads the pipe any more, as the tools tell it apart from
// every other write failure: the reader that has gone (as with `tool | head -1`) wants nothing
// more, so the tools end quietly instead of reporting an error.
#pragma once

namespace kiv::tools {

// Whether a Windows system error code (GetLastError) is a pipe whose reader has gone:
// ERROR_BROKEN_PIPE (109), ERROR_NO_DATA (232, "the pipe is being closed") or
// ERROR_PIPE_NOT_CONNECTED (233, what Wine gives for a reader that closed while the writer
// was at work). Pure; the codes are plain numbers on every platform.
bool isClosedPipeError(unsigned long systemError);

// The errno value to report for a write that just failed with `error` (0 for none: EIO): EPIPE
// when the system's own code says the pipe is closed (Windows, where the C runtime may call it
// EINVAL), else `error`. Call it right after the failed write, before anything that may change
// the thread's last error.
int writeFailureErrno(int error);

}  // namespace kiv::tools
