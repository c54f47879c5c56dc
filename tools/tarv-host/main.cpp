// tarv-host: runs the maintenance module the way the controller's host does. See --help.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "dus_control.h"
#include "module_host.h"
#include "module_version.h"
#include "options.h"
#include "output.h"
#include "output_file.h"
#include "runner.h"
#include "scenario.h"
#include "sinks.h"
#include "stop_signals.h"
#include "stress.h"
#include "timeline_output.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

kiv::host::Output::Format formatOf(bool json) {
  return json ? kiv::host::Output::Format::Json : kiv::host::Output::Format::Text;
}

// Whether standard output is open at all. Checked before anything else is opened, which would
// otherwise take its place.
bool standardOutputIsOpen() {
#if defined(_WIN32)
  return _get_osfhandle(_fileno(stdout)) >= 0;
#else
  return fcntl(STDOUT_FILENO, F_GETFL) != -1;
#endif
}

// Writes a text the program ends with (its help or version); the exit code.
int writeAndEnd(const std::string& text) {
  const int error = kiv::host::writeAndFlush(std::cout, text);
  if (error == 0) return 0;
  const std::string message = kiv::host::writeFailureMessage(error);
  if (!message.empty()) std::cerr << message << std::endl;
  return kExitFailed;
}

// --version: the program's version, then that of the module library a run would load, read
// from its file; exit code 1 when that file carries none (said once the output is written).
int writeVersions(const kiv::host::Options& options) {
  const std::string path =
      options.modulePath.empty() ? kiv::host::defaultModulePath() : options.modulePath;
  std::string moduleLine;
  std::string failure;
  try {
    moduleLine = kiv::host::moduleVersionText(path);
  } catch (const kiv::host::ModuleVersionError& error) {
    failure = error.what();
  }
  const int status = writeAndEnd(kiv::host::versionText() + moduleLine);
  if (status != 0 || failure.empty()) return status;
  std::cerr << "tarv-host: " << failure << std::endl;
  return kExitFailed;
}

// The scenario to play, or nothing after reporting why there is none.
std::optional<kiv::host::Scenario> loadScenario(const kiv::host::Options& options,
                                                kiv::host::Output& output) {
  kiv::host::ParsedScenario parsed;
  if (!options.scenarioPath) {
    parsed = kiv::host::parseScenarioText(kiv::host::defaultScenarioText(),
                                          kiv::host::kDefaultScenarioSource);
  } else if (*options.scenarioPath == "-") {
    parsed = kiv::host::readScenario(stdin, kiv::host::kStandardInputSource);
  } else {
    const std::string& path = *options.scenarioPath;
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
      const int reason = errno;
      output.scenarioProblem(path,
                             "cannot read scenario " + kiv::host::quotedFileName(path) + ": " +
                                 (reason != 0 ? std::strerror(reason) : "cannot open it"),
                             true);
      return std::nullopt;
    }
    parsed = kiv::host::readScenario(file, path);
    std::fclose(file);
  }
  const std::string& source = parsed.scenario.source;
  for (const kiv::host::ScenarioError& error : parsed.errors) output.scenarioError(source, error);
  if (!parsed.readFailure.empty()) {
    output.scenarioProblem(
        source,
        "cannot read scenario " + kiv::host::quotedFileName(source) + ": " + parsed.readFailure,
        true);
    return std::nullopt;
  }
  if (parsed.gaveUp) {
    output.scenarioProblem(source, kiv::host::formatGivingUp(source), false);
    return std::nullopt;
  }
  if (!parsed.errors.empty()) {
    const std::size_t count = parsed.errors.size();
    output.note("tarv-host: " + std::to_string(count) + " bad line" + (count == 1 ? "" : "s") +
                " in " + kiv::host::quotedFileName(source) + "; nothing was run");
    return std::nullopt;
  }
  return parsed.scenario;
}

// Why the page cannot be written without losing an input (the same file through any
// spelling or link), or nothing.
std::optional<std::string> pageOverAnInput(const kiv::host::Options& options) {
  const std::string& page = options.timelinePath;
  if (page.empty() || page == "-") return std::nullopt;
  const auto same = [&](const char* what, const std::string& input) -> std::optional<std::string> {
    const bool hit =
        input == "-" ? kiv::tools::standardInputIsFile(page) : kiv::tools::sameFile(input, page);
    if (!hit) return std::nullopt;
    return "the timeline " + kiv::host::quotedFileName(page) + " is the same file as the " + what +
           " " + kiv::host::quotedFileName(input == "-" ? kiv::host::kStandardInputSource : input) +
           "; nothing was written";
  };
  if (options.scenarioPath) {
    if (auto hit = same("scenario", *options.scenarioPath)) return hit;
  }
  const std::string module =
      options.modulePath.empty() ? kiv::host::defaultModulePath() : options.modulePath;
  if (auto hit = same("module library", module)) return hit;
  return std::nullopt;
}

// Ends the run's output with the usage exit code; that code.
int endWithUsage(kiv::host::Output& output) {
  output.finished(kExitUsage);
  return kExitUsage;
}

