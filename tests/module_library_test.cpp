// The built module library, loaded by path as a host loads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>

#include "ao_control.h"
#include "dus_control.h"
#include "fatal_report.h"
#include "lifecycle.h"
#include "module_library.h"
#include "qel2_module.h"
#include "program_folder.h"
#include "tarv_testing.h"

namespace {

using kiv::iface::qel2::IModule;
using kiv::iface::qel2::ModuleLibrary;
using kiv::iface::qel2::Step;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kModulePath = TARV_MODULE_LIBRARY_PATH;

TEST(ModuleLibrary, LoadingConstructsTheInstanceAndPostsAndTracesNothing) {
  kiv::testing::RecordCapture capture(9);
  ASSERT_THAT(kiv::ao_control::liveActiveObjects("TARV_MAINTENANCE"), IsEmpty());
  ModuleLibrary library(kModulePath);
  const auto workers = kiv::ao_control::liveActiveObjects("TARV_MAINTENANCE");
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0]->pendingTasks(), 0u);
  EXPECT_EQ(workers[0]->executedTasks(), 0u);
  EXPECT_THAT(capture.records(), IsEmpty());
}

TEST(ModuleLibrary, GetQel2ModulePassesTheFrameworksAnswerThrough) {
  ModuleLibrary library(kModulePath);
  IModule* const instance = library.getModule("TARV_MAINTENANCE");
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance, kiv::iface::qel2::Module::GetModule("TARV_MAINTENANCE"));

  // Whatever the name, the answer is the framework's.
  kiv::iface::qel2::Module other("SOME_OTHER_MODULE");
  EXPECT_EQ(library.getModule("SOME_OTHER_MODULE"), &other);
  for (const char* unknown : {"", "tarv_maintenance", "TARV_MAINTENANCE ", "NO_SUCH_MODULE"}) {
    EXPECT_EQ(library.getModule(unknown), nullptr) << "'" << unknown << "'";
  }
}

TEST(ModuleLibrary, UnloadingDestroysTheInstance) {
  ModuleLibrary library(kModulePath);
  ASSERT_NE(kiv::iface::qel2::Module::GetModule("TARV_MAINTENANCE"), nullptr);
  library.unload();
  EXPECT_EQ(kiv::iface::qel2::Module::GetModule("TARV_MAINTENANCE"), nullptr);
}

TEST(ModuleLibrary, IsLoadedTellsWhetherTheLibraryIsMapped) {
  ASSERT_FALSE(ModuleLibrary::isLoaded(kModulePath));
  {
    ModuleLibrary library(kModulePath);
    EXPECT_TRUE(ModuleLibrary::isLoaded(kModulePath));
    EXPECT_TRUE(ModuleLibrary::isLoaded(kModulePath));  // the query keeps no reference
    library.unload();  // the module handed nothing out: the library goes
    EXPECT_FALSE(ModuleLibrary::isLoaded(kModulePath));
  }
  EXPECT_FALSE(ModuleLibrary::isLoaded(kiv::testing::besideProgram("no-such-library.so")));
}

TEST(ModuleLibrary, AMissingLibraryIsReportedWithItsPath) {
  try {
    ModuleLibrary library("/no/such/folder/libnothing.so");
    FAIL() << "loaded a library that does not exist";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("/no/such/folder/libnothing.so"));
  }
}

// Ends the process with `code` and `why` on standard error: a death test's child that did not
// get as far as it should.
[[noreturn]] void giveUp(int code, const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::fflush(stderr);
  std::_Exit(code);
}

// Who unloads while the step is held.
enum class Unloader {
  Own,             // the host that asked for the step: its loader is the library's only one
  Second,          // a second loader of the same path, made before the step was asked for
  OwnAfterSecond,  // the host, after a second loader came and went
};

