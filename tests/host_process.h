// Runs a program of the build with its standard output and error captured, for the host
// program's end-to-end tests. POSIX spawn on Linux, CreateProcess on Windows (also under Wine).
#pragma once

#include <string>
#include <vector>

namespace kiv::testing {

struct ProcessResult {
  int exitCode = -1;   // the program's exit code; 128 + the signal when a signal ended it
  std::string out;     // standard output, line ends as "\n" (CR LF read as LF)
  std::string errors;  // standard error, likewise
};

// Runs `program` with `arguments` and waits for it to end. Its input is empty.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments);

// A folder of its own under the system's temporary folder, for files a test writes.
std::string makeTemporaryFolder();

}  // namespace kiv::testing
