// Loading and unloading the module library under the loader lock: each case runs
// loader_lock_child in one mode as a process of its own and fails when that process has not
// exited within the deadline (a deadlock in the library's attach or detach), exits with an
// error, or stops short of the stages the mode goes through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "program_folder.h"

namespace {

using kiv::testing::ChildResult;

// The "stage: " lines of the child's output, without their prefix.
std::vector<std::string> stagesOf(const ChildResult& child) {
  const std::string prefix = "stage: ";
  std::vector<std::string> stages;
  const std::string text = kiv::testing::withLinuxLineEnds(child.out);
  for (const std::string& line : kiv::testing::linesOf(text)) {
    if (line.compare(0, prefix.size(), prefix) == 0) stages.push_back(line.substr(prefix.size()));
  }
  return stages;
}

struct LoaderCase {
  const char* mode;
  std::vector<std::string> stages;
};

// Names the case in test listings by its mode alone.
void PrintTo(const LoaderCase& loaderCase, std::ostream* out) { *out << loaderCase.mode; }

class LoaderLockTest : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(LoaderLockTest, ChildGoesThroughEveryStageAndExitsInTime) {
  const LoaderCase& loaderCase = GetParam();
  kiv::testing::ChildOptions options;
  options.errorsIntoOutput = true;
  const ChildResult child = kiv::testing::runChild(
      kiv::testing::besideProgram(TARV_LOADER_LOCK_CHILD_FILE_NAME), {loaderCase.mode}, options);
  ASSERT_FALSE(child.timedOut) << "loader_lock_child " << loaderCase.mode
                               << " still ran at the deadline (deadlock?); " << child;
  EXPECT_EQ(child.exitCode, 0) << child;
  EXPECT_EQ(stagesOf(child), loaderCase.stages) << child;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LoaderLockTest,
    ::testing::Values(
        LoaderCase{"unload-at-once", {"loaded", "unloaded"}},
        LoaderCase{
            "unload-idle",
            {"loaded", "nothing ran at load", "worker ran a task", "unloaded", "worker ended"}},
        LoaderCase{"unload-after-init",
                   {"loaded", "init confirmed", "unloaded", "library gone", "worker ended"}},
        LoaderCase{"unload-after-lifecycle",
                   {"loaded", "lifecycle confirmed", "unloaded", "library stayed loaded",
                    "worker still runs", "exiting"}},
        LoaderCase{"reload",
                   {"loaded", "init confirmed", "unloaded", "library gone", "worker ended",
                    "loaded", "lifecycle confirmed", "unloaded", "library stayed loaded",
                    "worker still runs",  // second load
                    "loaded", "lifecycle confirmed", "exiting"}},
        LoaderCase{"unload-then-exit", {"loaded", "init confirmed", "unloaded", "exiting"}},
        LoaderCase{"exit-loaded", {"loaded", "prepared", "exiting"}},
        LoaderCase{"exit-busy", {"loaded", "worker busy", "exiting"}}),
    [](const ::testing::TestParamInfo<LoaderCase>& paramInfo) {
      std::string name = paramInfo.param.mode;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

}  // namespace
