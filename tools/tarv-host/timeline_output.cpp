/*
 * Turns a run's records into a timeline page along one path: record text is parsed, arranged into
 * a timeline, rendered to a string and written out. A saved run supplies that text from a file or
 * standard input, while a recorder gathers it in memory during the run. Because the page is
 * complete before writing starts, records that cannot be drawn never leave half a page. A recorder
 * must be opened, attached with record and finished once, in that order.
 */
#include "timeline_output.h"

#include <cerrno>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "run_records.h"
#include "scenario.h"
#include "timeline.h"

namespace kiv::host {
namespace {

constexpr int kExitWriteFailed = 1;
constexpr int kExitBadRun = 2;
constexpr int kExitBadArgument = 2;

// Callers append the result directly to a message, so it brings its own colon; error 0 yields an
// empty string and the message simply ends.
std::string reason(int error) {
  return error != 0 ? ": " + std::generic_category().message(error) : std::string();
}

// A file's name in a message, as the host shows file names.
std::string quotedPath(const std::string& path) { return "'" + shownFileName(path) + "'"; }

std::string shownPath(const std::string& path) {
  return path == "-" ? std::string("standard output") : quotedPath(path);
}

// Opens the page's destination; nullptr with errno set when it cannot.
std::FILE* openPage(const std::string& path) {
  if (path == "-") return stdout;
  // Cleared so that a failure which sets no errno is not reported with an older call's reason.
  errno = 0;
  return std::fopen(path.c_str(), "wb");
}

// Writes `page` whole and flushes it, closing `file` unless it is standard output; the reason
// of a failure, or nothing.
std::optional<std::string> writePage(std::FILE* file, const std::string& page) {
  errno = 0;
  std::optional<std::string> failure;
  // Buffered data can fail as late as the flush, for example on a full disk; for standard output,
  // which is not closed here, this is the last check.
  if (std::fwrite(page.data(), 1, page.size(), file) != page.size() || std::fflush(file) != 0) {
    failure = reason(errno);
  }
  if (file != stdout) {
    errno = 0;
    // The file is closed even after a failed write, but the first failure's reason is kept.
    if (std::fclose(file) != 0 && !failure) failure = reason(errno);
  }
  return failure;
}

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
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) != 0) content.append(buffer.data(), got);
  // fread returns 0 both at the end and on an error, so only ferror tells a complete read from a
  // broken one.
  const bool failed = std::ferror(file) != 0;
  failure = failed ? reason(errno) : std::string();
  if (file != stdin) std::fclose(file);
  return !failed;
}

}  // namespace

int drawSavedRun(const std::string& runPath, const std::string& pagePath) {
  const std::string source = runPath == "-" ? std::string(kStandardInputSource) : shownFileName(runPath);
  std::string content;
  std::string failure;
  if (!readWhole(runPath, content, failure)) {
    std::cerr << "tarv-host: cannot read the run '" << source << "'" << failure << '\n';
    return kExitBadRun;
  }
  std::string page;
  try {
    page = timelinePage(readTimeline(readRunRecords(content)));
  } catch (const RunError& error) {
    std::cerr << formatRunError(source, error) << '\n'
              << "tarv-host: " << source
              << " is not a whole run written by tarv-host --json; no page was written\n";
    return kExitBadRun;
  }
  std::FILE* file = openPage(pagePath);
  if (file == nullptr) {
    std::cerr << "tarv-host: cannot write the timeline " << shownPath(pagePath) << reason(errno) << '\n';
    return kExitBadArgument;
  }
  if (const auto writeFailure = writePage(file, page)) {
    std::cerr << "tarv-host: cannot write the timeline " << shownPath(pagePath) << *writeFailure << '\n';
    return kExitWriteFailed;
  }
  return 0;
}

std::unique_ptr<TimelineRecorder> TimelineRecorder::open(const std::string& pagePath,
                                                         std::string& failure) {
  std::FILE* page = openPage(pagePath);
  if (page == nullptr) {
    failure = "cannot write the timeline " + shownPath(pagePath) + reason(errno);
    return nullptr;
  }
  return std::unique_ptr<TimelineRecorder>(new TimelineRecorder(pagePath, page));
}

// sink_ is built from lines_, so lines_ must stay declared before it.
TimelineRecorder::TimelineRecorder(std::string pagePath, std::FILE* page)
    : pagePath_(std::move(pagePath)), page_(page), sink_(lines_) {}

TimelineRecorder::~TimelineRecorder() {
  // Closes the file only when finish never ran, since finish takes page_ over and leaves null.
  if (page_ != nullptr && page_ != stdout) std::fclose(page_);
}

void TimelineRecorder::record(Output& output) { output.copyTo(&sink_); }

bool TimelineRecorder::finish(Output& output, int exitCode) {
  // Detached first, so that the end record added below is not copied in again when output prints
  // it.
  output.copyTo(nullptr);
  sink_.print(output.endRecord(exitCode));
  std::FILE* page = std::exchange(page_, nullptr);
  std::string text;
  try {
    text = timelinePage(readTimeline(readRunRecords(lines_.str())));
  } catch (const RunError& error) {
    if (page != stdout) std::fclose(page);
    output.error("cannot draw the timeline: " + formatRunError("the run's records", error));
    return false;
  }
  if (const auto failure = writePage(page, text)) {
    output.error("cannot write the timeline " + shownPath(pagePath_) + *failure);
    return false;
  }
  return true;
}

}  // namespace kiv::host
