// tarv-host: runs the maintenance module the way the controller's host does. See --help.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "dus_control.h"
#include "module_host.h"
#include "options.h"
#include "output.h"
#include "runner.h"
#include "scenario.h"
#include "stress.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The scenario to play, or the exit code after reporting why there is none.
std::optional<kiv::host::Scenario> loadScenario(const kiv::host::Options& options, int& exitCode) {
  kiv::host::ParsedScenario parsed;
  if (options.scenarioPath.empty()) {
    parsed = kiv::host::parseScenarioText(kiv::host::defaultScenarioText(),
                                          kiv::host::kDefaultScenarioSource);
  } else {
    errno = 0;
    std::ifstream in(options.scenarioPath, std::ios::binary);
    if (!in) {
      const int reason = errno;
      std::cerr << "tarv-host: cannot open scenario file '" << options.scenarioPath << "'"
                << (reason != 0 ? ": " + std::generic_category().message(reason) : std::string())
                << '\n';
      exitCode = kExitUsage;
      return std::nullopt;
    }
    parsed = kiv::host::parseScenario(in, options.scenarioPath);
  }
  if (!parsed.errors.empty()) {
    for (const kiv::host::ScenarioError& error : parsed.errors) {
      std::cerr << kiv::host::formatScenarioError(parsed.scenario.source, error) << '\n';
    }
    std::cerr << "tarv-host: " << parsed.errors.size() << " bad line"
              << (parsed.errors.size() == 1 ? "" : "s") << " in " << parsed.scenario.source
              << "; nothing was run\n";
    exitCode = kExitUsage;
    return std::nullopt;
  }
  return parsed.scenario;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::host::Options options;
  try {
    options = kiv::host::parseArguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const kiv::host::UsageError& error) {
    std::cerr << "tarv-host: " << error.what() << "\nTry 'tarv-host --help'.\n";
    return kExitUsage;
  }
  if (options.help) {
    std::cout << kiv::host::helpText() << std::flush;
    return 0;
  }

  std::optional<kiv::host::Scenario> scenario;
  if (!options.stress) {
    int exitCode = 0;
    scenario = loadScenario(options, exitCode);
    if (!scenario) return exitCode;
  }

  kiv::host::Output output(std::cout, std::cerr,
                           options.json ? kiv::host::Output::Format::Json
                                        : kiv::host::Output::Format::Text);
  if (options.traceLevel) {
    // Records join the host's own lines instead of going to standard error by themselves.
    kiv::dml::setStandardErrorOutput(false);
    kiv::dml::setRecordSink([&output](const kiv::dml::Record& record) { output.record(record); });
    kiv::dml::setTraceLevel(*options.traceLevel);
  }

  const kiv::host::Outcome outcome =
      scenario ? kiv::host::runScenario(options, *scenario, output)
               : kiv::host::runStress(options, *options.stress, output);
  if (outcome == kiv::host::Outcome::Abandoned) {
    // The module did not answer: end now, without unloading it or running the exit handlers
    // that would wait for its worker.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(kExitFailed);
  }

  if (options.traceLevel) {
    kiv::dml::setRecordSink(nullptr);
    kiv::dml::setStandardErrorOutput(true);
  }
  return outcome == kiv::host::Outcome::Success ? 0 : kExitFailed;
}
