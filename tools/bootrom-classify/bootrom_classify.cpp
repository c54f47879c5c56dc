// bootrom-classify: classifies the boot-ROM messages of console logs line by line and writes
// one JSON object per record, a count per message type, or the number of records. See
// helpText() in options.cpp.
//
// The inputs are read in chunks of whole lines (chunk_reader.h). With one thread, each chunk
// is classified and written on the main thread as soon as it is read. With more, the main
// thread only reads: worker threads classify the chunks, each into a task of its own (its
// records as output text, its counts, its messages), and one writing thread takes the tasks
// in the order of the inputs and writes them (ordered_pipeline.h), so the output is the same
// for any number of threads. At most two tasks per worker are in flight, which bounds the
// memory by the chunk size times the threads.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#endif

#include "bootrom.h"
#include "chunk_reader.h"
#include "dml_dus.h"
#include "json_writer.h"
#include "message_text.h"
#include "options.h"
#include "ordered_pipeline.h"
#include "raw_io.h"

namespace {

using kiv::classify::Chunk;
using kiv::classify::ChunkReader;
using kiv::classify::Options;
using kiv::dvcprx::tuif::Bootrom;
using kiv::dvcprx::tuif::MessageType;
using kiv::tools::messageText;

constexpr const char kProgram[] = "bootrom-classify";

constexpr int kExitFound = 0;
constexpr int kExitNoneFound = 1;
constexpr int kExitTrouble = 2;

// Bytes of input a chunk holds (a longer line makes its chunk longer).
constexpr std::size_t kChunkSize = std::size_t{1024} * 1024;
// The largest default number of threads; more seldom pays, the reading being serial.
constexpr int kMostDefaultThreads = 8;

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
// Any thread.
[[noreturn]] void endBySignal() {
  const int signal = stopSignal.load();
  std::signal(signal, SIG_DFL);
#if !defined(_WIN32)
  // The threads but the main one hold the stop signals off; this one takes it now.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
#endif
  std::raise(signal);
  std::_Exit(128 + signal);  // the signal is blocked or ignored: the shell's code for it
}

// While it lives, threads started on this thread hold SIGINT and SIGTERM off, so that the
// signals reach the main thread, whose read of the input they must interrupt.
class StopSignalsHeldOff {
 public:
  StopSignalsHeldOff() {
#if !defined(_WIN32)
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &before_);
#endif
  }
  ~StopSignalsHeldOff() {
#if !defined(_WIN32)
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
#endif
  }
  StopSignalsHeldOff(const StopSignalsHeldOff&) = delete;
  StopSignalsHeldOff& operator=(const StopSignalsHeldOff&) = delete;

 private:
#if !defined(_WIN32)
  sigset_t before_;
#endif
};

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
  static constexpr std::size_t kFlushSize = std::size_t{64} * 1024;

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

// Counts by message type value (every value below MessageType_Other).
using TypeCounts = std::array<long long, kiv::dvcprx::tuif::MessageType_Other>;

// A line of a chunk that could not be classified.
struct Problem {
  enum class Kind { OutOfMemory, CannotClassify };
  Kind kind;
  long long line;        // in the chunk, from 1
  std::size_t size;      // of the line
  std::string what;      // CannotClassify: why
};

// One piece of the work, in the order of the inputs: a chunk of lines to classify, or what
// happened to an input.
struct Task {
  enum class Kind {
    Lines,        // `chunk` of input `file`
    FileEnd,      // input `file` was read to its end
    ReadFailed,   // reading input `file` failed with `error`
    OpenFailed,   // input `file` could not be opened, for `error`
    OutOfMemory,  // the next line of input `file` did not fit in memory (`lineSize` bytes read)
  };
  Kind kind = Kind::Lines;
  std::size_t file = 0;
  Chunk chunk;
  long long firstLine = 1;  // the number of the chunk's first line, when records are written
  int error = 0;
  std::size_t lineSize = 0;

  // What classifying the chunk made.
  std::string out;  // its records, when they are written
  long long lines = 0;
  long long records = 0;
  TypeCounts counts{};
  std::vector<Problem> problems;
  bool outOfMemory = false;  // the classifying stopped at the last problem
};

// Classifies the lines of a task's chunk; never throws. Any thread.
class ChunkClassifier {
 public:
  explicit ChunkClassifier(const Options& options) : options_(options) {
    for (const MessageType type : options.types) kept_[static_cast<std::size_t>(type)] = true;
  }

  void classify(Task& task) const {
    task.out.clear();
    task.lines = 0;
    task.records = 0;
    task.counts.fill(0);
    task.problems.clear();
    task.outOfMemory = false;
    try {
      const std::string& name = options_.files[task.file];
      kiv::classify::forEachLine(task.chunk, options_.keepCarriageReturn,
                                 [&](std::string_view line) {
                                   if (!task.outOfMemory) classifyLine(task, name, line);
                                 });
    } catch (const std::bad_alloc&) {
      // No room even for the problem: the run stops without naming the line.
      task.outOfMemory = true;
    }
  }

