// Command line of the host program. Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::host {

struct StressOptions {
  std::size_t events = 0;
  std::size_t threads = 4;
  std::size_t observers = 3;
  std::uint32_t seed = 1;
};

struct Options {
  bool help = false;
  bool version = false;
  std::string modulePath;                   // empty: the module library beside the program
  std::optional<std::string> scenarioPath;  // none: the built-in scenario; "-": standard input
  std::chrono::milliseconds timeout{5000};
  std::optional<int> traceLevel;
  bool json = false;
  bool quiet = false;                   // no line per event and flag call, no progress
  std::optional<StressOptions> stress;  // set by --events
  std::string timelinePath;  // --timeline FILE: the page of this run ("-": standard output)
  std::string timelineFrom;  // --timeline-from RUN: draw a saved run into timelinePath
};

// A bad command line; the message names the argument and what is wrong with it.
struct UsageError : std::runtime_error {
  UsageError(const std::string& message, bool jsonAsked)
      : std::runtime_error(message), json(jsonAsked) {}
  // Whether the command line asks for JSON output (--json among the options), so that the
  // error can be written as JSON lines too.
  bool json;
};

// Parses the arguments after the program name. Throws UsageError.
Options parseArguments(const std::vector<std::string>& arguments);

// What --help prints: usage, examples, options, scenario format, output, exit codes. No line
// is wider than 80 columns.
std::string helpText();

// What --version prints: "tarv-host 1.2.0" and a line feed.
std::string versionText();

}  // namespace kiv::host
