// bootrom-classify: classifies the boot-ROM messages of console logs line by line and writes
// one JSON object per record, a count per message type, or the number of records. See
// helpText() in options.cpp.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include "bootrom.h"
#include "json_writer.h"
#include "line_reader.h"
#include "message_text.h"
#include "options.h"
#include "raw_io.h"

namespace {

using kiv::classify::LineReader;
using kiv::classify::Options;
using kiv::dvcprx::tuif::Bootrom;
using kiv::dvcprx::tuif::MessageType;
using kiv::tools::messageText;

constexpr const char kProgram[] = "bootrom-classify";

constexpr int kExitFound = 0;
constexpr int kExitNoneFound = 1;
constexpr int kExitTrouble = 2;

// --- Signals ---------------------------------------------------------------------------------

// The SIGINT or SIGTERM that asks the program to stop, or 0. Set by the handler, read between
// lines; on Windows the handler runs on a thread of its own, hence atomics.
std::atomic<int> stopSignal{0};
// True while the program reads its input, with every record made so far written: then a
// signal can end it at once. A read may wait for input without end, and a signal that comes
// between a look at stopSignal and the read would not end that wait.
std::atomic<bool> readingWithNothingToWrite{false};
static_assert(ATOMIC_INT_LOCK_FREE == 2 && ATOMIC_BOOL_LOCK_FREE == 2,
              "the signal handler needs lock-free atomics");

extern "C" void onStopSignal(int signal) {
  stopSignal.store(signal);
  // The handler is off already: the signal's default action ends the program once the
  // handler returns.
  if (readingWithNothingToWrite.load()) std::raise(signal);
}

// A second signal of the same kind ends the program at once (the handler is taken off when
// it runs). A read or write that a signal interrupts fails with EINTR instead of going on.
void handleStopSignals() {
#if defined(_WIN32)
  // Only SIGINT comes from outside (Ctrl+C); the handler is reset as it is called.
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
#else
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;  // and no SA_RESTART
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

bool stopRequested() { return stopSignal.load() != 0; }

// Ends the program by the signal that asked it to stop, with the signal's default action.
[[noreturn]] void endBySignal() {
  const int signal = stopSignal.load();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);  // the signal is blocked or ignored: the shell's code for it
}

// --- Output ----------------------------------------------------------------------------------

void report(const std::string& message) {
  const std::string line = std::string(kProgram) + ": " + message + "\n";
  std::fputs(line.c_str(), stderr);
}

// Standard output: what is written goes out through one buffer, in whole records.
class Output {
 public:
  std::string& buffer() { return buffer_; }

  // Writes the buffer out once it is this large.
  static constexpr std::size_t kFlushSize = 64 * 1024;

  // Writes what the buffer holds; false when the output failed, now or before. A reader that
  // went away ends the writing quietly; every other failure is reported once.
  bool flush() {
    if (!failed_ && !buffer_.empty()) {
      const int error = kiv::classify::writeAll(kiv::classify::kStandardOutput, buffer_.data(),
                                                buffer_.size());
      if (error != 0) {
        failed_ = true;
        if (error != EPIPE) report(std::string("cannot write the output: ") + std::strerror(error));
      }
    }
    buffer_.clear();
    return !failed_;
  }

  bool failed() const { return failed_; }

 private:
  std::string buffer_;
  bool failed_ = false;
};

// --- Classifying -----------------------------------------------------------------------------

const char* typeName(MessageType type) {
  const auto name = kiv::dvcprx::tuif::messageTypeNames.find(type);
  return name == kiv::dvcprx::tuif::messageTypeNames.end() ? "UNKNOWN" : name->second.c_str();
}

class Classifier {
 public:
  Classifier(const Options& options, Output& output) : options_(options), output_(output) {}

  // Classifies every line of the input `fd`, named `name` in records and messages. False
  // when the run must stop: on a signal, when the output failed or when memory ran out.
  bool classify(const std::string& name, int fd) {
    // What is made is written before each read, which may wait for more input. A signal that
    // came before the handler could see the read is looked for after the mark.
    LineReader reader(fd, options_.keepCarriageReturn, [this](bool reading) {
      if (reading) output_.flush();
      readingWithNothingToWrite.store(reading);
      if (reading && stopRequested()) endBySignal();
    });
    long long number = 0;
    for (;;) {
      if (stopRequested() || output_.failed()) break;
      std::string_view line;
      LineReader::Result result;
      try {
        result = reader.next(line);
      } catch (const std::bad_alloc&) {
        const std::size_t size = reader.unfinishedLineSize();
        reader.releaseLongLine();
        trouble_ = true;
        report(messageText(name) + ":" + std::to_string(number + 1) +
               ": out of memory for a line of " + std::to_string(size) + " bytes or more");
        return stop(number);
      }
      if (result == LineReader::Result::Interrupted) continue;
      if (result == LineReader::Result::Failed) {
        trouble_ = true;
        report("cannot read '" + messageText(name) + "': " + std::strerror(reader.error()));
        lines_ += number;
        return true;
      }
      if (result == LineReader::Result::End) break;
      ++number;
      if (!classifyLine(name, number, line)) return stop(number);
      if (output_.buffer().size() >= Output::kFlushSize) output_.flush();
    }
    if (stopRequested() || output_.failed()) return stop(number);
    lines_ += number;
    ++files_;
    return true;
  }