 private:
  bool kept(MessageType type) const {
    return options_.types.empty() || kept_[static_cast<std::size_t>(type)];
  }

  void classifyLine(Task& task, const std::string& name, std::string_view line) const {
    const long long number = ++task.lines;
    const std::size_t before = task.out.size();
    try {
      long long records = 0;
      for (const Bootrom::Message& record : kiv::dvcprx::tuif::classifyLine(line)) {
        if (!kept(record.type)) continue;
        ++records;
        if (options_.output == Options::Output::Records) {
          appendRecord(task.out, name, task.firstLine + number - 1, line, record);
        } else {
          ++task.counts[static_cast<std::size_t>(record.type)];
        }
      }
      task.records += records;
    } catch (const std::bad_alloc&) {
      task.out.resize(before);
      task.outOfMemory = true;
      task.problems.push_back({Problem::Kind::OutOfMemory, number, line.size(), {}});
    } catch (const std::exception& error) {
      // A line the regular expressions cannot handle (too complex to match): the others can.
      task.out.resize(before);
      task.problems.push_back(
          {Problem::Kind::CannotClassify, number, line.size(), messageText(error.what())});
    }
  }

  void appendRecord(std::string& out, const std::string& name, long long number,
                    std::string_view line, const Bootrom::Message& record) const {
    kiv::tools::JsonWriter json(out);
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
    out += '\n';
  }

  const Options& options_;
  std::array<bool, kiv::dvcprx::tuif::MessageType_Other + 1> kept_{};
};

// Takes the tasks in order: writes their records, adds up their counts, reports what went
// wrong, and writes the summary or the count at the end. One thread at a time.
class Writer {
 public:
  Writer(const Options& options, Output& output) : options_(options), output_(output) {}

  // False when the run must stop: the output failed or memory ran out.
  bool take(Task& task) {
    const std::string name = messageText(options_.files[task.file]);
    switch (task.kind) {
      case Task::Kind::Lines:
        return takeLines(task, name);
      case Task::Kind::FileEnd:
        lines_ += fileLines_;
        fileLines_ = 0;
        ++files_;
        break;
      case Task::Kind::ReadFailed:
        trouble_ = true;
        report("cannot read '" + name + "': " + std::strerror(task.error));
        lines_ += fileLines_;
        fileLines_ = 0;
        break;
      case Task::Kind::OpenFailed:
        trouble_ = true;
        report("cannot open '" + name + "': " + std::strerror(task.error));
        break;
      case Task::Kind::OutOfMemory:
        trouble_ = true;
        report(name + ":" + std::to_string(fileLines_ + 1) + ": out of memory for a line of " +
               std::to_string(task.lineSize) + " bytes or more");
        return stop();
    }
    return !output_.failed();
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
  bool takeLines(Task& task, const std::string& name) {
    if (!task.out.empty()) {
      std::string& buffer = output_.buffer();
      if (buffer.empty()) {
        buffer.swap(task.out);
      } else {
        buffer += task.out;
      }
      if (buffer.size() >= Output::kFlushSize) output_.flush();
    }
    // A task's memory goes back to the chunk's size after a long line.
    if (task.out.capacity() > 4 * kChunkSize) std::string().swap(task.out);
    records_ += task.records;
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
      if (task.problems.empty() || task.problems.back().kind != Problem::Kind::OutOfMemory) {
        trouble_ = true;
        report(name + ":" + std::to_string(fileLines_ + 1) + ": out of memory");
      }
      return stop();
    }
    return !output_.failed();
  }

  bool stop() {
    lines_ += fileLines_;
    fileLines_ = 0;
    return false;
  }

  bool kept(MessageType type) const {
    return options_.types.empty() || options_.types.count(type) != 0;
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
      json.beginObject()
          .key("type").integer(static_cast<int>(entry.first))
          .key("typeName").string(typeName(entry.first))
          .key("count").integer(counts_[static_cast<std::size_t>(entry.first)])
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
  long long fileLines_ = 0;  // of the input being taken
  long long records_ = 0;
  TypeCounts counts_{};
};

// Runs the tasks: on the calling thread (one thread), or through worker threads and a
// writing thread (ordered_pipeline.h).
class Runner {
 public:
  Runner(int threads, const ChunkClassifier& classifier, Writer& writer, Output& output)
      : classifier_(classifier), writer_(writer), output_(output) {
    if (threads <= 1) return;
    try {
      const StopSignalsHeldOff heldOff;
      pipeline_ = std::make_unique<kiv::classify::OrderedPipeline<Task>>(
          threads, static_cast<std::size_t>(2 * threads),
          [this](Task& task) { classifier_.classify(task); },
          [this](Task& task) {
            endOnSignal();
            return writer_.take(task);
          },
          [this] {
            endOnSignal();
            output_.flush();
          });
    } catch (const std::system_error&) {
      pipeline_.reset();  // no threads to be had: the calling thread does it all
    } catch (const std::bad_alloc&) {
      pipeline_.reset();
    }
  }

