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
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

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

// The export and import tables of one PE file (32 or 64 bit).
struct PeTables {
  std::vector<std::string> exportedNames;
  std::size_t exportedFunctions = 0;  // named and ordinal-only
  std::set<std::string> importedDlls;   // lower case, delay-loaded ones included
};

class PeReader {
 public:
  explicit PeReader(const std::string& path) : path_(path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path);
    image_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  PeTables read() const {
    const auto& dos = at<IMAGE_DOS_HEADER>(0);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE) fail("no MZ header");
    const auto ntOffset = static_cast<std::size_t>(dos.e_lfanew);
    if (at<DWORD>(ntOffset) != IMAGE_NT_SIGNATURE) fail("no PE signature");
    const auto& fileHeader = at<IMAGE_FILE_HEADER>(ntOffset + sizeof(DWORD));
    const std::size_t optionalOffset = ntOffset + sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER);
    const WORD magic = at<WORD>(optionalOffset);
    const IMAGE_DATA_DIRECTORY* directories = nullptr;
    DWORD directoryCount = 0;
    if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
      const auto& optional = at<IMAGE_OPTIONAL_HEADER32>(optionalOffset);
      directories = optional.DataDirectory;
      directoryCount = optional.NumberOfRvaAndSizes;
    } else if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      const auto& optional = at<IMAGE_OPTIONAL_HEADER64>(optionalOffset);
      directories = optional.DataDirectory;
      directoryCount = optional.NumberOfRvaAndSizes;
    } else {
      fail("unknown optional header");
    }
    const std::size_t sectionOffset = optionalOffset + fileHeader.SizeOfOptionalHeader;
    for (WORD i = 0; i < fileHeader.NumberOfSections; ++i) {
      sections_.push_back(at<IMAGE_SECTION_HEADER>(sectionOffset + i * sizeof(IMAGE_SECTION_HEADER)));
    }
    auto directory = [&](DWORD index) {
      return index < directoryCount ? directories[index] : IMAGE_DATA_DIRECTORY{0, 0};
    };

    PeTables tables;
    const IMAGE_DATA_DIRECTORY exports = directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    if (exports.VirtualAddress != 0) {
      const auto& exportDirectory = at<IMAGE_EXPORT_DIRECTORY>(offsetOf(exports.VirtualAddress));
      tables.exportedFunctions = exportDirectory.NumberOfFunctions;
      for (DWORD i = 0; i < exportDirectory.NumberOfNames; ++i) {
        const DWORD nameRva = at<DWORD>(offsetOf(exportDirectory.AddressOfNames) + i * sizeof(DWORD));
        tables.exportedNames.push_back(stringAt(offsetOf(nameRva)));
      }
    }
    const IMAGE_DATA_DIRECTORY imports = directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (imports.VirtualAddress != 0) {
      for (std::size_t entry = offsetOf(imports.VirtualAddress);; entry += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto& descriptor = at<IMAGE_IMPORT_DESCRIPTOR>(entry);
        if (descriptor.Name == 0) break;
        tables.importedDlls.insert(lowerCase(stringAt(offsetOf(descriptor.Name))));
      }
    }
    const IMAGE_DATA_DIRECTORY delayed = directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT);
    if (delayed.VirtualAddress != 0) {
      for (std::size_t entry = offsetOf(delayed.VirtualAddress);; entry += sizeof(IMAGE_DELAYLOAD_DESCRIPTOR)) {
        const auto& descriptor = at<IMAGE_DELAYLOAD_DESCRIPTOR>(entry);
        if (descriptor.DllNameRVA == 0) break;
        tables.importedDlls.insert(lowerCase(stringAt(offsetOf(descriptor.DllNameRVA))));
      }
    }
    return tables;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(path_ + ": " + what);
  }

  template <typename T>
  const T& at(std::size_t offset) const {
    if (offset > image_.size() || image_.size() - offset < sizeof(T)) fail("truncated");
    return *reinterpret_cast<const T*>(image_.data() + offset);
  }

  std::string stringAt(std::size_t offset) const {
    if (offset >= image_.size()) fail("name outside the file");
    const char* start = image_.data() + offset;
    const void* end = std::memchr(start, '\0', image_.size() - offset);
    if (end == nullptr) fail("unterminated name");
    return std::string(start, static_cast<const char*>(end));
  }

  std::size_t offsetOf(DWORD rva) const {
    for (const IMAGE_SECTION_HEADER& section : sections_) {
      const DWORD size = std::max(section.Misc.VirtualSize, section.SizeOfRawData);
      if (rva >= section.VirtualAddress && rva - section.VirtualAddress < size) {
        return section.PointerToRawData + (rva - section.VirtualAddress);
      }
    }
    fail("address " + std::to_string(rva) + " in no section");
  }

  std::string path_;
  std::vector<char> image_;
  mutable std::vector<IMAGE_SECTION_HEADER> sections_;
};

PeTables tablesOf(const std::string& path) { return PeReader(path).read(); }

// DLLs of the system itself, of any Windows toolchain's C runtime and of MSVC's C++ runtime.
bool isSystemDll(const std::string& name) {
  static const std::set<std::string> exact = {"kernel32.dll", "ntdll.dll",    "msvcrt.dll",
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
std::string programFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  const std::string program(path, length);
  return program.substr(0, program.find_last_of("\\/"));
}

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
  const std::string folder = programFolder();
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