// Runs `before`, asks for `held` and holds the module's worker inside that step's trace
// record, then unloads the library as `unloader` says. Where the unload must refuse, the
// process stops with the framework's report; should the unload wait for the held task
// instead, the hold ends the process at the deadline without that report. Where it must not,
// the unload returns with the library still loaded, the held step goes on and is confirmed,
// and the process ends with status 0.
void unloadWhileAStepIsHeld(std::initializer_list<Step> before, Step held, Unloader unloader) {
  ModuleLibrary library(kModulePath);
  IModule* const module = library.getModule("TARV_MAINTENANCE");
  if (module == nullptr) giveUp(4, "no module");
  std::optional<ModuleLibrary> second;
  if (unloader != Unloader::Own) second.emplace(kModulePath);
  if (unloader == Unloader::OwnAfterSecond) second->unload();
  for (const Step step : before) {
    if (!kiv::iface::qel2::runStep(*module, step, kiv::testing::kHangDeadline)) {
      giveUp(4, "a step before the held one was not confirmed");
    }
  }
  const std::string heldStep = kiv::iface::qel2::stepName(held);
  kiv::testing::Latch holding;
  // What the held thread waits on is set up here: under mingw-w64 a thread that sets up a
  // condition variable holds a lock of the thread library meanwhile, and stopped there with the
  // process it would leave the process's end waiting on that lock.
  kiv::testing::Latch release;
  release.wait(std::chrono::milliseconds(0));
  kiv::dml::setTraceLevel(1);
  kiv::dml::setRecordSink([&](const kiv::dml::Record& record) {
    if (record.kind != kiv::dml::Record::Kind::Trace || record.text != heldStep) return;
    holding.open();
    if (!release.wait()) giveUp(3, "the unload neither stopped the process nor returned");
  });
  const std::size_t confirmed = kiv::iface::qel2::confirmationCount(*module, held);
  kiv::iface::qel2::callStep(*module, held);
  if (!holding.wait()) giveUp(4, "the held step did not start");
  if (unloader == Unloader::Second) {
    second->unload();
  } else {
    library.unload();
  }
  if (!ModuleLibrary::isLoaded(kModulePath)) giveUp(5, "the library was unloaded under the step");
  release.open();
  if (!kiv::iface::qel2::waitForConfirmations(*module, held, confirmed + 1,
                                              kiv::testing::kHangDeadline)) {
    giveUp(6, "the held step was not confirmed");
  }
  giveUp(0, "the unload returned and the held step was confirmed");
}

struct HeldCase {
  std::initializer_list<Step> before;
  Step held;
  Unloader unloader;
};

std::string describe(const HeldCase& entry) {
  std::string text;
  for (const Step step : entry.before) text += std::string(kiv::iface::qel2::stepName(step)) + " ";
  text += std::string("then ") + kiv::iface::qel2::stepName(entry.held) + " held, unloaded by " +
          (entry.unloader == Unloader::Own      ? "its host"
           : entry.unloader == Unloader::Second ? "a second loader"
                                                : "its host after a second loader");
  return text;
}

// A host that unloads the library with a step of it not yet confirmed, where the unload
// would unmap the library (its last loader, no module in it handed out yet), gets a fatal
// report, not a hang in the unload, whichever step it is and whoever asked for it.
TEST(ModuleLibraryDeathTest, UnloadingWhileAStepRunsStopsTheProcessWithAReport) {
  const HeldCase cases[] = {
      {{}, Step::Init, Unloader::Own},  // unloaded right after asking for the first step
      {{Step::Init}, Step::Register, Unloader::Own},  // held before it hands out the Server
      {{Step::Init}, Step::Terminate, Unloader::Own},
      // A register step before any init hands nothing out.
      {{Step::Register, Step::Init}, Step::Prepare, Unloader::Own},
      {{}, Step::Init, Unloader::OwnAfterSecond},
  };
  for (const HeldCase& entry : cases) {
    SCOPED_TRACE(describe(entry));
    EXPECT_DEATH(unloadWhileAStepIsHeld(entry.before, entry.held, entry.unloader),
                 kiv::testing::IsFatalReport("QEL2", "module_library.cpp",
                                             "kiv::iface::qel2::ModuleLibrary::unload",
                                             "module library unloaded while a step is running"));
  }
}

// An unload that cannot unmap the library is no error, whatever the steps: another loader
// holds the library, or a module in it handed itself out and so marked it to stay.
TEST(ModuleLibraryDeathTest, UnloadingThatLeavesTheLibraryLoadedIsNoErrorWhileAStepRuns) {
  const HeldCase cases[] = {
      {{Step::Init, Step::Register}, Step::Connect, Unloader::Own},
      {{Step::Init, Step::Connect}, Step::Prepare, Unloader::Own},
      {{}, Step::Init, Unloader::Second},
      {{Step::Init, Step::Register, Step::Connect}, Step::Prepare, Unloader::Second},
  };
  for (const HeldCase& entry : cases) {
    SCOPED_TRACE(describe(entry));
    EXPECT_EXIT(unloadWhileAStepIsHeld(entry.before, entry.held, entry.unloader),
                ::testing::ExitedWithCode(0),
                "the unload returned and the held step was confirmed");
  }
}

}  // namespace
