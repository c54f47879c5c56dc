// What the built Windows binaries export and import, read from their PE headers:
//  - the module DLL exports one name, GetQel2Module, undecorated, and nothing by ordinal;
//  - it imports only system DLLs, the shared C++ runtime and the platform libraries it links;
//  - (MinGW) every DLL and program of ours imports the shared C++ runtime instead of carrying a
//    copy of its own, so that exceptions can cross between them.
//
// TARV_MODULE_LIBRARY_PATH is the module DLL; TARV_PLATFORM_LIBRARIES and TARV_RUNTIME_DLLS
// are comma-separated file names. All binaries sit in this program's folder.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "pe_image.h"
#include "program_folder.h"

namespace {

using kiv::testing::pe::lowerCase;
using kiv::testing::pe::PeTables;
using kiv::testing::pe::tablesOf;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

std::set<std::string> lowerCaseSet(const std::string& list) {
  std::set<std::string> names;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    if (end > start) names.insert(lowerCase(list.substr(start, end - start)));
    start = end + 1;
  }
  return names;
}

// DLLs of the system itself, of any Windows toolchain's C runtime and of MSVC's C++ runtime.
bool isSystemDll(const std::string& name) {
  static const std::set<std::string> exact = {"kernel32.dll", "ntdll.dll", "msvcrt.dll",
                                              "ucrtbase.dll", "ucrtbased.dll"};
  static const char* const prefixes[] = {"api-ms-win-", "vcruntime140", "msvcp140"};
  if (exact.count(name) != 0) return true;
  return std::any_of(std::begin(prefixes), std::end(prefixes), [&](const char* prefix) {
    return name.compare(0, std::strlen(prefix), prefix) == 0;
  });
}

TEST(ModuleDll, ExportsGetQel2ModuleAloneUndecorated) {
  const PeTables tables = tablesOf(TARV_MODULE_LIBRARY_PATH);
  EXPECT_THAT(tables.exportedNames, ElementsAre("GetQel2Module"));
  EXPECT_EQ(tables.exportedFunctions, 1u) << "exports by ordinal alone";
}

TEST(ModuleDll, ImportsOnlySystemDllsTheRuntimeAndItsPlatformLibraries) {
  const PeTables tables = tablesOf(TARV_MODULE_LIBRARY_PATH);
  const std::set<std::string> platform = lowerCaseSet(TARV_PLATFORM_LIBRARIES);
  const std::set<std::string> runtime = lowerCaseSet(TARV_RUNTIME_DLLS);
  for (const std::string& dll : tables.importedDlls) {
    EXPECT_TRUE(isSystemDll(dll) || platform.count(dll) != 0 || runtime.count(dll) != 0)
        << "the module imports " << dll;
  }
  // The module calls into every platform library and into the C++ runtime.
  EXPECT_THAT(tables.importedDlls, IsSupersetOf(platform));
  EXPECT_THAT(tables.importedDlls, IsSupersetOf(runtime));
}

#if defined(__MINGW32__)
std::vector<std::string> programsIn(const std::string& folder) {
  std::vector<std::string> paths;
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((folder + "\\*.exe").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return paths;
  do {
    paths.push_back(folder + "\\" + found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return paths;
}

// Every program (all of them C++), the module and the platform libraries: none may carry a
// private copy of libgcc's unwinder or of libstdc++, which is what a static runtime link makes.
TEST(SharedRuntime, ProgramsModuleAndPlatformLibrariesImportTheRuntimeDlls) {
  const std::set<std::string> runtime = lowerCaseSet(TARV_RUNTIME_DLLS);
  const std::string folder = kiv::testing::programFolder();
  std::vector<std::string> binaries = programsIn(folder);
  binaries.push_back(TARV_MODULE_LIBRARY_PATH);
  for (const std::string& platformLibrary : lowerCaseSet(TARV_PLATFORM_LIBRARIES)) {
    binaries.push_back(folder + "\\" + platformLibrary);
  }
  for (const std::string& path : binaries) {
    const PeTables tables = tablesOf(path);
    for (const std::string& dll : runtime) {
      if (dll.compare(0, 8, "libgcc_s") == 0 || dll.compare(0, 9, "libstdc++") == 0) {
        EXPECT_EQ(tables.importedDlls.count(dll), 1u) << path << " does not import " << dll;
      }
    }
  }
  // This program is among them: the folder was read.
  EXPECT_GT(binaries.size(), 1u + lowerCaseSet(TARV_PLATFORM_LIBRARIES).size());
}
#endif

}  // namespace
