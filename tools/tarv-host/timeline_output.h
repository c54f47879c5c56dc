// Where the host's timeline pages come from and go: the run it is doing (--timeline FILE) or a
// run saved with --json (--timeline-from RUN FILE). FILE "-" is standard output; RUN "-" is
// standard input. Main thread only.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "output.h"
#include "output_file.h"
#include "sinks.h"

namespace kiv::host {

// Where a page goes: standard output ("-"), or a file that holds the whole page or, when the
// run ends otherwise, what it held before (output_file.h).
class PageFile {
 public:
  // Null when the file cannot be started, with the errno value in `error`.
  static std::unique_ptr<PageFile> open(const std::string& path, int& error);
  // Writes the page whole: 0, or the errno value of the failure. Once only.
  int write(const std::string& page);

 private:
  explicit PageFile(std::unique_ptr<kiv::tools::ReplacingFile> file) : file_(std::move(file)) {}
  std::unique_ptr<kiv::tools::ReplacingFile> file_;  // null for standard output
};

// Draws the run saved in `runPath` into `pagePath`. Reports a failure on standard error and
// returns the exit code: 0 done, 1 the page could not be written or the run lacks records its
// page needs (whatTheRunLacks), 2 the run could not be read or is not a whole run of this
// program ("FILE:LINE: what is wrong"), the page's file cannot be started, or it is the run's
// file itself (then nothing is read or written).
int drawSavedRun(const std::string& runPath, const std::string& pagePath);

// Keeps a copy of the run's records while it goes and draws them at its end.
class TimelineRecorder {
 public:
  // Starts the page's file at once (its temporary beside it), so that a path that cannot be
  // written stops the run before it starts; an earlier page there stays until the new one is
  // whole. Empty, with the message in `failure` ("cannot write the timeline 'FILE':
  // reason"), when it cannot be started.
  static std::unique_ptr<TimelineRecorder> open(const std::string& pagePath, std::string& failure);
  ~TimelineRecorder();

  TimelineRecorder(const TimelineRecorder&) = delete;
  TimelineRecorder& operator=(const TimelineRecorder&) = delete;

  // From now on every record `output` prints is kept here too.
  void record(Output& output);
  // Stops keeping records, draws what was kept with the end record of `exitCode` (the run's,
  // which `output` prints next) and writes the page. False after reporting through `output`
  // why no page was written.
  bool finish(Output& output, int exitCode);

 private:
  TimelineRecorder(std::string pagePath, std::unique_ptr<PageFile> page);

  std::string pagePath_;
  std::unique_ptr<PageFile> page_;
  std::ostringstream lines_;
  JsonSink sink_;
};

}  // namespace kiv::host
