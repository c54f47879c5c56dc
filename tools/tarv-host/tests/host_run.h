// Running the built tarv-host in the end-to-end tests of the host: the program beside the test
// program, a run that does not end in time failing the test instead of hanging it, outputs
// with Linux line ends; and paths as the host's messages show them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "program_folder.h"
#include "test_limits.h"

#if !defined(TARV_HOST_FILE_NAME)
#error "the build passes the host's file name"
#endif

namespace kiv::testing {

// Runs the host (with empty input unless `options` say otherwise).
inline ChildResult runHost(const std::vector<std::string>& arguments,
                           const ChildOptions& options = {}) {
  ChildResult run = runChild(besideProgram(TARV_HOST_FILE_NAME), arguments, options);
  EXPECT_FALSE(run.timedOut) << "tarv-host did not end within " << kHangDeadline.count()
                             << " s: " << run;
  run.out = withLinuxLineEnds(run.out);
  run.errors = withLinuxLineEnds(run.errors);
  return run;
}

// `path` as messages show it: escaped as in JSON (on Windows its backslashes are doubled).
inline std::string shownPath(const std::string& path) {
  std::string shown;
  for (const char c : path) shown += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return shown;
}

}  // namespace kiv::testing
