/*
 * Collects the results of the tasks into one buffer, writes it to standard output and reports
 * problems on standard error. Writer::take handles one task at a time and relies on their order,
 * because line numbers and counts per input are running sums. An input's lines join the totals
 * when it ends, fails or is cut short; its records join at once. finish() comes after the last
 * task and adds the summary or the single count.
 */
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "json_writer.h"
#include "message_text.h"
#include "raw_io.h"

namespace kiv::classify {
namespace {

using kiv::dvcprx::tuif::MessageType;
using kiv::tools::messageText;

// A FILE as --count and -l write it: the name as given, escaped as inside a JSON string, so
// that a name stays one line of valid UTF-8.
std::string shownName(const std::string& file) { return kiv::tools::escapedText(file); }

}  // namespace

void report(const std::string& message) {
  const std::string line = std::string(kProgram) + ": " + message + "\n";
  std::fputs(line.c_str(), stderr);
}

// A failure is final: later calls write nothing, drop the buffer and return false, which makes
// take() stop the run.
bool Output::flush() {
  if (!failed_ && !buffer_.empty()) {
    const int error = writeAll(kStandardOutput, buffer_.data(), buffer_.size());
    if (error != 0) {
      failed_ = true;
      // EPIPE means that the reader has gone away; that is no message, but still a failure.
      if (error != EPIPE) report(std::string("cannot write the output: ") + std::strerror(error));
    }
  }
  buffer_.clear();
  return !failed_;
}

bool Writer::take(Task& task) {
  const std::string name = messageText(options_.files[task.file]);
  // Skips what is left of an input whose range could not be read, its FileEnd included, so it gets
  // no count line and is not in `files_`.
  if (task.file == failedFile_) return !output_.failed();
  switch (task.kind) {
    case Task::Kind::Lines:
      return takeLines(task, name);
    case Task::Kind::FileEnd:
      if (options_.output == Options::Output::Count && options_.countPerFile() && !options_.quiet) {
        if (options_.countNamesFile())
          output_.buffer() += shownName(options_.files[task.file]) + ":";
        output_.buffer() += std::to_string(fileRecords_) + "\n";
      }
      // Must come before endFile(), which clears the sum.
      lines_ += fileLines_;
      ++files_;
      endFile();
      break;
    case Task::Kind::ReadFailed:
      trouble_ = true;
      report("cannot read '" + name + "': " + std::strerror(task.error));
      lines_ += fileLines_;
      endFile();
      break;
    case Task::Kind::OpenFailed:
      trouble_ = true;
      report("cannot open '" + name + "': " + std::strerror(task.error));
      endFile();
      break;
    case Task::Kind::OutOfMemory:
      trouble_ = true;
      report(name + ":" + std::to_string(fileLines_ + 1) + ": out of memory for a line of " +
             std::to_string(task.lineSize) + " bytes or more");
      return stop();
  }
  return !output_.failed();
}

// The tightest limit wins: -m 5 with 3 records made leaves 2, and -l with none made leaves 1. A
// limit already reached gives 0, so the unsigned subtraction cannot wrap.
std::uint64_t Writer::budget() const {
  std::uint64_t left = kNoLimit;
  const auto atMost = [&left](std::uint64_t most, long long made) {
    const auto done = static_cast<std::uint64_t>(made);
    left = std::min<std::uint64_t>(left, done >= most ? 0 : most - done);
  };
  if (options_.quiet) atMost(1, records_);
  if (options_.output == Options::Output::FileNames) atMost(1, fileRecords_);
  if (options_.maxCount) atMost(*options_.maxCount, fileRecords_);
  return left;
}

void Writer::finish() {
  if (!options_.quiet) {
    if (options_.output == Options::Output::Summary) {
      appendSummary();
    } else if (options_.output == Options::Output::Count && !options_.countPerFile()) {
      output_.buffer() += std::to_string(records_) + "\n";
    }
  }
  output_.flush();
}

bool Writer::takeLines(Task& task, const std::string& name) {
  if (task.rangeError != 0) {
    // As when the reading in order fails: the input ends there.
    trouble_ = true;
    report("cannot read '" + name + "': " + std::strerror(task.rangeError));
    lines_ += fileLines_;
    endFile();
    failedFile_ = task.file;
    return !output_.failed();
  }
  if (!task.out.empty()) {
    std::string& buffer = output_.buffer();
    if (buffer.empty()) {
      // Swapping spares a copy and gives the task the buffer's old storage.
      buffer.swap(task.out);
    } else {
      buffer += task.out;
    }
    if (buffer.size() >= Output::kFlushSize) output_.flush();
  }
  // A task's memory goes back to the chunk's size after a long line.
  if (task.out.capacity() > 4 * kChunkSize) std::string().swap(task.out);
  // Tested before `fileRecords_` grows below, so the name is written once, at the first task with
  // records.
  if (options_.output == Options::Output::FileNames && !options_.quiet && fileRecords_ == 0 &&
      task.records > 0) {
    output_.buffer() += shownName(options_.files[task.file]) + "\n";
  }
  records_ += task.records;
  fileRecords_ += task.records;
  for (std::size_t type = 0; type < counts_.size(); ++type) counts_[type] += task.counts[type];
  for (const Problem& problem : task.problems) {
    trouble_ = true;
    const std::string where = name + ":" + std::to_string(fileLines_ + problem.line);
    if (problem.kind == Problem::Kind::OutOfMemory) {
      report(where + ": out of memory classifying a line of " + std::to_string(problem.size) +
             " bytes");
    } else {
      report(where + ": cannot classify the line: " + problem.what);
    }
  }
  fileLines_ += task.lines;
  if (task.outOfMemory) {
    // If the last problem was already reported as out of memory, a second message would repeat it.
    if (task.problems.empty() || task.problems.back().kind != Problem::Kind::OutOfMemory) {
      trouble_ = true;
      report(name + ":" + std::to_string(fileLines_ + 1) + ": out of memory");
    }
    return stop();
  }
  // -q: the first record settles the exit status.
  if (options_.quiet && records_ > 0) return stop();
  return !output_.failed();
}

// Counts the lines of the input cut short and clears them, so they are not added twice. The false
// is for the caller to return.
bool Writer::stop() {
  lines_ += fileLines_;
  fileLines_ = 0;
  return false;
}

void Writer::endFile() {
  fileLines_ = 0;
  fileRecords_ = 0;
}

bool Writer::kept(MessageType type) const {
  return options_.types.empty() || options_.types.count(type) != 0;
}

void Writer::appendSummary() {
  kiv::tools::JsonWriter json(output_.buffer());
  json.beginObject()
      .key("files")
      .integer(files_)
      .key("lines")
      .integer(lines_)
      .key("records")
      .integer(records_)
      .key("types")
      .beginArray();
  // Kept types without records are listed too, with count 0.
  for (const auto& entry : kiv::dvcprx::tuif::messagePatterns) {
    if (!kept(entry.first)) continue;
    json.beginObject()
        .key("type")
        .integer(static_cast<int>(entry.first))
        .key("typeName")
        .string(typeName(entry.first))
        .key("count")
        .integer(counts_[static_cast<std::size_t>(entry.first)])
        .endObject();
  }
  json.endArray().endObject();
  output_.buffer() += '\n';
}

}  // namespace kiv::classify
