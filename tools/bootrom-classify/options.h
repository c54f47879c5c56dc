// Command line of bootrom-classify. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bootrom.h"
#include "command_line.h"

namespace kiv::classify {

// The most threads --threads takes.
inline constexpr int kMostThreads = 64;

struct Options {
  // Records; --summary; --count; -l, --files-with-records.
  enum class Output { Records, Summary, Count, FileNames };

  bool help = false;
  bool version = false;
  Output output = Output::Records;
  bool text = false;                               // --text: each record holds its line
  bool keepCarriageReturn = false;                 // --keep-cr
  bool quiet = false;                              // -q: the exit status alone
  std::optional<std::uint64_t> maxCount;           // -m: records kept of each FILE at most
  std::optional<bool> withFileName;                // -H, --no-filename; none: the default
  int threads = 0;                                 // --threads; 0: the default
  std::set<kiv::dvcprx::tuif::MessageType> types;  // --type; empty: every type
  std::vector<std::string> files;                  // "-" for standard input; never empty

  // Whether --count writes a line for each FILE, and whether the line names the FILE
  // ("FILE:N", as grep -c does): with several FILEs, or with -H.
  bool countPerFile() const { return files.size() > 1 || withFileName.value_or(false); }
  bool countNamesFile() const { return withFileName.value_or(files.size() > 1); }
  // Whether reading stops at a record: -q, -l and -m.
  bool stopsAtRecords() const { return quiet || output == Output::FileNames || maxCount; }
};

using kiv::tools::UsageError;

// Parses the arguments after the program name. Throws UsageError.
Options parseArguments(const std::vector<std::string>& arguments);

// What --help prints: usage, examples, input, output, options, types, exit status.
std::string helpText();

// What --version prints.
std::string versionText();

}  // namespace kiv::classify
