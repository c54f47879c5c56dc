/*
 * Draws timeline pages from a run saved as JSON records or from the run in progress, and puts them
 * in a file or on standard output. Both ways meet in the same chain: record text goes through
 * readRunRecords, readTimeline and timelinePage, and the finished page through PageFile.
 * drawSavedRun opens the page's file only after the page is complete, while TimelineRecorder opens
 * it first, collects records during the run and draws them in finish.
 */
#include "timeline_output.h"

#include <cerrno>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "closed_pipe.h"
#include "run_records.h"
#include "scenario.h"
#include "timeline.h"

namespace kiv::host {
namespace {

constexpr int kExitWriteFailed = 1;
constexpr int kExitBadRun = 2;
constexpr int kExitBadArgument = 2;
constexpr int kExitLacking = 1;

// An error of 0 gives an empty text, so the message simply ends without a reason.
std::string reason(int error) {
  return error != 0 ? ": " + std::generic_category().message(error) : std::string();
}

std::string shownPath(const std::string& path) {
  return path == "-" ? std::string("standard output") : quotedFileName(path);
}

}  // namespace

std::unique_ptr<PageFile> PageFile::open(const std::string& path, int& error) {
  // A PageFile without a file stands for standard output. The constructor is private, so
  // std::make_unique cannot be used here.
  if (path == "-") return std::unique_ptr<PageFile>(new PageFile(nullptr));
  std::unique_ptr<kiv::tools::ReplacingFile> file = kiv::tools::ReplacingFile::create(path, error);
  if (!file) return nullptr;
  return std::unique_ptr<PageFile>(new PageFile(std::move(file)));
}

int PageFile::write(const std::string& page) {
  if (file_) return file_->commit(page);
  // Cleared so that an errno left by an earlier call is not reported for this write.
  errno = 0;
  // The flush is part of the test because buffered output may fail only when it is flushed.
  if (std::fwrite(page.data(), 1, page.size(), stdout) != page.size() || std::fflush(stdout) != 0) {
    return kiv::tools::writeFailureErrno(errno);
  }
  return 0;
}

namespace {

// The whole content of `path` ("-": standard input), or the reason it could not be read.
bool readWhole(const std::string& path, std::string& content, std::string& failure) {
  errno = 0;
  std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    failure = reason(errno);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) != 0)
    content.append(buffer.data(), got);
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart. The
  // reason is taken before fclose, which may change errno.
  const bool failed = std::ferror(file) != 0;
  failure = failed ? reason(errno) : std::string();
  if (file != stdin) std::fclose(file);
  return !failed;
}

}  // namespace

int drawSavedRun(const std::string& runPath, const std::string& pagePath) {
  const std::string runName = runPath == "-" ? std::string(kStandardInputSource) : runPath;
  const std::string source = shownFileName(runName);
  // Checked before anything is read or opened, because writing the page would replace the run it
  // is drawn from.
  if (pagePath != "-" && (runPath == "-" ? kiv::tools::standardInputIsFile(pagePath)
                                         : kiv::tools::sameFile(runPath, pagePath))) {
    std::cerr << "tarv-host: the timeline " << quotedFileName(pagePath)
              << " is the same file as the run " << quotedFileName(runName)
              << "; nothing was written\n";
    return kExitBadArgument;
  }
  std::string content;
  std::string failure;
  if (!readWhole(runPath, content, failure)) {
    std::cerr << "tarv-host: cannot read the run " << quotedFileName(runName) << failure << '\n';
    return kExitBadRun;
  }
  std::string page;
  try {
    const std::vector<RunRecord> records = readRunRecords(content);
    const Timeline timeline = readTimeline(records);
    // Asked after readTimeline, so a malformed run ends with kExitBadRun and only a readable one
    // can end with kExitLacking.
    if (const auto lack = whatTheRunLacks(records)) {
      std::cerr << "tarv-host: " << source << " lacks records its page needs: " << *lack
                << "; no page was written\n";
      return kExitLacking;
    }
    page = timelinePage(timeline);
  } catch (const RunError& error) {
    std::cerr << formatRunError(source, error) << '\n'
              << "tarv-host: " << source
              << " is not a whole run written by tarv-host --json; no page was written\n";
    return kExitBadRun;
  }
  int error = 0;
  const std::unique_ptr<PageFile> file = PageFile::open(pagePath, error);
  if (!file) {
    std::cerr << "tarv-host: cannot write the timeline " << shownPath(pagePath) << reason(error)
              << '\n';
    return kExitBadArgument;
  }
  error = file->write(page);
  if (error != 0) {
    // A reader of standard output that closed its pipe early gets no message, but the exit code
    // still reports the failure.
    if (error != EPIPE || pagePath != "-") {
      std::cerr << "tarv-host: cannot write the timeline " << shownPath(pagePath) << reason(error)
                << '\n';
    }
    return kExitWriteFailed;
  }
  return 0;
}

std::unique_ptr<TimelineRecorder> TimelineRecorder::open(const std::string& pagePath,
                                                         std::string& failure) {
  int error = 0;
  std::unique_ptr<PageFile> page = PageFile::open(pagePath, error);
  if (!page) {
    failure = "cannot write the timeline " + shownPath(pagePath) + reason(error);
    return nullptr;
  }
  return std::unique_ptr<TimelineRecorder>(new TimelineRecorder(pagePath, std::move(page)));
}

// sink_ is built on lines_, so lines_ must stay declared before it.
TimelineRecorder::TimelineRecorder(std::string pagePath, std::unique_ptr<PageFile> page)
    : pagePath_(std::move(pagePath)), page_(std::move(page)), sink_(lines_) {}

TimelineRecorder::~TimelineRecorder() = default;

// The output is given the address of a member, so the recorder must stay alive until finish takes
// it back.
void TimelineRecorder::record(Output& output) { output.copyTo(&sink_); }

bool TimelineRecorder::finish(Output& output, int exitCode) {
  // Detached first, because the end record is added by hand on the next line and the output prints
  // its own later. A second one would make TimelineReader refuse the run.
  output.copyTo(nullptr);
  sink_.print(output.endRecord(exitCode));
  // Moved into a local so that the file is let go on every return, also when drawing fails. This
  // makes finish a single call.
  const std::unique_ptr<PageFile> page = std::move(page_);
  std::string text;
  try {
    text = timelinePage(readTimeline(readRunRecords(lines_.str())));
  } catch (const RunError& error) {
    output.error("cannot draw the timeline: " + formatRunError("the run's records", error));
    return false;
  }
  const int error = page->write(text);
  if (error != 0) {
    output.error("cannot write the timeline " + shownPath(pagePath_) + reason(error));
    return false;
  }
  return true;
}

}  // namespace kiv::host
