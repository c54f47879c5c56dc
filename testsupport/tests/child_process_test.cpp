// The child-process runner on runner_child: its inputs, its outputs, signals and the deadline.
#include "child_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "program_folder.h"
#include "temporary_folder.h"

#if !defined(RUNNER_CHILD_FILE_NAME)
#error "the build passes the child program's file name"
#endif

namespace kiv::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The path is worked out on the first call and kept, so later tests share one string.
const std::string& child() {
  static const std::string path = besideProgram(RUNNER_CHILD_FILE_NAME);
  return path;
}

// What `write N` writes: lines of 63 digits.
std::string digits(std::size_t bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes; ++i) {
    // The pattern starts again every 1024 bytes: byte 62 is '2', byte 63 a line feed, byte 64 '4',
    // and byte 1024 is '0' again. A shorter result is always the start of a longer one, so a cut
    // output can be compared with digits(N).
    text += i % 1024 % 64 == 63 ? '\n' : static_cast<char>('0' + i % 1024 % 10);
  }
  return text;
}

TEST(ChildProcess, GivesTheExitCodeAndBothOutputsApart) {
  // 255 is the largest code that fits in the eight bits a POSIX exit status keeps.
  for (const int code : {0, 1, 7, 255}) {
    const ChildResult run = runChild(child(), {"exit", std::to_string(code)});
    EXPECT_EQ(run.exitCode, code) << run;
    EXPECT_EQ(run.signal, 0);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.out, "out");
    EXPECT_EQ(run.errors, "errors");
    EXPECT_EQ(run.ending(), "exited with code " + std::to_string(code));
  }
}

TEST(ChildProcess, ErrorsCanGoIntoTheOutput) {
  ChildOptions options;
  options.errorsIntoOutput = true;
  const ChildResult run = runChild(child(), {"exit", "5"}, options);
  EXPECT_EQ(run.exitCode, 5) << run;
  // The order matters too: what the child wrote first comes first in the joined stream.
  EXPECT_EQ(run.out, "outerrors");
  EXPECT_EQ(run.errors, "");
}

TEST(ChildProcess, PassesArgumentsUnchanged) {
  // Blanks, quotes and backslashes survive the Windows command line too.
  const std::vector<std::string> arguments = {
      "plain", "", "two words", "say \"hi\"", "C:\\dir\\", "back\\\\slash\\\"quote", "\t", "--"};
  // The first word picks what the child does; the words after it are what it prints back.
  std::vector<std::string> words{"arguments"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const ChildResult run = runChild(child(), words);
  ASSERT_EQ(run.exitCode, 0) << run;
  std::string expected;
  // The brackets make empty and blank arguments visible: "" has to come back as [] on a line of
  // its own.
  for (const std::string& argument : arguments) expected += "[" + argument + "]\n";
  EXPECT_EQ(run.out, expected);
}

TEST(ChildProcess, FeedsStandardInput) {
  const TemporaryFolder folder;
  // Larger than a pipe holds, so that feeding and reading must go on together.
  std::string big;
  // 7 and 256 share no factor, so each run of 256 bytes holds every byte value once. Zero bytes,
  // line feeds and carriage returns are all among them, and a translation in text mode would show.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 7 % 256);
  struct Case {
    const char* name;
    ChildInput input;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", ChildInput::empty(), ""},
      {"bytes", ChildInput::bytes(std::string("a\0b\r\n", 5)), std::string("a\0b\r\n", 5)},
      {"no bytes", ChildInput::bytes(""), ""},
      {"many bytes", ChildInput::bytes(big), big},
      {"file", ChildInput::file(folder.write("input", big)), big},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ChildOptions options;
    options.input = row.input;
    const ChildResult run = runChild(child(), {"echo"}, options);
    EXPECT_EQ(run.exitCode, 0) << run;
    EXPECT_EQ(run.out.size(), row.expected.size());
    // Compared as a plain truth value, so a failure doesn't print 300000 bytes; the size check
    // above gives the first hint.
    EXPECT_TRUE(run.out == row.expected);
  }
  // A child that never reads its input ends the feeding, not the test program (a write to a
  // pipe without a reader).
  ChildOptions options;
  options.input = ChildInput::bytes(big);
  const ChildResult run = runChild(child(), {"exit", "0"}, options);
  EXPECT_EQ(run.exitCode, 0) << run;
}

TEST(ChildProcess, SendsStandardOutputToAFile) {
  const TemporaryFolder folder;
  const std::string file = folder.write("out", "old content that goes");
  ChildOptions options;
  options.output = ChildOutput::file(file);
  const ChildResult run = runChild(child(), {"write", "5000"}, options);
  EXPECT_EQ(run.exitCode, 0) << run;
  EXPECT_EQ(run.out, "");
  // The 21 old bytes must be gone: had the output been appended, the file would hold 5021 bytes.
  EXPECT_EQ(readFile(file), digits(5000));
}

TEST(ChildProcess, AFullDeviceFailsTheWrites) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no device that is always full";
#else
  ChildOptions options;
  options.output = ChildOutput::full();
  const ChildResult run = runChild(child(), {"write", "10"}, options);
  // The child exits with 3 when a write fails, here and in the tests below, and names the reason
  // on standard error.
  EXPECT_EQ(run.exitCode, 3) << run;
  EXPECT_EQ(run.errors, "cannot write: No space left on device\n");
#endif
}

