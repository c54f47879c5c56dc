/*
 * Splits the text of each task into lines, classifies them into JSON records or counts per message
 * type, and hands the result to the writer. Everything that changes while a chunk is classified
 * lives in the Task, so several workers can share one const classifier. A chunk with much output
 * is done in parts: classify() returns false at a line boundary and must be called again on the
 * same task once the writer has taken that part. Runner goes through these steps itself on one
 * thread, or gives them to the pipeline as callbacks. Its caller pairs each slot() with one
 * submit() and ends with finish().
 */
#include "pipeline.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#if !defined(_WIN32)
#include <sched.h>
#endif

#include "dus_control.h"
#include "json_writer.h"
#include "message_text.h"
#include "signals.h"

namespace kiv::classify {
namespace {

using kiv::dvcprx::tuif::Bootrom;
using kiv::dvcprx::tuif::MessageType;

constexpr int kMostDefaultThreads = 8;

}  // namespace

int defaultThreads() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
#if defined(__linux__)
  // The affinity mask may allow fewer cores than the machine has. When the call fails, the
  // hardware count stands.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
#endif
  // hardware_concurrency() may give 0 when the count is unknown, which becomes 1 here; 64 cores
  // become 8.
  return std::clamp(cores, 1, kMostDefaultThreads);
}

ChunkClassifier::ChunkClassifier(const Options& options)
    : options_(options), traceLevel_(kiv::dml::traceLevel()) {
  // With no types given the table stays all false, and kept() then lets every type through without
  // looking at it.
  for (const MessageType type : options.types) kept_[static_cast<std::size_t>(type)] = true;
  for (std::size_t byte = 0; byte < unmatched_.size(); ++byte) {
    unmatched_[byte] = !kiv::dvcprx::tuif::LineClassifier::mayBegin(static_cast<char>(byte));
  }
}

