// Unloading the module library after sequences of lifecycle steps, with the Server held or
// only weakly referenced, and with the host going on through its old module pointer after the
// unload. Every sequence (module_unload_cases.h) runs in module_unload_child, a process of its
// own, which must exit with status 0 within the deadline: a hang in an unload or a step shows
// as a child killed at the deadline, a library code unmapped too early as a crash.
//
// The exit sequences (module_unload_cases.h, exitCases) end the child, or a child it forks,
// while the module is at work; each child must exit with status 0 and no sanitizer report. A
// sequence whose fault shows in some runs only runs in several children.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>

#include "child_process.h"
#include "module_unload_cases.h"
#include "program_folder.h"

namespace kiv::testing::unload {

void PrintTo(const UnloadCase& unloadCase, std::ostream* out) { *out << unloadCase.name; }
void PrintTo(const ExitCase& exitCase, std::ostream* out) { *out << exitCase.name; }

namespace {

class ModuleUnloadTest : public ::testing::TestWithParam<UnloadCase> {};

TEST_P(ModuleUnloadTest, UnloadAfter) {
  const ChildResult run = runChild(besideProgram(TARV_UNLOAD_CHILD_FILE_NAME), {GetParam().name});
  EXPECT_FALSE(run.timedOut) << run;
  EXPECT_EQ(run.exitCode, 0) << run;
}

INSTANTIATE_TEST_SUITE_P(Sequences, ModuleUnloadTest, ::testing::ValuesIn(unloadCases()),
                         [](const ::testing::TestParamInfo<UnloadCase>& paramInfo) {
                           return std::string(paramInfo.param.name);
                         });

// The library is marked as never to be unloaded before the module hands out the Server or the
// session client: a host that drops its only handle right at the hand-out still finds its step
// confirmed and the library loaded (module_unload_child --drop-at-hand-out).
TEST(ModuleUnloadAtHandOutTest, TheMarkPrecedesEveryHandOut) {
  for (const char* handOut : {"register", "connect"}) {
    SCOPED_TRACE(handOut);
    const ChildResult run =
        runChild(besideProgram(TARV_UNLOAD_CHILD_FILE_NAME), {"--drop-at-hand-out", handOut});
    EXPECT_FALSE(run.timedOut) << run;
    EXPECT_EQ(run.exitCode, 0) << run;
  }
}

// What a sanitizer writes when it finds a fault (AddressSanitizer, LeakSanitizer,
// ThreadSanitizer, UndefinedBehaviorSanitizer), or the framework's fatal report.
bool reportsAFault(const std::string& errors) {
  for (const char* mark : {"ERROR: ", "WARNING: ThreadSanitizer", "runtime error:", "FATAL"}) {
    if (errors.find(mark) != std::string::npos) return true;
  }
  return false;
}

class ModuleExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ModuleExitTest, EndsCleanly) {
  const ExitCase& exitCase = GetParam();
#if defined(_WIN32)
  if (exitCase.notOnWindows != nullptr) GTEST_SKIP() << exitCase.notOnWindows;
#endif
  ChildOptions options;
  options.deadline = std::chrono::seconds(30);
#if !defined(_WIN32)
  // ThreadSanitizer's exit sleeps a second before its own end by default, so that threads
  // still running meet the exit handlers; a tenth of that outlasts the work these children
  // leave running at their exit by far, and keeps the fifty runs of a row short.
  if (const char* tsanOptions = std::getenv("TSAN_OPTIONS")) {
    const std::string withShortSleep = std::string(tsanOptions) + ":atexit_sleep_ms=100";
    setenv("TSAN_OPTIONS", withShortSleep.c_str(), 1);
  }
#endif
  for (int run = 1; run <= exitCase.runs; ++run) {
    const ChildResult child =
        runChild(besideProgram(TARV_UNLOAD_CHILD_FILE_NAME), {exitCase.name}, options);
    ASSERT_FALSE(child.timedOut) << "run " << run << " of " << exitCase.runs << ": " << child;
    ASSERT_EQ(child.exitCode, 0) << "run " << run << " of " << exitCase.runs << ": " << child;
    ASSERT_FALSE(reportsAFault(child.errors))
        << "run " << run << " of " << exitCase.runs << ": " << child;
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, ModuleExitTest, ::testing::ValuesIn(exitCases()),
                         [](const ::testing::TestParamInfo<ExitCase>& paramInfo) {
                           return std::string(paramInfo.param.name);
                         });

}  // namespace
}  // namespace kiv::testing::unload
