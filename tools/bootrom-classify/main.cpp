// bootrom-classify: classifies the boot-ROM messages of console logs line by line and writes
// one JSON object per record, a count per message type, the number of records, or the names
// of the inputs that have records. See helpText() in options.cpp.
//
// The parts: options.cpp reads the command line, input.cpp reads the inputs in chunks of whole
// lines (chunk_reader.h), pipeline.cpp classifies them on one or more threads, output.cpp
// writes what was found in the order of the inputs, signals.cpp handles SIGINT and SIGTERM.
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "input.h"
#include "options.h"
#include "output.h"
#include "pipeline.h"
#include "raw_io.h"
#include "signals.h"

namespace {

using kiv::classify::Options;

constexpr int kExitFound = 0;
constexpr int kExitNoneFound = 1;
constexpr int kExitTrouble = 2;

// Writes a text of the program's own (help, version); the exit status.
int writeText(const std::string& text) {
  kiv::classify::Output output;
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
    const std::string text = kiv::tools::usageText(kiv::classify::kProgram, error.what()) + "\n";
    std::fputs(text.c_str(), stderr);
    return kExitTrouble;
  }
  if (options.help) return writeText(kiv::classify::helpText());
  if (options.version) return writeText(kiv::classify::versionText());

  kiv::classify::handleStopSignals();
  kiv::classify::Output output;
  const kiv::classify::ChunkClassifier classifier(options);
  kiv::classify::Writer writer(options, output);
  // The classifier's detail records come in the order of the lines only from one thread; and
  // only one thread stops reading right at the record that ends an input (-q, -l, -m).
  int threads = options.threads > 0 ? options.threads : kiv::classify::defaultThreads();
  if (classifier.tracing() || options.stopsAtRecords()) threads = 1;
  const bool numbered = options.output == Options::Output::Records || classifier.tracing();
  {
    kiv::classify::Runner runner(threads, classifier, writer, output);
    kiv::classify::readInputs(options, numbered, runner, writer, output);
    runner.finish();
  }
  if (kiv::classify::stopRequested()) {
    // The records made so far, whole; no summary or count of a run cut short.
    output.flush();
    kiv::classify::endBySignal();
  }
  if (!output.failed()) writer.finish();
  // -q: a record found settles it, as with grep, whatever went wrong before it.
  if (options.quiet && writer.records() > 0) return kExitFound;
  if (writer.trouble() || output.failed()) return kExitTrouble;
  return writer.records() > 0 ? kExitFound : kExitNoneFound;
}