TEST(ChildProcess, AClosedStandardOutputFailsTheWrites) {
  ChildOptions options;
  options.output = ChildOutput::closed();
  const ChildResult run = runChild(child(), {"write", "10"}, options);
  EXPECT_EQ(run.exitCode, 3) << run;
  EXPECT_THAT(run.errors, StartsWith("cannot write: "));
#if !defined(_WIN32)
  EXPECT_EQ(run.errors, "cannot write: Bad file descriptor\n");
#endif
}

// The limit has to be exact: the child offers far more in the large cases, yet the output must
// hold just the first N bytes. 100000 is more than one read of kChunk moves, so the limit is also
// tried across several reads.
TEST(ChildProcess, APipeClosedAfterNBytesBreaksLaterWrites) {
  struct Case {
    std::size_t bytes;
    const char* written;
  };
  // Also a write small enough for the pipe to hold, when the reader takes nothing.
  for (const Case& row :
       {Case{0, "10"}, Case{0, "10000000"}, Case{1, "10000000"}, Case{100000, "10000000"}}) {
    const std::size_t bytes = row.bytes;
    SCOPED_TRACE(std::to_string(bytes) + " of " + row.written);
    ChildOptions options;
    options.output = ChildOutput::pipeClosedAfter(bytes);
    const ChildResult run = runChild(child(), {"write", row.written}, options);
    EXPECT_FALSE(run.timedOut) << run;
    EXPECT_EQ(run.out, digits(bytes));
#if defined(_WIN32)
    EXPECT_EQ(run.exitCode, 3) << run;
    EXPECT_THAT(run.errors, StartsWith("cannot write: "));
#else
    // The signal's default action ends the child inside the write, before it can report anything,
    // so standard error stays empty. Windows has no such signal; there the write fails and the
    // child reports it itself.
    EXPECT_EQ(run.signal, SIGPIPE) << run;
    EXPECT_EQ(run.errors, "");
#endif
  }
}

TEST(ChildProcess, SendsASignalAfterNBytesOfOutput) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no signals to send";
#else
  {
    SCOPED_TRACE("default action");
    ChildOptions options;
    options.signal = SIGTERM;
    options.signalAfterBytes = 100000;
    const ChildResult run = runChild(child(), {"write", "100000000"}, options);
    EXPECT_EQ(run.signal, SIGTERM) << run;
    // A child ended by a signal has no exit code of its own, and -1 stands for that.
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_EQ(run.ending(), "ended by signal " + std::to_string(SIGTERM));
    // Only bounds can be checked, since the child goes on writing until the signal reaches it. The
    // upper bound shows that it was stopped before it had finished.
    EXPECT_GE(run.out.size(), 100000u);
    EXPECT_LT(run.out.size(), 100000000u);
  }
  {
    SCOPED_TRACE("caught");
    ChildOptions options;
    options.signal = SIGTERM;
    options.signalAfterBytes = 1;
    const ChildResult run = runChild(child(), {"until-term", "100000000"}, options);
    // The child catches the signal and leaves with its own code 4, so this counts as an exit and
    // not as an ending by signal.
    EXPECT_EQ(run.exitCode, 4) << run;
    EXPECT_LT(run.out.size(), 100000000u);
  }
  {
    SCOPED_TRACE("while blocked reading an input kept open");
    ChildOptions options;
    // The `true` keeps the input open after the three bytes. The child echoes them and then blocks
    // in its next read, and those same three bytes set off the signal.
    options.input = ChildInput::bytes("abc", true);
    options.signal = SIGTERM;
    options.signalAfterBytes = 3;
    const ChildResult run = runChild(child(), {"echo"}, options);
    EXPECT_EQ(run.signal, SIGTERM) << run;
    EXPECT_EQ(run.out, "abc");
  }
