// How bootrom-classify's tasks are classified and handed to the writer: on the main thread
// (one thread), or by worker threads whose tasks one writing thread takes in the order of the
// inputs (ordered_pipeline.h), so that the output is the same for any number of threads. At
// most two tasks per worker are in flight, each with about a chunk's size of input and output
// together (task.h), which bounds the memory by the chunk size times the threads.
#pragma once

#include <array>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "options.h"
#include "ordered_pipeline.h"
#include "output.h"
#include "task.h"

namespace kiv::classify {

// The processor cores the program may run on, at most 8: more seldom pays, the reading being
// serial.
int defaultThreads();

// Classifies the lines of a task's chunk; never throws. Any thread.
class ChunkClassifier {
 public:
  explicit ChunkClassifier(const Options& options);

  // Classifies the chunk, or its next part: false when the task's output reached
  // kOutputPartSize before the chunk's end, and classify must be called again on the task once
  // the writer has taken what it made.
  bool classify(Task& task) const;

  // Whether the classifier's detail records are on (DUS_TRACE_LEVEL=2): the lines must then
  // be numbered, and classified on one thread so that the records come in their order.
  bool tracing() const { return traceLevel_ >= 2; }

 private:
  bool kept(kiv::dvcprx::tuif::MessageType type) const;
  // Reads the task's range of its file into its chunk.
  static void readRange(Task& task);
  void classifyLine(Task& task, const std::string& name, std::string_view line) const;
  // The records of `line`; with the detail records on, a line of the tool's own naming
  // FILE:LINE comes before the line's detail records.
  std::list<kiv::dvcprx::tuif::Bootrom::Message> recordsOf(const Task& task,
                                                           const std::string& name,
                                                           long long number,
                                                           std::string_view line) const;
  // One record as JSON: type, texts and flags from a Message or a RecordView.
  template <typename Texts>
  void appendRecord(std::string& out, const std::string& name, long long number,
                    std::string_view line, kiv::dvcprx::tuif::MessageType type,
                    const Texts& submatches, bool completed, bool failed) const;

  const Options& options_;
  std::array<bool, kiv::dvcprx::tuif::MessageType_Other + 1> kept_{};
  int traceLevel_ = 0;
  // By first byte: lines that begin so give no record (and have no detail records), so they
  // are only counted.
  std::array<bool, 256> unmatched_{};
};

// Runs the tasks: on the calling thread (one thread), or through worker threads and a
// writing thread.
class Runner {
 public:
  Runner(int threads, const ChunkClassifier& classifier, Writer& writer, Output& output);

  bool threaded() const { return pipeline_ != nullptr; }

  // The task to fill next; null when the run stopped or a stop signal came.
  Task* slot();

  // Classifies (a chunk) and takes the task slot() gave.
  void submit();

  // Waits until every task submitted is taken (or the run stopped); the threads are gone then.
  void finish();

 private:
  // On the writing thread: a stop signal ends the program here, with every record taken so
  // far written.
  void endOnSignal();

  const ChunkClassifier& classifier_;
  Writer& writer_;
  Output& output_;
  std::unique_ptr<OrderedPipeline<Task>> pipeline_;
  Task task_;  // the one task, on one thread
  bool stopped_ = false;
  Task* current_ = nullptr;  // the slot to submit, with threads
};

}  // namespace kiv::classify
