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
  std::string modulePath;    // empty: the module library beside the program
  std::string scenarioPath;  // empty: the built-in scenario
  std::chrono::milliseconds timeout{5000};
  std::optional<int> traceLevel;
  bool json = false;
  std::optional<StressOptions> stress;  // set by --events
};

// A bad command line; the message names the argument and what is wrong with it.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Throws UsageError.
Options parseArguments(const std::vector<std::string>& arguments);

// What --help prints: options, scenario format, output, exit codes.
std::string helpText();

}  // namespace kiv::host
