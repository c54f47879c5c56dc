// One piece of bootrom-classify's work, as the input hands it to the classifier and the
// classifier to the writer: a chunk of lines with what classifying it made, or what happened
// to an input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bootrom.h"
#include "chunk_reader.h"
#include "raw_io.h"

namespace kiv::classify {

// Bytes of input a chunk holds (a longer line makes its chunk longer).
inline constexpr std::size_t kChunkSize = std::size_t{1024} * 1024;

// Output waiting to be written counts like input: a task holds about kChunkSize of the two
// together. Where records are written (about 7 bytes of output for a byte of a log of boot-ROM
// messages, more with --text) the chunks are smaller, and a task whose records pass
// kOutputPartSize hands them to the writer before it goes on (a line's records stay whole).
inline constexpr std::size_t kRecordsChunkSize = kChunkSize / 8;
inline constexpr std::size_t kOutputPartSize = kChunkSize - kRecordsChunkSize;

// Counts by message type value (every value below MessageType_Other).
using TypeCounts = std::array<long long, kiv::dvcprx::tuif::MessageType_Other>;

// A line of a chunk that could not be classified.
struct Problem {
  enum class Kind { OutOfMemory, CannotClassify };
  Kind kind;
  long long line;    // in the chunk, from 1
  std::size_t size;  // of the line
  std::string what;  // CannotClassify: why
};

// The name of `type` in the output, "UNKNOWN" for a type without one.
inline const char* typeName(kiv::dvcprx::tuif::MessageType type) {
  const auto name = kiv::dvcprx::tuif::messageTypeNames.find(type);
  return name == kiv::dvcprx::tuif::messageTypeNames.end() ? "UNKNOWN" : name->second.c_str();
}

// An input file that workers read ranges of; closed when the last task that reads it is done.
struct OpenFile {
  int fd;
  explicit OpenFile(int file) : fd(file) {}
  ~OpenFile() { closeInput(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

struct Task {
  enum class Kind {
    Lines,        // `chunk` of input `file`
    FileEnd,      // input `file` was read to its end (or to the last record it may give)
    ReadFailed,   // reading input `file` failed with `error`
    OpenFailed,   // input `file` could not be opened, for `error`
    OutOfMemory,  // the next line of input `file` did not fit in memory (`lineSize` bytes read)
  };
  Kind kind = Kind::Lines;
  std::size_t file = 0;
  Chunk chunk;
  // When set, the chunk is not read yet: the worker reads these bytes of the file into it
  // (a regular file, read by the workers at once; pipes and standard input are read in order).
  std::shared_ptr<const OpenFile> rangeFile;
  unsigned long long rangeOffset = 0;
  std::size_t rangeSize = 0;
  int rangeError = 0;       // reading the range failed, for this errno
  long long firstLine = 1;  // the number of the chunk's first line, when it is needed
  int error = 0;
  std::size_t lineSize = 0;
  // The records the chunk may still give (-q, -l, -m); the classifying stops at the line
  // that gives the last of them.
  std::uint64_t budget = kNoLimit;

  // Where the next part of the chunk starts (0: the chunk is new), and the lines of the chunk
  // in the parts before it.
  std::size_t resumeAt = 0;
  long long linesBefore = 0;

  // What classifying the chunk (or its last part) made.
  std::string out;  // its records, when they are written
  long long lines = 0;
  long long records = 0;
  TypeCounts counts{};
  std::vector<Problem> problems;
  bool outOfMemory = false;  // the classifying stopped at the last problem

  // The matcher's memory, kept from one line to the next (one worker at a time has the task).
  kiv::dvcprx::tuif::LineClassifier lineClassifier;
};

}  // namespace kiv::classify
