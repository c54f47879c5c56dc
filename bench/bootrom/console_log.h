// Generated console logs for the classifier benchmarks: what a controller console shows, with
// boot-ROM lines (a firmware download, mostly progress lines) mixed in among the time-stamped
// lines of its components. The same seed gives the same log.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace kiv::bench {

class ConsoleLog {
 public:
  // One line in `bootromEvery` (on average) from the boot ROM; 1: every line.
  explicit ConsoleLog(int bootromEvery, std::uint32_t seed = 42);

  // Appends the next line and its line feed to `out`.
  void appendLine(std::string& out);

 private:
  void appendBootromLine(std::string& out);
  void appendConsoleLine(std::string& out);

  std::mt19937 random_;
  int bootromEvery_;
  int number_ = 0;
};

// The first `lines` lines of ConsoleLog(bootromEvery).
std::string makeConsoleLog(int lines, int bootromEvery);

}  // namespace kiv::bench