  bool threaded() const { return pipeline_ != nullptr; }

  // The task to fill next; null when the run stopped or a stop signal came.
  Task* slot() {
    if (stopRequested()) return nullptr;
    if (!pipeline_) return stopped_ ? nullptr : &task_;
    current_ = pipeline_->slot(stopRequested);
    return current_;
  }

  // Classifies (a chunk) and takes the task slot() gave.
  void submit() {
    if (!pipeline_) {
      if (task_.kind == Task::Kind::Lines) classifier_.classify(task_);
      if (!writer_.take(task_)) stopped_ = true;
      return;
    }
    pipeline_->submit(current_->kind == Task::Kind::Lines);
    current_ = nullptr;
  }

  // Waits until every task submitted is taken (or the run stopped); the threads are gone then.
  void finish() {
    if (pipeline_) pipeline_->finish();
  }

 private:
  // On the writing thread: a stop signal ends the program here, with every record taken so
  // far written.
  void endOnSignal() {
    if (!stopRequested()) return;
    output_.flush();
    endBySignal();
  }

  const ChunkClassifier& classifier_;
  Writer& writer_;
  Output& output_;
  std::unique_ptr<kiv::classify::OrderedPipeline<Task>> pipeline_;
  Task task_;  // the one task, on one thread
  bool stopped_ = false;
  Task* current_ = nullptr;  // the slot to submit, with threads
};

// The processor cores the program may run on, at most kMostDefaultThreads.
int defaultThreads() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
#endif
  return std::clamp(cores, 1, kMostDefaultThreads);
}

// Reads every input in chunks and runs them through `runner`, in order.
void readInputs(const Options& options, Runner& runner, Output& output) {
  // With one thread, what is made is written before each read, which may wait for more
  // input; a signal that came before the handler could see the read is looked for after the
  // mark. With more, the writing thread looks for the signal.
  std::function<void(bool)> aroundRead;
  if (!runner.threaded()) {
    aroundRead = [&output](bool reading) {
      if (reading) output.flush();
      readingWithNothingToWrite.store(reading);
      if (reading && stopRequested()) endBySignal();
    };
  }
  const bool numbered = options.output == Options::Output::Records;
  for (std::size_t file = 0; file < options.files.size(); ++file) {
    const std::string& name = options.files[file];
    Task* task = runner.slot();
    if (task == nullptr) return;
    task->file = file;
    int fd = kiv::classify::kStandardInput;
    if (name != "-") {
      errno = 0;
      fd = kiv::classify::openForReading(name);
      if (fd < 0) {
        task->kind = Task::Kind::OpenFailed;
        task->error = errno;
        runner.submit();
        continue;
      }
    }
    ChunkReader reader(fd, kChunkSize, aroundRead);
    long long nextLine = 1;
    bool more = true;
    while (more) {
      task = runner.slot();
      if (task == nullptr) break;
      task->file = file;
      switch (reader.next(task->chunk)) {
        case ChunkReader::Result::Interrupted:
          continue;  // the next slot() looks for the signal
        case ChunkReader::Result::Chunk:
          task->kind = Task::Kind::Lines;
          if (numbered) {
            task->firstLine = nextLine;
            nextLine += kiv::classify::linesIn(task->chunk);
          }
          break;
        case ChunkReader::Result::End:
          task->kind = Task::Kind::FileEnd;
          more = false;
          break;
        case ChunkReader::Result::Failed:
          task->kind = Task::Kind::ReadFailed;
          task->error = reader.error();
          more = false;
          break;
        case ChunkReader::Result::OutOfMemory:
          task->kind = Task::Kind::OutOfMemory;
          task->lineSize = reader.unfinishedLineSize();
          runner.submit();
          if (fd != kiv::classify::kStandardInput) kiv::classify::closeInput(fd);
          return;  // running out of memory stops the run
      }
      runner.submit();
    }
    if (fd != kiv::classify::kStandardInput) kiv::classify::closeInput(fd);
    if (task == nullptr) return;
  }
}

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
  // The classifier's detail records come in the order of the lines only from one thread.
  int threads = options.threads > 0 ? options.threads : defaultThreads();
  if (trace_enabled(2) != 0) threads = 1;
  Output output;
  const ChunkClassifier classifier(options);
  Writer writer(options, output);
  {
    Runner runner(threads, classifier, writer, output);
    readInputs(options, runner, output);
    runner.finish();
  }
  if (stopRequested()) {
    // The records made so far, whole; no summary or count of a run cut short.
    output.flush();
    endBySignal();
  }
  if (!output.failed()) writer.finish();
  if (writer.trouble() || output.failed()) return kExitTrouble;
  return writer.records() > 0 ? kExitFound : kExitNoneFound;
}
