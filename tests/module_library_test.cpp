// The built module library, loaded by path as a host loads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ao_control.h"
#include "module_library.h"
#include "qel2_module.h"
#include "program_folder.h"
#include "tarv_testing.h"

namespace {

using kiv::iface::qel2::IModule;
using kiv::iface::qel2::ModuleLibrary;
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

}  // namespace