bool ChunkClassifier::classify(Task& task) const {
  // A resumed part never starts at 0, since at least one line comes before it, so 0 can mean a new
  // chunk.
  if (task.resumeAt == 0) {
    task.linesBefore = 0;
    task.rangeError = 0;
  } else {
    // The next part: the writer took the last one.
    task.linesBefore += task.lines;
    // Must run before the counts are reset below. After a part of 300 lines with 20 records and a
    // budget of 50, linesBefore grows by 300 and 30 records remain. No part gives more than its
    // budget, so this cannot wrap.
    if (task.budget != kNoLimit) task.budget -= static_cast<std::uint64_t>(task.records);
  }
  task.out.clear();
  task.lines = 0;
  task.records = 0;
  task.counts.fill(0);
  task.problems.clear();
  task.outOfMemory = false;
  if (task.rangeFile) {
    // Happens once per chunk: readRange takes rangeFile out of the task, so a resumed part finds
    // it null and keeps the bytes already read.
    readRange(task);
    if (task.rangeError != 0 || task.outOfMemory) return true;
  }
  const std::string_view text = task.chunk.text();
  std::size_t at = task.resumeAt;
  task.resumeAt = 0;
  // Only the first chunk of an input can start with a UTF-8 byte order mark; left in, it would
  // stand in front of the first line's text.
  if (at == 0 && task.chunk.first && text.substr(0, 3) == "\xEF\xBB\xBF") at = 3;
  try {
    const std::string& name = options_.files[task.file];
    if (options_.output == Options::Output::Records && task.out.capacity() < kChunkSize) {
      task.out.reserve(kChunkSize);
    }
    // The lines as forEachLine gives them.
    while (at < text.size()) {
      // A last line without a line feed ends with the text, and a line feed at the very end starts
      // no further empty line.
      const std::size_t feed = text.find('\n', at);
      const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
      std::string_view line = text.substr(at, end - at);
      if (!options_.keepCarriageReturn && !line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      // Once the budget is used up or memory has run out, the remaining lines are passed over
      // uncounted, so task.lines stays at the last line looked at.
      if (!task.outOfMemory && static_cast<std::uint64_t>(task.records) < task.budget) {
        if (!line.empty() && unmatched_[static_cast<unsigned char>(line.front())]) {
          ++task.lines;  // most lines of a console log: no pattern begins as they do
        } else {
          classifyLine(task, name, line);
        }
      }
      at = feed == std::string_view::npos ? text.size() : feed + 1;
      // Checked after a whole line, so a part may pass the limit of 917504 bytes by one line's
      // records. After running out of memory there is no next part, because starting one would
      // clear the flag and the problems.
      if (task.out.size() >= kOutputPartSize && at < text.size() && !task.outOfMemory) {
        task.resumeAt = at;
        return false;
      }
    }
  } catch (const std::bad_alloc&) {
    // No room even for the problem: the run stops without naming the line.
    task.outOfMemory = true;
  }
  return true;
}

void ChunkClassifier::readRange(Task& task) {
  // The local pointer keeps the descriptor open during the read; the file closes here if no other
  // task shares it.
  const std::shared_ptr<const OpenFile> file = std::move(task.rangeFile);
  task.rangeError = 0;
  Chunk& chunk = task.chunk;
  chunk.size = 0;
  try {
    // The buffer is kept from chunk to chunk (with room for the line that ends a range), but
    // not after a long line.
    if (chunk.capacity < task.rangeSize || chunk.capacity > 4 * kChunkSize) {
      const std::size_t capacity = std::max(task.rangeSize, kChunkSize + kChunkSize / 16);
      // The old buffer is freed before the new one is allocated, so both are never held together.
      // With the capacity at 0, a failed allocation leaves an empty chunk that the next read
      // allocates afresh.
      chunk.data.reset();
      chunk.capacity = 0;
      chunk.data.reset(new char[capacity]);
      chunk.capacity = capacity;
    }
  } catch (const std::bad_alloc&) {
    task.outOfMemory = true;
    return;
  }
  // Short when the file ended sooner.
  while (chunk.size < task.rangeSize) {
    const long got = readAt(file->fd, chunk.data.get() + chunk.size, task.rangeSize - chunk.size,
                            task.rangeOffset + chunk.size);
    if (got < 0) {
      // Zero in rangeError means success, so a failure must store something else. The bytes read
      // before it are dropped, and no line of a half-read range is classified.
      task.rangeError = errno != 0 ? errno : EIO;
      chunk.size = 0;
      return;
    }
    if (got == 0) break;
    chunk.size += static_cast<std::size_t>(got);
  }
}

bool ChunkClassifier::kept(MessageType type) const {
  return options_.types.empty() || kept_[static_cast<std::size_t>(type)];
}

std::list<Bootrom::Message> ChunkClassifier::recordsOf(const Task& task, const std::string& name,
                                                       long long number,
                                                       std::string_view line) const {
  if (!tracing()) return kiv::dvcprx::tuif::classifyLine(line);
  // Classified once without the detail records to see whether the line has any (most lines
  // have none), then once more with them, after the line that says whose they are. Tracing
  // changes nothing in what the classifier finds.
  kiv::dml::setTraceLevel(0);
  std::list<Bootrom::Message> records;
  try {
    records = kiv::dvcprx::tuif::classifyLine(line);
  } catch (...) {
    // The caller catches the exception and goes on with the next line, which needs the level back.
    kiv::dml::setTraceLevel(traceLevel_);
    throw;
  }
  kiv::dml::setTraceLevel(traceLevel_);
  if (records.empty()) return records;
  report("detail records of " + kiv::tools::messageText(name) + ":" +
         std::to_string(task.firstLine + task.linesBefore + number - 1));
  return kiv::dvcprx::tuif::classifyLine(line);
}

void ChunkClassifier::classifyLine(Task& task, const std::string& name,
                                   std::string_view line) const {
  const long long number = ++task.lines;
  const long long lineNumber = task.firstLine + task.linesBefore + number - 1;
  const std::size_t before = task.out.size();
  try {
    // Added to task.records only once the whole line is done, so a line that throws uses up none
    // of the budget.
    long long records = 0;
    const bool writeRecords = options_.output == Options::Output::Records && !options_.quiet;
    // Whether the record of `type` is one more of the line's; -q, -l, -m: no record past the
    // last one the input may give.
    const auto counted = [&](MessageType type) {
      // Types that are filtered out use no budget. With a budget of 5 and 4 records already made,
      // a line with three kept records gives one: 4 + 0 is below 5, 4 + 1 is not.
      if (!kept(type)) return false;
      if (static_cast<std::uint64_t>(task.records + records) >= task.budget) return false;
      ++records;
      return true;
    };
    if (tracing()) {
      for (const Bootrom::Message& record : recordsOf(task, name, number, line)) {
        if (!counted(record.type)) continue;
        if (writeRecords) {
          appendRecord(task.out, name, lineNumber, line, record.type, record.submatches,
                       record.completed, record.failed);
        } else {
          ++task.counts[static_cast<std::size_t>(record.type)];
        }
      }
    } else if (writeRecords) {
      // The records straight from the matcher, texts unchanged.
      auto append = [&](const kiv::dvcprx::tuif::RecordView& record) {
        if (!counted(record.type)) return;
        appendRecord(task.out, name, lineNumber, line, record.type,
                     std::pair(record.submatches, record.submatches + record.submatchCount),
                     record.completed, record.failed);
      };
      // The callback is a plain function pointer, so the capturing lambda travels as the context
      // pointer; it must live until this call returns.
      task.lineClassifier.forEachRecord(
          line,
          [](const kiv::dvcprx::tuif::RecordView& record, void* context) {
            (*static_cast<decltype(append)*>(context))(record);
          },
          &append);
    } else {
      // Counts only: the types, without records or texts.
      const kiv::dvcprx::tuif::MessageTypeSet types = task.lineClassifier.types(line);
      // Bit n stands for type n, lowest first. For binary 101000 the loop counts types 3 and 5 and
      // ends at 6, where no bits are left.
      for (unsigned type = 0; types >> type != 0; ++type) {
        if ((types >> type & 1u) == 0) continue;
        if (counted(static_cast<MessageType>(type))) ++task.counts[type];
      }
    }
    task.records += records;
  } catch (const std::bad_alloc&) {
    // Cuts off the line's records, whole or partial, and needs no memory to do so. If storing the
    // problem throws as well, the handler in classify() takes over.
    task.out.resize(before);
    task.outOfMemory = true;
    task.problems.push_back({Problem::Kind::OutOfMemory, number, line.size(), {}});
  } catch (const std::exception& error) {
    // A line the regular expressions cannot handle (too complex to match): the others can.
    task.out.resize(before);
    // The line stays counted in task.lines, so the lines after it keep their numbers.
    task.problems.push_back({Problem::Kind::CannotClassify, number, line.size(),
                             kiv::tools::messageText(error.what())});
  }
}

namespace {

// The texts of a record: a list of strings, or a range of views.
template <typename Texts>
auto textsBegin(const Texts& texts) {
  return texts.begin();
}
template <typename Texts>
auto textsEnd(const Texts& texts) {
  return texts.end();
}
// A pair has no begin(), so the matcher's range of views needs its own overloads, which are
// preferred to the templates.
inline const std::string_view* textsBegin(
    const std::pair<const std::string_view*, const std::string_view*>& texts) {
  return texts.first;
}
inline const std::string_view* textsEnd(
    const std::pair<const std::string_view*, const std::string_view*>& texts) {
  return texts.second;
}

}  // namespace

// Appends straight to the task's output; when it throws midway, classifyLine removes the
// unfinished record.
template <typename Texts>
void ChunkClassifier::appendRecord(std::string& out, const std::string& name, long long number,
                                   std::string_view line, MessageType type, const Texts& submatches,
                                   bool completed, bool failed) const {
  kiv::tools::JsonWriter json(out);
  json.beginObject()
      .key("file")
      .string(name)
      .key("line")
      .integer(number)
      .key("type")
      .integer(static_cast<int>(type))
      .key("typeName")
      .string(typeName(type))
      .key("submatches")
      .beginArray();
  for (auto text = textsBegin(submatches); text != textsEnd(submatches); ++text) {
    json.string(*text);
  }
  json.endArray().key("completed").boolean(completed).key("failed").boolean(failed);
  if (options_.text) json.key("text").string(line);
  json.endObject();
  out += '\n';
}

Runner::Runner(int threads, const ChunkClassifier& classifier, Writer& writer, Output& output)
    : classifier_(classifier), writer_(writer), output_(output) {
  // A null pipeline_ is how the other methods recognise the one-thread mode.
  if (threads <= 1) return;
  try {
    const StopSignalsHeldOff heldOff;
    // Four threads get eight slots. The callbacks hold `this`, so the Runner must stay where it is
    // while the threads run.
    pipeline_ = std::make_unique<OrderedPipeline<Task>>(
        threads, static_cast<std::size_t>(2 * threads),
        [this](Task& task) { return classifier_.classify(task); },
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

Task* Runner::slot() {
  if (stopRequested()) return nullptr;
  // The same task is handed out each time, so it must be submitted before the next one is filled.
  if (!pipeline_) return stopped_ ? nullptr : &task_;
  current_ = pipeline_->slot(stopRequested);
  return current_;
}

void Runner::submit() {
  if (!pipeline_) {
    if (task_.kind == Task::Kind::Lines) {
      // A chunk done in three parts is taken twice in this loop and a last time below it. Tasks of
      // other kinds carry no lines and go straight to the writer.
      while (!classifier_.classify(task_)) {
        if (!writer_.take(task_)) {
          stopped_ = true;
          return;
        }
      }
    }
    if (!writer_.take(task_)) stopped_ = true;
    return;
  }
  // Needs the slot that a successful slot() call left in current_.
  pipeline_->submit(current_->kind == Task::Kind::Lines);
  current_ = nullptr;
}

void Runner::finish() {
  // On one thread nothing is pending, since submit() has already taken its task.
  if (pipeline_) pipeline_->finish();
}

void Runner::endOnSignal() {
  if (!stopRequested()) return;
  // Has to come first: endBySignal() does not return and runs no destructors, so records still in
  // the buffer would be lost.
  output_.flush();
  endBySignal();
}

}  // namespace kiv::classify
