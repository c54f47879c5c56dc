// The export and import tables of a PE file (32 or 64 bit), read from the file itself: what a
// Windows binary of ours exports and which DLLs and names it imports. Windows only.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::testing::pe {

// Converts byte by byte in the current C locale. The lambda takes unsigned char because
// std::tolower is undefined for negative values, which a plain char above 127 can be.
inline std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The export and import tables of one PE file (32 or 64 bit).
struct PeTables {
  std::vector<std::string> exportedNames;
  std::size_t exportedFunctions = 0;  // named and ordinal-only
  std::set<std::string> importedDlls;   // lower case, delay-loaded ones included
  // The names imported from each DLL of the import table (lower case), "#<ordinal>" for an
  // import by ordinal.
  std::map<std::string, std::vector<std::string>> importedNames;
};

// Holds the whole file in memory and turns the relative virtual addresses in its tables into file
// offsets through the section headers. Reads of structures and names are checked against the
// file's size, and a malformed file ends in a std::runtime_error that names the path.
class PeReader {
 public:
  explicit PeReader(const std::string& path) : path_(path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path);
    image_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  // The order matters: the headers lead to the section table, and sections_ must be filled before
  // the first offsetOf call, which searches it.
  PeTables read() const {
    const auto& dos = at<IMAGE_DOS_HEADER>(0);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE) fail("no MZ header");
    const auto ntOffset = static_cast<std::size_t>(dos.e_lfanew);
    if (at<DWORD>(ntOffset) != IMAGE_NT_SIGNATURE) fail("no PE signature");
    const auto& fileHeader = at<IMAGE_FILE_HEADER>(ntOffset + sizeof(DWORD));
    const std::size_t optionalOffset = ntOffset + sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER);
    // The magic is read on its own first, since it decides which of the two optional header
    // layouts applies.
    const WORD magic = at<WORD>(optionalOffset);
    const IMAGE_DATA_DIRECTORY* directories = nullptr;
    DWORD directoryCount = 0;
    const bool wide = magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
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
    // The section table follows the optional header at the size the file states, which need not
    // equal the size of the structure used above.
    const std::size_t sectionOffset = optionalOffset + fileHeader.SizeOfOptionalHeader;
    for (WORD i = 0; i < fileHeader.NumberOfSections; ++i) {
      sections_.push_back(at<IMAGE_SECTION_HEADER>(sectionOffset + i * sizeof(IMAGE_SECTION_HEADER)));
    }
    // A file may carry fewer directories than the format defines; one beyond its count reads as
    // zero, which the checks below take as an absent table.
    auto directory = [&](DWORD index) {
      return index < directoryCount ? directories[index] : IMAGE_DATA_DIRECTORY{0, 0};
    };

    PeTables tables;
    const IMAGE_DATA_DIRECTORY exports = directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    if (exports.VirtualAddress != 0) {
      const auto& exportDirectory = at<IMAGE_EXPORT_DIRECTORY>(offsetOf(exports.VirtualAddress));
      tables.exportedFunctions = exportDirectory.NumberOfFunctions;
      for (DWORD i = 0; i < exportDirectory.NumberOfNames; ++i) {
        // Two translations are needed: AddressOfNames locates an array of 4-byte addresses, and
        // each of those locates a name.
        const DWORD nameRva = at<DWORD>(offsetOf(exportDirectory.AddressOfNames) + i * sizeof(DWORD));
        tables.exportedNames.push_back(stringAt(offsetOf(nameRva)));
      }
    }
    const IMAGE_DATA_DIRECTORY imports = directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (imports.VirtualAddress != 0) {
      // An entry without a name ends the table; the directory's size is not consulted.
      for (std::size_t entry = offsetOf(imports.VirtualAddress);; entry += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto& descriptor = at<IMAGE_IMPORT_DESCRIPTOR>(entry);
        if (descriptor.Name == 0) break;
        const std::string dll = lowerCase(stringAt(offsetOf(descriptor.Name)));
        tables.importedDlls.insert(dll);
        // The lookup table, or where a linker left it out the address table before binding.
        const DWORD thunks =
            descriptor.OriginalFirstThunk != 0 ? descriptor.OriginalFirstThunk : descriptor.FirstThunk;
        // This creates the DLL's entry even when no name follows, and a DLL with several
        // descriptors gathers its names in one list.
        std::vector<std::string>& names = tables.importedNames[dll];
        for (std::size_t thunk = offsetOf(thunks);; thunk += wide ? 8 : 4) {
          const ULONGLONG value = wide ? at<ULONGLONG>(thunk) : at<DWORD>(thunk);
          if (value == 0) break;
          const ULONGLONG ordinalFlag = wide ? IMAGE_ORDINAL_FLAG64 : IMAGE_ORDINAL_FLAG32;
          // The top bit marks an import by ordinal, held in the low 16 bits: in a 32-bit file
          // 0x80000005 becomes "#5".
          if ((value & ordinalFlag) != 0) {
            names.push_back("#" + std::to_string(value & 0xFFFF));
          } else {
            // IMAGE_IMPORT_BY_NAME: a 16-bit hint, then the name.
            names.push_back(stringAt(offsetOf(static_cast<DWORD>(value)) + sizeof(WORD)));
          }
        }
      }
    }
    const IMAGE_DATA_DIRECTORY delayed = directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT);
    if (delayed.VirtualAddress != 0) {
      // Only the DLL names are taken here, so a DLL that is solely delay-loaded has no entry in
      // importedNames.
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
    // The first test keeps the subtraction from wrapping. With 100 bytes, a 4-byte read at offset
    // 98 fails because only 2 remain.
    if (offset > image_.size() || image_.size() - offset < sizeof(T)) fail("truncated");
    return *reinterpret_cast<const T*>(image_.data() + offset);
  }

  std::string stringAt(std::size_t offset) const {
    if (offset >= image_.size()) fail("name outside the file");
    const char* start = image_.data() + offset;
    // The search stops at the end of the file, so a name lacking its terminator is reported rather
    // than read past the buffer.
    const void* end = std::memchr(start, '\0', image_.size() - offset);
    if (end == nullptr) fail("unterminated name");
    return std::string(start, static_cast<const char*>(end));
  }

  // For a section at address 0x1000 with its data at file offset 0x400, address 0x1010 gives
  // 0x410.
  std::size_t offsetOf(DWORD rva) const {
    for (const IMAGE_SECTION_HEADER& section : sections_) {
      const DWORD size = std::max(section.Misc.VirtualSize, section.SizeOfRawData);
      // The lower bound comes first because the unsigned subtraction would wrap for an address
      // before the section.
      if (rva >= section.VirtualAddress && rva - section.VirtualAddress < size) {
        return section.PointerToRawData + (rva - section.VirtualAddress);
      }
    }
    fail("address " + std::to_string(rva) + " in no section");
  }

  std::string path_;
  std::vector<char> image_;
  // Mutable because read() is const yet fills it.
  mutable std::vector<IMAGE_SECTION_HEADER> sections_;
};

// The result owns copies of all its strings, so it outlives the temporary reader and its file
// image.
inline PeTables tablesOf(const std::string& path) { return PeReader(path).read(); }

}  // namespace kiv::testing::pe