#endif
}

TEST(ChildProcess, KillsAChildStillRunningAtTheDeadline) {
  ChildOptions options;
  options.deadline = std::chrono::milliseconds(300);
  const ChildResult run = runChild(child(), {"hang"}, options);
  EXPECT_TRUE(run.timedOut);
  EXPECT_EQ(run.ending(), "killed at the deadline");
#if !defined(_WIN32)
  EXPECT_EQ(run.signal, SIGKILL);
#endif
  // An input kept open does not hold the runner past the deadline either.
  options.input = ChildInput::bytes("", true);
  // The options still carry the 300 ms deadline. With no bytes and no end of input, echo would
  // otherwise wait for ever.
  EXPECT_TRUE(runChild(child(), {"echo"}, options).timedOut);
}

TEST(ChildProcess, WhatCannotStartIsAnError) {
  const TemporaryFolder folder;
  const std::string missing = folder.file("no-such-program");
  try {
    runChild(missing, {});
    // FAIL records the failure and returns from the test; it throws nothing, so the handler below
    // sees only the runner's own error.
    FAIL() << "started a program that does not exist";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot start " + missing));
  }
  ChildOptions options;
  options.input = ChildInput::file(folder.file("no-such-input"));
  EXPECT_THROW(runChild(child(), {"echo"}, options), std::runtime_error);
  // Options that cannot be met are refused before anything starts.
  options = ChildOptions{};
  options.output = ChildOutput::file(folder.file("out"));
  options.signal = SIGTERM;
  EXPECT_THROW(runChild(child(), {"echo"}, options), std::invalid_argument);
  options = ChildOptions{};
  options.output = ChildOutput::closed();
  // Errors sent into a closed output would have nowhere to go.
  options.errorsIntoOutput = true;
  EXPECT_THROW(runChild(child(), {"echo"}, options), std::invalid_argument);
}

TEST(ChildProcess, FailureMessagesShowTheEndingAndTheOutputs) {
  // The result is filled in by hand, so the text is checked without starting a child.
  ChildResult result;
  result.exitCode = 2;
  result.out = std::string(5000, 'o');
  result.errors = "bad\n";
  std::ostringstream shown;
  shown << result;
  EXPECT_THAT(shown.str(), StartsWith("the child exited with code 2"));
  // The heading gives the full size even though the text below it is cut; the four bytes of
  // standard error are shown whole.
  EXPECT_THAT(shown.str(), HasSubstr("standard output (5000 bytes)"));
  EXPECT_THAT(shown.str(), HasSubstr("[... cut]"));
  EXPECT_THAT(shown.str(), HasSubstr("standard error (4 bytes):\nbad\n"));
}

TEST(ChildProcess, LinesOfTheOutput) {
  // Only a carriage return directly before a line feed goes. The one between c and d stays, and so
  // does the one at the very end.
  EXPECT_EQ(withLinuxLineEnds("a\r\nb\r\n\r\nc\rd\r"), "a\nb\n\nc\rd\r");
  using Lines = std::vector<std::string>;
  EXPECT_EQ(linesOf(""), Lines{});
  // A line feed ends a line and does not start another: "\n" is one empty line, "" is none, and
  // "a\nb\n" gives two lines, as does "a\nb" without the last line feed.
  EXPECT_EQ(linesOf("\n"), Lines{""});
  EXPECT_EQ(linesOf("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(linesOf("a\nb\n"), (Lines{"a", "b"}));
}

}  // namespace
}  // namespace kiv::testing
