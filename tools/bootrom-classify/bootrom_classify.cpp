// bootrom-classify: classifies the boot-ROM messages of console logs with Bootrom::parse and
// writes one JSON object per record, or a count per message type. See kHelp.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "bootrom.h"
#include "json_writer.h"

namespace {

using kiv::dvcprx::tuif::Bootrom;
using kiv::dvcprx::tuif::MessageType;

constexpr const char kProgram[] = "bootrom-classify";

constexpr const char kHelp[] =
    R"(Usage: bootrom-classify [--summary] [FILE...]

Classifies the boot-ROM messages in console logs: every line of each FILE (standard input when
no FILE is given, or for a FILE named "-") is tried against every boot-ROM message pattern, and
each match is one record. The input is read in pieces and never held whole; only the line being
classified is kept, however long it is. Lines end at line feeds; a carriage return before a line
feed stays part of its line, and text after the last line feed is a last line. Lines are
numbered from 1 in each FILE.

Output: one JSON object per line of output.
  Without --summary, one object per record, in the order of the inputs and their lines:
    {"file":"console.log","line":12,"type":8,"typeName":"MessageType_FileProgress",
     "submatches":["MAIN","OK"],"completed":true,"failed":false}
  "file" is the FILE as given ("-" for standard input), "submatches" the texts of the
  pattern's groups, "completed" and "failed" the status flags of the record.
  With --summary, one object after all inputs:
    {"files":2,"lines":5120,"records":311,"types":[{"type":0,
     "typeName":"MessageType_BootromError","count":3},...]}
  "files" counts the inputs read to their end, "lines" their lines, and "types" holds every
  message type that has a pattern, in ascending order, with its number of records.

Texts in the output: any byte may appear in a log, and the output is always valid JSON in
UTF-8. Valid UTF-8 is written unchanged; the quote, the backslash and control characters are
escaped (\" \\ \b \f \n \r \t, otherwise \u00XX); each byte that is not part of a valid UTF-8
sequence is written as \u00XX with the byte's value (so it reads back as the character with
that number).

Options:
  --summary   write the count of records per message type instead of the records
  --help      show this text and exit
  --          end of options: every argument after it is a FILE

Exit status: 0 when every input was read; 1 when an input could not be opened or read (an
error naming it goes to standard error, and the other inputs are still classified) or the
output could not be written; 2 for a bad argument (nothing is classified).
)";

struct Options {
  bool summary = false;
  std::vector<std::string> files;
};

// Reads an input in pieces and hands out its lines one by one, without their line feeds.
class LineReader {
 public:
  explicit LineReader(std::FILE* file) : file_(file), buffer_(kBufferSize) {}

  // The next line; false after the last one, or when reading fails (then error() is set).
  bool next(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
      if (begin_ < end_) {
        const char* const start = buffer_.data() + begin_;
        const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        if (feed != nullptr) {
          line.append(start, static_cast<std::size_t>(feed - start));
          begin_ += static_cast<std::size_t>(feed - start) + 1;
          return true;
        }
        line.append(start, end_ - begin_);
        any = true;
        begin_ = end_;
      }
      if (atEnd_) return any && error_ == 0;
      begin_ = 0;
      end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
      if (end_ == 0) {
        atEnd_ = true;
        if (std::ferror(file_) != 0) error_ = errno != 0 ? errno : EIO;
      }
    }
  }

  // The errno of a failed read, or 0.
  int error() const { return error_; }

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  std::FILE* file_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool atEnd_ = false;
  int error_ = 0;
};

class Classifier {
 public:
  explicit Classifier(bool summary) : summary_(summary) {}

  // Classifies every line of `file`; false when reading failed.
  bool classify(const std::string& name, std::FILE* file) {
    LineReader reader(file);
    std::string line;
    long long number = 0;
    errno = 0;
    while (reader.next(line)) {
      ++number;
      for (const Bootrom::Message& record : Bootrom::parse(line)) {
        if (summary_) {
          ++counts_[record.type];
          ++records_;
        } else {
          appendRecord(name, number, record);
        }
      }
      if (output_.size() >= kFlushSize && !flush()) break;  // the output is gone: stop
    }
    lines_ += number;
    if (reader.error() != 0) {
      std::fprintf(stderr, "%s: cannot read '%s': %s\n", kProgram, name.c_str(),
                   std::strerror(reader.error()));
      return false;
    }
    ++files_;
    return true;
  }

