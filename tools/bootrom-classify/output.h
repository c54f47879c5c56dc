// What bootrom-classify writes: its messages on standard error, and on standard output the
// records, the summary, the counts or the names of the inputs, taken from the tasks in the
// order of the inputs.
#pragma once

#include <cstdint>
#include <string>

#include "options.h"
#include "task.h"

namespace kiv::classify {

inline constexpr const char kProgram[] = "bootrom-classify";

// Writes "bootrom-classify: MESSAGE" and a line feed to standard error.
void report(const std::string& message);

// Standard output: what is written goes out through one buffer, in whole records.
class Output {
 public:
  std::string& buffer() { return buffer_; }

  // Writes the buffer out once it is this large.
  static constexpr std::size_t kFlushSize = std::size_t{64} * 1024;

  // Writes what the buffer holds; false when the output failed, now or before. A reader that
  // went away ends the writing quietly; every other failure is reported once.
  bool flush();

  bool failed() const { return failed_; }

 private:
  std::string buffer_;
  bool failed_ = false;
};

// Takes the tasks in order: writes their records, adds up their counts, reports what went
// wrong, and writes the summary or the count at the end. One thread at a time.
class Writer {
 public:
  Writer(const Options& options, Output& output) : options_(options), output_(output) {}

  // False when the run must stop: the output failed, memory ran out, or (-q) a record was
  // found.
  bool take(Task& task);

  // The records the input being taken may still give: what -q, -l and -m leave (kNoLimit
  // without them); 0 when reading it must stop.
  std::uint64_t budget() const;

  // Writes the summary or the count after the last input, and the rest of the records.
  void finish();

  bool trouble() const { return trouble_; }
  long long records() const { return records_; }

 private:
  bool takeLines(Task& task, const std::string& name);
  bool stop();
  void endFile();
  bool kept(kiv::dvcprx::tuif::MessageType type) const;
  void appendSummary();

  const Options& options_;
  Output& output_;
  bool trouble_ = false;
  long long files_ = 0;
  long long lines_ = 0;
  long long fileLines_ = 0;    // of the input being taken
  long long fileRecords_ = 0;  // likewise
  long long records_ = 0;
  TypeCounts counts_{};
  // An input whose range could not be read: the rest of its tasks are left out.
  std::size_t failedFile_ = static_cast<std::size_t>(-1);
};

}  // namespace kiv::classify
