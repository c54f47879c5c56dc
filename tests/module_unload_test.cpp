// Unloading the module library after sequences of lifecycle steps, with the Server held or
// only weakly referenced, and with the host going on through its old module pointer after the
// unload. Every sequence (module_unload_cases.h) runs in module_unload_child, a process of its
// own, which must exit with status 0 within the deadline: a hang in an unload or a step shows
// as a child killed at the deadline, a library code unmapped too early as a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "child_process.h"
#include "module_unload_cases.h"
#include "program_folder.h"

namespace kiv::testing::unload {

void PrintTo(const UnloadCase& unloadCase, std::ostream* out) { *out << unloadCase.name; }

namespace {

class ModuleUnloadTest : public ::testing::TestWithParam<UnloadCase> {};

TEST_P(ModuleUnloadTest, UnloadAfter) {
  const ChildResult run =
      runChild(besideProgram(TARV_UNLOAD_CHILD_FILE_NAME), {GetParam().name});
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
    const ChildResult run = runChild(besideProgram(TARV_UNLOAD_CHILD_FILE_NAME),
                                     {"--drop-at-hand-out", handOut});
    EXPECT_FALSE(run.timedOut) << run;
    EXPECT_EQ(run.exitCode, 0) << run;
  }
}

}  // namespace
}  // namespace kiv::testing::unload
