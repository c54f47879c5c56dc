// A folder of a test's own under the system's temporary folder, for every file the test
// writes; removed with everything in it when the object goes. Its name holds the running
// test's name, the process and a random part, so that tests, runs and checkouts never share
// a folder.
//
//   const TemporaryFolder folder;
//   const std::string log = folder.write("console.log", "DLM,[MAIN] OK\n");
#pragma once

#include <string>

namespace kiv::testing {

class TemporaryFolder {
 public:
  // Makes a new, empty folder; throws std::runtime_error when it cannot.
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  // The folder, without a closing separator.
  const std::string& path() const { return path_; }
  // The path of `name` in the folder; the file need not exist.
  std::string file(const std::string& name) const;
  // Writes `content` to `name` in the folder, byte for byte; returns its path. Throws
  // std::runtime_error when the write fails.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The whole content of the file at `path`, byte for byte; throws std::runtime_error when it
// cannot be read.
std::string readFile(const std::string& path);

}  // namespace kiv::testing
