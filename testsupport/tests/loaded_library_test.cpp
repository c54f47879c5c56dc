// Loading a library by path and finding the build's files beside the running program.
#include "loaded_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "program_folder.h"
#include "temporary_folder.h"

#if !defined(SAMPLE_LIBRARY_FILE_NAME) || !defined(TESTSUPPORT_TEST_FILE_NAME)
#error "the build passes the sample library's and this program's file names"
#endif

namespace kiv::testing {
namespace {

using ::testing::HasSubstr;

TEST(ProgramFolder, HoldsThisProgramAndTheBuildsOtherFiles) {
  const std::string folder = programFolder();
  // programFolder() gives an empty string if the path has no separator, and back() must not be
  // called on an empty string, so the test stops here in that case.
  ASSERT_FALSE(folder.empty());
  EXPECT_NE(folder.back(), '/');
  EXPECT_NE(folder.back(), '\\');
  EXPECT_TRUE(std::filesystem::is_regular_file(besideProgram(TESTSUPPORT_TEST_FILE_NAME)))
      << besideProgram(TESTSUPPORT_TEST_FILE_NAME);
  EXPECT_TRUE(std::filesystem::is_regular_file(besideProgram(SAMPLE_LIBRARY_FILE_NAME)));
  EXPECT_EQ(std::filesystem::path(besideProgram("x")).parent_path(), std::filesystem::path(folder));
}

TEST(LoadedLibrary, FindsFunctionsWhileLoaded) {
  const std::string path = besideProgram(SAMPLE_LIBRARY_FILE_NAME);
  // If something else had loaded the library already, the checks below would prove nothing about
  // this object.
  ASSERT_FALSE(LoadedLibrary::isLoaded(path));
  {
    LoadedLibrary library(path);
    EXPECT_EQ(library.path(), path);
    EXPECT_TRUE(LoadedLibrary::isLoaded(path));
    // The sample library exports the function with C linkage, so its plain name is enough to find
    // it.
    const auto answer = library.function<int()>("testsupport_sample_answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(library.function<int()>("no_such_function"), nullptr);
    // From here on `answer` points into unloaded code and must not be called.
    library.unload();
    EXPECT_FALSE(LoadedLibrary::isLoaded(path));
    EXPECT_THROW(library.function<int()>("testsupport_sample_answer"), std::logic_error);
  }
  {
    // No call to unload() this time: the destructor alone must let the library go.
    const LoadedLibrary library(path);
    EXPECT_TRUE(LoadedLibrary::isLoaded(path));
  }
  EXPECT_FALSE(LoadedLibrary::isLoaded(path));
}

TEST(LoadedLibrary, AMissingLibraryIsReportedWithItsPath) {
  const TemporaryFolder folder;
  // This is the real library's file name in an empty folder, so a loader that fell back to
  // searching by name could find the wrong file and the test would notice.
  const std::string missing = folder.file(SAMPLE_LIBRARY_FILE_NAME);
  try {
    const LoadedLibrary library(missing);
    FAIL() << "loaded a library that does not exist";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot load library " + missing + ": "));
  }
  EXPECT_FALSE(LoadedLibrary::isLoaded(missing));
}

}  // namespace
}  // namespace kiv::testing
