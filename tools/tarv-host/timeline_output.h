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
#include "sinks.h"

namespace kiv::host {

// Draws the run saved in `runPath` into `pagePath`. Reports a failure on standard error and
// returns the exit code: 0 done, 1 the page could not be written, 2 the run could not be read
// or is not a whole run of this program ("FILE:LINE: what is wrong"), or the page's file
// cannot be opened.
int drawSavedRun(const std::string& runPath, const std::string& pagePath);

// Keeps a copy of the run's records while it goes and draws them at its end.
class TimelineRecorder {
 public:
  // Opens the page's file (created or emptied) at once, so that a path that cannot be
  // written stops the run before it starts; empty, with the message in `failure` ("cannot
  // write the timeline 'FILE': reason"), when it cannot be opened.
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
  TimelineRecorder(std::string pagePath, std::FILE* page);

  std::string pagePath_;
  std::FILE* page_;  // standard output for "-"
  std::ostringstream lines_;
  JsonSink sink_;
};

}  // namespace kiv::host