  // Writes the summary or the count after the last input, and the rest of the records.
  void finish() {
    if (options_.output == Options::Output::Summary) {
      appendSummary();
    } else if (options_.output == Options::Output::Count) {
      output_.buffer() += std::to_string(records_) + "\n";
    }
    output_.flush();
  }

  bool trouble() const { return trouble_; }
  long long records() const { return records_; }

 private:
  bool stop(long long lines) {
    lines_ += lines;
    return false;
  }

  bool kept(MessageType type) const {
    return options_.types.empty() || options_.types.count(type) != 0;
  }

  // Classifies one line and keeps its records; false when memory ran out. Whatever happens,
  // the output buffer holds whole records only.
  bool classifyLine(const std::string& name, long long number, std::string_view line) {
    std::string& out = output_.buffer();
    const std::size_t before = out.size();
    try {
      for (const Bootrom::Message& record : kiv::dvcprx::tuif::classifyLine(line)) {
        if (!kept(record.type)) continue;
        ++records_;
        if (options_.output == Options::Output::Records) {
          appendRecord(name, number, line, record);
        } else {
          ++counts_[record.type];
        }
      }
      return true;
    } catch (const std::bad_alloc&) {
      out.resize(before);
      trouble_ = true;
      report(messageText(name) + ":" + std::to_string(number) +
             ": out of memory classifying a line of " + std::to_string(line.size()) + " bytes");
      return false;
    } catch (const std::exception& error) {
      // A line the regular expressions cannot handle (too complex to match): the others can.
      out.resize(before);
      trouble_ = true;
      report(messageText(name) + ":" + std::to_string(number) + ": cannot classify the line: " +
             messageText(error.what()));
      return true;
    }
  }

  void appendRecord(const std::string& name, long long number, std::string_view line,
                    const Bootrom::Message& record) {
    kiv::tools::JsonWriter json(output_.buffer());
    json.beginObject()
        .key("file").string(name)
        .key("line").integer(number)
        .key("type").integer(static_cast<int>(record.type))
        .key("typeName").string(typeName(record.type))
        .key("submatches").beginArray();
    for (const std::string& text : record.submatches) json.string(text);
    json.endArray()
        .key("completed").boolean(record.completed)
        .key("failed").boolean(record.failed);
    if (options_.text) json.key("text").string(line);
    json.endObject();
    output_.buffer() += '\n';
  }

  void appendSummary() {
    kiv::tools::JsonWriter json(output_.buffer());
    json.beginObject()
        .key("files").integer(files_)
        .key("lines").integer(lines_)
        .key("records").integer(records_)
        .key("types").beginArray();
    for (const auto& entry : kiv::dvcprx::tuif::messagePatterns) {
      if (!kept(entry.first)) continue;
      const auto count = counts_.find(entry.first);
      json.beginObject()
          .key("type").integer(static_cast<int>(entry.first))
          .key("typeName").string(typeName(entry.first))
          .key("count").integer(count == counts_.end() ? 0 : count->second)
          .endObject();
    }
    json.endArray().endObject();
    output_.buffer() += '\n';
  }

  const Options& options_;
  Output& output_;
  bool trouble_ = false;
  long long files_ = 0;
  long long lines_ = 0;
  long long records_ = 0;
  std::map<MessageType, long long> counts_;
};

// Writes a text of the program's own (help, version); the exit status.
int writeText(const std::string& text) {
  Output output;
  output.buffer() = text;
  return output.flush() ? kExitFound : kExitTrouble;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::classify::useBinaryStandardStreams();
  Options options;
  try {
    options = kiv::classify::parseArguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const kiv::classify::UsageError& error) {
    report(std::string(error.what()) + "\nTry '" + kProgram + " --help'.");
    return kExitTrouble;
  }
  if (options.help) return writeText(kiv::classify::helpText());
  if (options.version) return writeText(kiv::classify::versionText());

  handleStopSignals();
  Output output;
  Classifier classifier(options, output);
  bool trouble = false;
  for (const std::string& name : options.files) {
    if (name == "-") {
      if (!classifier.classify(name, kiv::classify::kStandardInput)) break;
      continue;
    }
    errno = 0;
    const int fd = kiv::classify::openForReading(name);
    if (fd < 0) {
      report("cannot open '" + messageText(name) + "': " + std::strerror(errno));
      trouble = true;
      continue;
    }
    const bool goOn = classifier.classify(name, fd);
    kiv::classify::closeInput(fd);
    if (!goOn) break;
  }
  if (stopRequested()) {
    // The records made so far, whole; no summary or count of a run cut short.
    output.flush();
    endBySignal();
  }
  if (!output.failed()) classifier.finish();
  if (trouble || classifier.trouble() || output.failed()) return kExitTrouble;
  return classifier.records() > 0 ? kExitFound : kExitNoneFound;
}
