/*
 * Checks temporary folders against the real file system: how they are named, that they vanish with
 * their object, and that bytes survive a write and a read. Each test makes its own folder, so the
 * tests share no state. Expected names are rebuilt from the test's name and the process id.
 */
#include "temporary_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

long processId() {
#if defined(_WIN32)
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(getpid());
#endif
}

TEST(TemporaryFolder, IsANewEmptyFolderOfTheTestsOwnUnderTheTemporaryFolder) {
  const TemporaryFolder first;
  const TemporaryFolder second;
  EXPECT_NE(first.path(), second.path());
  for (const TemporaryFolder* folder : {&first, &second}) {
    ASSERT_TRUE(fs::is_directory(folder->path())) << folder->path();
    EXPECT_TRUE(fs::is_empty(folder->path()));
    // (A name in the temporary folder, whether its path ends in a separator or not.)
    EXPECT_EQ(fs::path(folder->path()).parent_path(),
              (fs::temp_directory_path() / "x").parent_path());
    // The test's name, the process, a random number.
    const std::string name = fs::path(folder->path()).filename().string();
    const std::string prefix =
        "tarv-TemporaryFolder.IsANewEmptyFolderOfTheTestsOwnUnderTheTemporaryFolder-" +
        std::to_string(processId()) + "-";
    // Stops the test on a mismatch, since substr() below throws when the name is shorter than the
    // prefix.
    ASSERT_THAT(name, StartsWith(prefix));
    const std::string random = name.substr(prefix.size());
    // Checked apart from the digits: the search below finds nothing in an empty string either.
    EXPECT_FALSE(random.empty());
    EXPECT_EQ(random.find_first_not_of("0123456789"), std::string::npos) << name;
  }
}

TEST(TemporaryFolder, GoesWithEverythingInIt) {
  // Declared outside the block, so the path can still be looked up once the folder object is gone.
  std::string path;
  {
    const TemporaryFolder folder;
    path = folder.path();
    folder.write("file", "text");
    fs::create_directories(fs::path(folder.path()) / "a" / "b");
    // The unnamed stream closes at the end of this statement, before the folder is removed;
    // Windows may refuse to delete an open file.
    std::ofstream(fs::path(folder.path()) / "a" / "b" / "deep") << "x";
  }
  EXPECT_FALSE(fs::exists(path)) << path;
}

TEST(TemporaryFolder, WritesAndReadsFilesByteForByte) {
  const TemporaryFolder folder;
  // The length is given because a plain literal would end at the NUL, after 9 of the 15 bytes.
  const std::string content("line\r\nnul\0\xff end", 15);
  const std::string file = folder.write("data.bin", content);
  EXPECT_EQ(file, folder.file("data.bin"));
  EXPECT_EQ(fs::path(file).parent_path(), fs::path(folder.path()));
  EXPECT_EQ(fs::file_size(file), content.size());
  EXPECT_EQ(readFile(file), content);
  // Writing again replaces the content.
  folder.write("data.bin", "short");
  EXPECT_EQ(readFile(file), "short");
  EXPECT_FALSE(fs::exists(folder.file("not-written")));
}

TEST(TemporaryFolder, WhatCannotBeWrittenOrReadIsAnError) {
  const TemporaryFolder folder;
  try {
    folder.write("no-such-folder/file", "text");
    FAIL() << "wrote into a folder that does not exist";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot write " + folder.file("no-such-folder/file")));
  }
  EXPECT_THROW(readFile(folder.file("absent")), std::runtime_error);
}

}  // namespace
}  // namespace kiv::testing
