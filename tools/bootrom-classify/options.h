// Command line of bootrom-classify. Pure functions; any thread.
#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bootrom.h"

namespace kiv::classify {

// The most threads --threads takes.
inline constexpr int kMostThreads = 64;

struct Options {
  enum class Output { Records, Summary, Count };

  bool help = false;
  bool version = false;
  Output output = Output::Records;
  bool text = false;                                // --text: each record holds its line
  bool keepCarriageReturn = false;                  // --keep-cr
  int threads = 0;                                  // --threads; 0: the default
  std::set<kiv::dvcprx::tuif::MessageType> types;  // --type; empty: every type
  std::vector<std::string> files;                   // "-" for standard input; never empty
};

// A bad command line; the message names the argument and what is wrong with it.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Throws UsageError.
Options parseArguments(const std::vector<std::string>& arguments);

// What --help prints: usage, examples, input, output, options, types, exit status.
std::string helpText();

// What --version prints.
std::string versionText();

}  // namespace kiv::classify
