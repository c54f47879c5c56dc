// Runs a program of the build as a child process for a test, with a deadline: what it gets on
// standard input, where its standard output goes, and what it wrote and how it ended. POSIX
// spawn on Linux, CreateProcess on Windows (also under Wine). Never waits longer than the
// deadline: a child still running then is killed.
//
//   ChildOptions options;
//   options.input = ChildInput::bytes("DLM,[MAIN] OK\n");
//   options.output = ChildOutput::pipeClosedAfter(100);
//   const ChildResult run = runChild(besideProgram("bootrom-classify"), {"-"}, options);
//   EXPECT_EQ(run.signal, SIGPIPE) << run;
//
// A child under a resource limit runs through the shell, for example
// runChild("/bin/sh", {"-c", "ulimit -v 600000 && exec \"$0\" \"$@\"", tool, "--summary"}).
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "test_limits.h"

namespace kiv::testing {

// The child's standard input.
struct ChildInput {
  enum class Kind { Empty, Bytes, File };

  // No input: the child reads end of input at once.
  static ChildInput empty() { return {}; }
  // `text` through a pipe, then end of input; with `keepOpen` the pipe stays open until the
  // child has ended, so a read after the bytes blocks.
  static ChildInput bytes(std::string text, bool keepOpen = false) {
    return {Kind::Bytes, std::move(text), keepOpen};
  }
  // The file at `path`, opened for reading (the child may seek in it).
  static ChildInput file(std::string path) { return {Kind::File, std::move(path), false}; }

  Kind kind = Kind::Empty;
  std::string text;  // the bytes, or the file's path
  bool keepOpen = false;
};

// Where the child's standard output goes.
struct ChildOutput {
  enum class Kind { Capture, File, Full, Closed, PipeClosedAfter };

  // A pipe read into ChildResult::out.
  static ChildOutput capture() { return {}; }
  // The file at `path`, created or emptied.
  static ChildOutput file(std::string path) { return {Kind::File, std::move(path), 0}; }
  // A device on which every write fails with "No space left on device" (POSIX only).
  static ChildOutput full() { return {Kind::Full, {}, 0}; }
  // No standard output at all: the descriptor (the handle on Windows) is not open.
  static ChildOutput closed() { return {Kind::Closed, {}, 0}; }
  // A pipe whose reader takes the first `bytes` bytes (into ChildResult::out) and then
  // closes it, as `| head -c N` does: later writes fail with a broken pipe (SIGPIPE). With 0
  // bytes the reader is closed before the child starts.
  static ChildOutput pipeClosedAfter(std::size_t bytes) {
    return {Kind::PipeClosedAfter, {}, bytes};
  }

  Kind kind = Kind::Capture;
  std::string path;
  std::size_t bytes = 0;
};

struct ChildOptions {
  ChildInput input;
  ChildOutput output;
  // Standard error into standard output, as `2>&1`; otherwise read into ChildResult::errors.
  bool errorsIntoOutput = false;
  // When not 0, `signal` is sent once the child has written `signalAfterBytes` bytes to
  // standard output (at once when 0); standard output must be read here (capture or
  // pipeClosedAfter). POSIX only.
  int signal = 0;
  std::size_t signalAfterBytes = 0;
  // When the child must have ended; then it is killed (SIGKILL, TerminateProcess).
  std::chrono::milliseconds deadline = kHangDeadline;
};

struct ChildResult {
  int exitCode = -1;      // the child's exit code; -1 when a signal ended it
  int signal = 0;         // the signal that ended it (SIGKILL after the deadline); POSIX only
  bool timedOut = false;  // still running at the deadline, so killed
  std::string out;        // standard output as read here, byte for byte
  std::string errors;     // standard error, likewise

  // How the child ended, for messages: "exited with code 2", "ended by signal 13" or
  // "killed at the deadline".
  std::string ending() const;
};

// Prints how the child ended and what it wrote (long texts cut), for failure messages.
std::ostream& operator<<(std::ostream& out, const ChildResult& result);

// Runs `program` (a path) with `arguments` and waits until it has ended and its output pipes
// are closed, at most `options.deadline`. Throws std::runtime_error when the program cannot
// be started or an input or output file cannot be opened, std::invalid_argument for options
// this platform does not have.
ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildOptions& options = {});

// `text` with each CR LF as LF: what a Windows program wrote in text mode, as on Linux.
std::string withLinuxLineEnds(const std::string& text);

// The lines of `text`, without their line feeds; a last line without one counts too.
std::vector<std::string> linesOf(const std::string& text);

}  // namespace kiv::testing