// Parses the arguments into `options` and does what ends the program before a run: a usage
// error, --help, --version, the page of a saved run, a closed standard output. The exit code
// when the program ends here, or nothing.
std::optional<int> endBeforeRun(int argc, char** argv, kiv::host::Options& options) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  try {
    options = kiv::host::parseArguments(arguments);
  } catch (const kiv::host::UsageError& error) {
    kiv::host::releaseStopSignals();
    kiv::host::Output output(std::cout, std::cerr, formatOf(error.json));
    output.usageError(error.what());
    return endWithUsage(output);
  }
  if (options.help || options.version) {
    kiv::host::releaseStopSignals();
    return options.help ? writeAndEnd(kiv::host::helpText()) : writeVersions(options);
  }
  if (!options.timelineFrom.empty()) {
    kiv::host::releaseStopSignals();
    return kiv::host::drawSavedRun(options.timelineFrom, options.timelinePath);
  }
  if (!standardOutputIsOpen()) {
    std::cerr << kiv::host::writeFailureMessage(EBADF) << std::endl;
    return kExitFailed;
  }
  return std::nullopt;
}

// Opens the page --timeline names and records the run's lines into it; false after reporting
// why it cannot be opened. No page asked for leaves `timeline` empty.
bool openTimeline(const kiv::host::Options& options, kiv::host::Output& output,
                  std::unique_ptr<kiv::host::TimelineRecorder>& timeline) {
  if (options.timelinePath.empty()) return true;
  std::string failure;
  timeline = kiv::host::TimelineRecorder::open(options.timelinePath, failure);
  if (!timeline) {
    output.error(failure);
    return false;
  }
  timeline->record(output);
  return true;
}

// The module's trace records join the host's own lines (true) instead of going to standard
// error by themselves (false, as before the run).
void joinTraceRecords(const kiv::host::Options& options, kiv::host::Output& output, bool join) {
  if (!options.traceLevel) return;
  if (!join) {
    kiv::dml::setRecordSink(nullptr);
    kiv::dml::setStandardErrorOutput(true);
    return;
  }
  kiv::dml::setStandardErrorOutput(false);
  kiv::dml::setRecordSink([&output](const kiv::dml::Record& record) { output.record(record); });
  kiv::dml::setTraceLevel(*options.traceLevel);
}

// The module did not answer: ends the process now, without unloading it or running the exit
// handlers that would wait for its worker.
[[noreturn]] void endAbandoned(kiv::host::TimelineRecorder* timeline, kiv::host::Output& output) {
  if (timeline) timeline->finish(output, kExitFailed);
  output.finished(kExitFailed);
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(kExitFailed);
}

// A scenario or a stress run, with its output set up: the exit code.
int runModule(const kiv::host::Options& options, kiv::host::Output& output) {
  if (const auto clash = pageOverAnInput(options)) {
    output.error(*clash);
    return endWithUsage(output);
  }
  std::optional<kiv::host::Scenario> scenario;
  if (!options.stress) {
    scenario = loadScenario(options, output);
    if (!scenario) return endWithUsage(output);
  }
  std::unique_ptr<kiv::host::TimelineRecorder> timeline;
  if (!openTimeline(options, output, timeline)) return endWithUsage(output);

  joinTraceRecords(options, output, true);
  const kiv::host::Outcome outcome = scenario
                                         ? kiv::host::runScenario(options, *scenario, output)
                                         : kiv::host::runStress(options, *options.stress, output);
  if (outcome == kiv::host::Outcome::Abandoned) endAbandoned(timeline.get(), output);
  joinTraceRecords(options, output, false);

  int exitCode = outcome == kiv::host::Outcome::Success ? 0 : kExitFailed;
  if (timeline && !timeline->finish(output, exitCode)) exitCode = kExitFailed;
  output.finished(exitCode);
  // Also the last record must have been written.
  return output.writeFailed() ? kExitFailed : exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that only the watch below takes them.
  kiv::host::holdStopSignals();
#if defined(_WIN32)
  // A scenario from standard input as its bytes are: no end-of-file character.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  kiv::host::Options options;
  if (const std::optional<int> exitCode = endBeforeRun(argc, argv, options)) return *exitCode;

  // A timeline on standard output sends the run's own lines to standard error.
  std::ostream& out = options.timelinePath == "-" ? std::cerr : std::cout;
  // Shared with the watch, which lasts until the process ends, also while it exits.
  const auto shared = std::make_shared<kiv::host::Output>(out, std::cerr, formatOf(options.json));
  kiv::host::Output& output = *shared;
  // The JSON lines of a quiet run keep every record, so that its page can be drawn from them.
  output.showDetails(!options.quiet || options.json);
  kiv::host::watchStopSignals([shared](const char* signalName, int exitCode) {
    // An earlier page stays as it was; no half-written one is left beside it.
    kiv::tools::removeUnfinishedFiles();
    shared->endedBySignal(signalName, exitCode, std::chrono::seconds(1));
  });
  return runModule(options, output);
}
