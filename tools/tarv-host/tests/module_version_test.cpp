// The version read from a module library's file: the built module's, and files that carry
// none, broken or cut short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_version.h"
#include "temporary_folder.h"

#if !defined(TARV_MODULE_LIBRARY_PATH) || !defined(TARV_VERSION)
#error "the build passes the built module library's path and the project's version"
#endif

namespace {

using kiv::host::ModuleVersionError;
using kiv::host::moduleVersionOf;
using ::testing::HasSubstr;

std::vector<unsigned char> bytesOf(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

std::vector<unsigned char> builtModule() {
  const std::string bytes = kiv::testing::readFile(TARV_MODULE_LIBRARY_PATH);
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// The message moduleVersionOf throws for `file`, or "" when it returns a version.
std::string failureOf(const std::vector<unsigned char>& file) {
  try {
    moduleVersionOf(file);
  } catch (const ModuleVersionError& error) {
    return error.what();
  }
  return "";
}

TEST(ModuleVersionTest, TheBuiltModuleCarriesTheProjectsVersion) {
  EXPECT_EQ(moduleVersionOf(builtModule()), TARV_VERSION);
  EXPECT_EQ(kiv::host::readModuleVersion(TARV_MODULE_LIBRARY_PATH), TARV_VERSION);
  EXPECT_EQ(
      kiv::host::moduleVersionText(TARV_MODULE_LIBRARY_PATH),
      std::string("module library ") + TARV_MODULE_LIBRARY_PATH + ": version " TARV_VERSION "\n");
}

TEST(ModuleVersionTest, FilesWithoutAVersionAreNamedWithWhatIsMissing) {
  struct Case {
    std::string bytes;
    const char* failure;
  };
  const Case cases[] = {
      {"", "neither an ELF nor a PE file"},
      {"mode Online\n", "neither an ELF nor a PE file"},
      {"MZ", "the file is truncated"},
      {"MZ" + std::string(58, '\0') + std::string("\x40\0\0\0NE\0\0", 8), "no PE signature"},
      {"\x7f"
       "ELF",
       "the file is truncated"},
      {"\x7f"
       "ELF" +
           std::string("\x03\x01", 2) + std::string(58, '\0'),
       "unknown ELF class"},
      {"\x7f"
       "ELF" +
           std::string("\x02\x02", 2) + std::string(58, '\0'),
       "not a little-endian ELF file"},
      // A 64-bit header without sections.
      {"\x7f"
       "ELF" +
           std::string("\x02\x01", 2) + std::string(58, '\0'),
       "it has no package note"},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(failureOf(bytesOf(row.bytes)), row.failure) << testing::PrintToString(row.bytes);
  }
}

// The version's key damaged in the built module: the reader says what it did not find.
TEST(ModuleVersionTest, ADamagedVersionIsNoVersion) {
  std::vector<unsigned char> file = builtModule();
#if defined(_WIN32)
  // "ProductVersion" in UTF-16.
  std::string key;
  for (const char c : std::string("ProductVersion")) key += std::string{c, '\0'};
  const char* expected = "its version resource has no ProductVersion";
#else
  const std::string key = "\"version\"";
  const char* expected = "its package note has no \"version\"";
#endif
  // Every copy of the key (the debug information may hold one too).
  const std::string text(file.begin(), file.end());
  std::size_t copies = 0;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    file[at + 2] = 'X';
    ++copies;
  }
  ASSERT_GT(copies, 0u);
  EXPECT_EQ(failureOf(file), expected);
}

// Cut short anywhere, the module gives either its whole version or an error, never a wrong
// version and never a read outside the file.
TEST(ModuleVersionTest, ACutShortFileGivesItsVersionOrAnError) {
  const std::vector<unsigned char> file = builtModule();
  ASSERT_GT(file.size(), 4096u);
  std::size_t failures = 0;
  std::vector<unsigned char> cut = file;
  for (std::size_t length = file.size() - 1; length > 0; length -= 1 + length / 64) {
    cut.resize(length);
    try {
      EXPECT_EQ(moduleVersionOf(cut), TARV_VERSION) << "cut at " << length;
    } catch (const ModuleVersionError&) {
      ++failures;
    }
    if (length <= 1 + length / 64) break;
  }
  EXPECT_GT(failures, 0u);
}

TEST(ModuleVersionTest, AFileThatCannotBeReadIsNamed) {
  const kiv::testing::TemporaryFolder folder;
  const std::string missing = folder.path() + "/missing.so";
  try {
    kiv::host::readModuleVersion(missing);
    ADD_FAILURE() << "no error for " << missing;
  } catch (const ModuleVersionError& error) {
    EXPECT_EQ(std::string(error.what()), "cannot read " + missing);
  }
  const std::string text = folder.write("text.so", "not a library\n");
  try {
    kiv::host::readModuleVersion(text);
    ADD_FAILURE() << "no error for " << text;
  } catch (const ModuleVersionError& error) {
    EXPECT_EQ(std::string(error.what()),
              text + " carries no version: neither an ELF nor a PE file");
  }
}

}  // namespace
