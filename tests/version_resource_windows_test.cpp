// The version resource of every Windows binary we ship, read from the file by the project's
// PE reader and by the system (GetFileVersionInfo, what file properties show): the project's
// version as text and as numbers, the file's own name, the product and the copyright. The
// compiler's runtime DLLs beside them carry none of ours.
//
// TARV_SHIPPED_BINARIES and TARV_RUNTIME_DLLS are comma-separated file names of this
// program's folder; TARV_VERSION, TARV_PRODUCT_NAME and TARV_COPYRIGHT_HOLDER (the year and
// the holder after "Copyright (c) ") what the resource says.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "pe_image.h"
#include "program_folder.h"

#if !defined(TARV_SHIPPED_BINARIES) || !defined(TARV_RUNTIME_DLLS) || !defined(TARV_VERSION) || \
    !defined(TARV_PRODUCT_NAME) || !defined(TARV_COPYRIGHT_HOLDER)
#error "the build passes the shipped binaries, the runtime DLLs and what their resources say"
#endif

namespace {

using kiv::testing::pe::VersionResource;
using kiv::testing::pe::versionResourceOf;
using ::testing::IsEmpty;
using ::testing::Not;

std::vector<std::string> listOf(const std::string& list) {
  std::vector<std::string> names;
  std::stringstream stream(list);
  for (std::string name; std::getline(stream, name, ',');) {
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// The project's version as the four 16-bit numbers of VS_FIXEDFILEINFO.
std::vector<DWORD> versionNumbers() {
  std::vector<DWORD> numbers;
  std::stringstream stream(TARV_VERSION);
  for (std::string part; std::getline(stream, part, '.');) {
    numbers.push_back(static_cast<DWORD>(std::stoul(part)));
  }
  numbers.resize(4, 0);
  return numbers;
}

// A text of the binary's version resource as the system reads it ("" when it has none).
std::string systemVersionText(const std::string& path, const std::string& key) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return "";
  std::vector<char> data(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, data.data())) return "";
  char* value = nullptr;
  UINT length = 0;
  const std::string query = "\\StringFileInfo\\040904B0\\" + key;
  if (!VerQueryValueA(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) ||
      value == nullptr) {
    return "";
  }
  return std::string(value, strnlen(value, length));
}

TEST(VersionResource, EveryShippedBinaryCarriesTheProjectsVersion) {
  const std::vector<std::string> binaries = listOf(TARV_SHIPPED_BINARIES);
  ASSERT_EQ(binaries.size(), 8u) << TARV_SHIPPED_BINARIES;
  const std::vector<DWORD> numbers = versionNumbers();
  for (const std::string& name : binaries) {
    SCOPED_TRACE(name);
    const std::string path = kiv::testing::besideProgram(name);
    const std::optional<VersionResource> version = versionResourceOf(path);
    ASSERT_TRUE(version.has_value());
    const auto& strings = version->strings;
    auto text = [&](const std::string& key) {
      const auto found = strings.find(key);
      return found == strings.end() ? std::string("<none>") : found->second;
    };
    EXPECT_EQ(text("FileVersion"), TARV_VERSION);
    EXPECT_EQ(text("ProductVersion"), TARV_VERSION);
    EXPECT_EQ(text("ProductName"), TARV_PRODUCT_NAME);
    EXPECT_EQ(text("LegalCopyright"), "Copyright (c) " TARV_COPYRIGHT_HOLDER);
    EXPECT_EQ(text("OriginalFilename"), name);
    EXPECT_THAT(text("FileDescription"), Not(IsEmpty()));

    const VS_FIXEDFILEINFO& fixed = version->fixed;
    EXPECT_EQ(fixed.dwFileVersionMS, numbers[0] << 16 | numbers[1]);
    EXPECT_EQ(fixed.dwFileVersionLS, numbers[2] << 16 | numbers[3]);
    EXPECT_EQ(fixed.dwProductVersionMS, fixed.dwFileVersionMS);
    EXPECT_EQ(fixed.dwProductVersionLS, fixed.dwFileVersionLS);
    const bool program = name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0;
    EXPECT_EQ(fixed.dwFileType, program ? DWORD{VFT_APP} : DWORD{VFT_DLL});

    // The system reads the same.
    for (const char* key :
         {"FileVersion", "ProductVersion", "OriginalFilename", "FileDescription"}) {
      EXPECT_EQ(systemVersionText(path, key), text(key)) << key;
    }
  }
}

TEST(VersionResource, TheRuntimeDllsCarryNoneOfOurs) {
  const std::vector<std::string> dlls = listOf(TARV_RUNTIME_DLLS);
  ASSERT_FALSE(dlls.empty());
  for (const std::string& name : dlls) {
    const std::optional<VersionResource> version =
        versionResourceOf(kiv::testing::besideProgram(name));
    if (!version) continue;
    const auto product = version->strings.find("ProductName");
    if (product != version->strings.end()) {
      EXPECT_NE(product->second, TARV_PRODUCT_NAME) << name;
    }
  }
}

}  // namespace