  // Writes the summary (with --summary) and what is left of the output; false when writing
  // failed now or before.
  bool finish() {
    if (summary_) appendSummary();
    return flush() && std::fflush(stdout) == 0 && writeFailed_ == false;
  }

  bool writeFailed() const { return writeFailed_; }

 private:
  static constexpr std::size_t kFlushSize = 64 * 1024;

  static const char* typeName(MessageType type) {
    const auto name = kiv::dvcprx::tuif::messageTypeNames.find(type);
    return name == kiv::dvcprx::tuif::messageTypeNames.end() ? "UNKNOWN" : name->second.c_str();
  }

  void appendRecord(const std::string& name, long long number, const Bootrom::Message& record) {
    json_.beginObject()
        .key("file").string(name)
        .key("line").integer(number)
        .key("type").integer(static_cast<int>(record.type))
        .key("typeName").string(typeName(record.type))
        .key("submatches").beginArray();
    for (const std::string& text : record.submatches) json_.string(text);
    json_.endArray()
        .key("completed").boolean(record.completed)
        .key("failed").boolean(record.failed)
        .endObject();
    output_ += '\n';
  }

  void appendSummary() {
    json_.beginObject()
        .key("files").integer(files_)
        .key("lines").integer(lines_)
        .key("records").integer(records_)
        .key("types").beginArray();
    for (const auto& entry : kiv::dvcprx::tuif::messagePatterns) {
      const auto count = counts_.find(entry.first);
      json_.beginObject()
          .key("type").integer(static_cast<int>(entry.first))
          .key("typeName").string(typeName(entry.first))
          .key("count").integer(count == counts_.end() ? 0 : count->second)
          .endObject();
    }
    json_.endArray().endObject();
    output_ += '\n';
  }

  bool flush() {
    if (writeFailed_) {
      output_.clear();
      return false;
    }
    if (!output_.empty() &&
        std::fwrite(output_.data(), 1, output_.size(), stdout) != output_.size()) {
      std::fprintf(stderr, "%s: cannot write the output: %s\n", kProgram, std::strerror(errno));
      writeFailed_ = true;
    }
    output_.clear();
    return !writeFailed_;
  }

  bool summary_;
  std::string output_;
  kiv::tools::JsonWriter json_{output_};  // writes into output_
  bool writeFailed_ = false;
  long long files_ = 0;
  long long lines_ = 0;
  long long records_ = 0;
  std::map<MessageType, long long> counts_;
};

// Exit status 2 with a message for a bad argument.
int badArgument(const std::string& argument, const char* why) {
  std::fprintf(stderr, "%s: %s '%s' (try '%s --help')\n", kProgram, why, argument.c_str(),
               kProgram);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Bytes in and out as they are: no line-end translation, no end-of-file character.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  Options options;
  bool optionsEnded = false;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    if (!optionsEnded && argument == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && argument == "--help") {
      std::fputs(kHelp, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (!optionsEnded && argument == "--summary") {
      options.summary = true;
    } else if (!optionsEnded && argument.size() > 1 && argument[0] == '-') {
      return badArgument(argument, "unknown option");
    } else if (argument.empty()) {
      return badArgument(argument, "empty file name");
    } else {
      options.files.push_back(argument);
    }
  }
  if (options.files.empty()) options.files.push_back("-");

  Classifier classifier(options.summary);
  bool allRead = true;
  for (const std::string& name : options.files) {
    if (classifier.writeFailed()) break;
    if (name == "-") {
      allRead = classifier.classify(name, stdin) && allRead;
      continue;
    }
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) {
      std::fprintf(stderr, "%s: cannot open '%s': %s\n", kProgram, name.c_str(),
                   std::strerror(errno));
      allRead = false;
      continue;
    }
    allRead = classifier.classify(name, file) && allRead;
    std::fclose(file);
  }
  const bool written = classifier.finish();
  return allRead && written ? 0 : 1;
}
