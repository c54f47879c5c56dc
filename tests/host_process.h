// Runs a program of the build with its standard output and error captured, for the host
// program's end-to-end tests. POSIX spawn on Linux, CreateProcess on Windows (also under Wine).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kiv::testing {

struct ProcessResult {
  int exitCode = -1;   // the program's exit code; 128 + the signal when a signal ended it
  bool timedOut = false;  // it did not end in time and was killed
  std::string out;     // standard output, line ends as "\n" (CR LF read as LF)
  std::string errors;  // standard error, likewise
};

// Runs `program` with `arguments` and waits for it to end, at most `deadline`; a program still
// running then is killed. Its input is empty.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds deadline);

// A folder of its own under the system's temporary folder, for files a test writes; removed
// with everything in it when the object goes.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to the file `name` in the folder, byte for byte; returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace kiv::testing
