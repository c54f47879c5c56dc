// The export and import tables of a PE file (32 or 64 bit), read from the file itself: what a
// Windows binary of ours exports and which DLLs and names it imports; and its version
// resource (VS_VERSIONINFO). Windows only.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::testing::pe {

// DLL names compare without regard to case, and different linkers may write them differently, so
// callers should look them up in this lower-case form.
inline std::string lowerCase(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 0x7F can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The export and import tables of one PE file (32 or 64 bit).
struct PeTables {
  std::vector<std::string> exportedNames;
  std::size_t exportedFunctions = 0;   // named and ordinal-only
  std::set<std::string> importedDlls;  // lower case, delay-loaded ones included
  // The names imported from each DLL of the import table (lower case), "#<ordinal>" for an
  // import by ordinal.
  std::map<std::string, std::vector<std::string>> importedNames;
};

// A binary's VS_VERSIONINFO resource: the fixed part and the texts of its string tables (the
// keys of every table, for example "ProductVersion"), in UTF-8.
struct VersionResource {
  VS_FIXEDFILEINFO fixed{};
  std::map<std::string, std::string> strings;
};

// Holds the whole file in memory and turns addresses in the loaded image (RVAs) into file offsets.
// Both public methods call headers() first: it fills sections_, without which offsetOf() finds no
// address, and wide_, which sets the import entry size. Data goes through the bounds checks of
// at() and stringAt(), so a truncated or malformed file ends in a std::runtime_error that names
// the path.
class PeReader {
 public:
  explicit PeReader(const std::string& path) : path_(path) {
    // Binary mode matters: on Windows, text mode would translate line ends and shift the offsets
    // after them.
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path);
    image_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  PeTables read() const {
    const std::vector<IMAGE_DATA_DIRECTORY> directories = headers();
    const bool wide = wide_;
    auto directory = [&](DWORD index) {
      // A file may carry fewer directories than the index asked for; the zero entry makes such a
      // table look absent, as the address checks below expect.
      return index < directories.size() ? directories[index] : IMAGE_DATA_DIRECTORY{0, 0};
    };

    PeTables tables;
    const IMAGE_DATA_DIRECTORY exports = directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    if (exports.VirtualAddress != 0) {
      const auto& exportDirectory = at<IMAGE_EXPORT_DIRECTORY>(offsetOf(exports.VirtualAddress));
      tables.exportedFunctions = exportDirectory.NumberOfFunctions;
      for (DWORD i = 0; i < exportDirectory.NumberOfNames; ++i) {
        const DWORD nameRva =
            at<DWORD>(offsetOf(exportDirectory.AddressOfNames) + i * sizeof(DWORD));
        tables.exportedNames.push_back(stringAt(offsetOf(nameRva)));
      }
    }
    const IMAGE_DATA_DIRECTORY imports = directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (imports.VirtualAddress != 0) {
      // The table ends at a descriptor whose Name is zero; the directory's Size is not consulted.
      // If that terminator is missing, the loop stops by an exception from one of the checked
      // reads.
      for (std::size_t entry = offsetOf(imports.VirtualAddress);;
           entry += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto& descriptor = at<IMAGE_IMPORT_DESCRIPTOR>(entry);
        if (descriptor.Name == 0) break;
        const std::string dll = lowerCase(stringAt(offsetOf(descriptor.Name)));
        tables.importedDlls.insert(dll);
        // The lookup table, or where a linker left it out the address table before binding.
        const DWORD thunks = descriptor.OriginalFirstThunk != 0 ? descriptor.OriginalFirstThunk
                                                                : descriptor.FirstThunk;
        // Taking the reference creates the entry even when the DLL has no thunks, and a DLL with
        // two descriptors gets its names appended to one list.
        std::vector<std::string>& names = tables.importedNames[dll];
        // Thunks are 8 bytes wide in a 64-bit file and 4 in a 32-bit one; a zero thunk ends the
        // list.
        for (std::size_t thunk = offsetOf(thunks);; thunk += wide ? 8 : 4) {
          const ULONGLONG value = wide ? at<ULONGLONG>(thunk) : at<DWORD>(thunk);
          if (value == 0) break;
          const ULONGLONG ordinalFlag = wide ? IMAGE_ORDINAL_FLAG64 : IMAGE_ORDINAL_FLAG32;
          // The top bit of a thunk marks an import by ordinal, with the number in the low 16 bits:
          // 0x80000011 in a 32-bit file gives "#17". Without that bit the value is the RVA of a
          // hint and name.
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
      for (std::size_t entry = offsetOf(delayed.VirtualAddress);;
           entry += sizeof(IMAGE_DELAYLOAD_DESCRIPTOR)) {
        const auto& descriptor = at<IMAGE_DELAYLOAD_DESCRIPTOR>(entry);
        if (descriptor.DllNameRVA == 0) break;
        // Only the DLL's name is recorded for a delay-loaded import; importedNames gets no entry
        // for it.
        tables.importedDlls.insert(lowerCase(stringAt(offsetOf(descriptor.DllNameRVA))));
      }
    }
    return tables;
  }

  // The version resource, or none.
  std::optional<VersionResource> versionResource() const {
    const std::vector<IMAGE_DATA_DIRECTORY> directories = headers();
    if (directories.size() <= IMAGE_DIRECTORY_ENTRY_RESOURCE) return std::nullopt;
    const IMAGE_DATA_DIRECTORY resources = directories[IMAGE_DIRECTORY_ENTRY_RESOURCE];
    if (resources.VirtualAddress == 0) return std::nullopt;
    const std::size_t root = offsetOf(resources.VirtualAddress);
    // Type RT_VERSION, then its first name and its first language.
    std::optional<DWORD> entry = entryOf(root, 16);
    if (!entry) return std::nullopt;
    for (int level = 0; level < 2; ++level) {
      if ((*entry & IMAGE_RESOURCE_DATA_IS_DIRECTORY) == 0)
        fail("version resource without a name or a language");
      // The high bit only says that the entry leads to another directory; the remaining 31 bits
      // are an offset from the resource root, so 0x80000018 means root + 0x18.
      entry = entryOf(root + (*entry & 0x7FFFFFFF), std::nullopt);
      if (!entry) fail("empty version resource directory");
    }
    if ((*entry & IMAGE_RESOURCE_DATA_IS_DIRECTORY) != 0) fail("version resource nested too deep");
    // Two kinds of address meet here: the data entry lies at an offset from the resource root,
    // while its OffsetToData is an RVA and has to go through the section table.
    const auto& data = at<IMAGE_RESOURCE_DATA_ENTRY>(root + *entry);
    const std::size_t start = offsetOf(data.OffsetToData);
    // Comparing start first keeps the subtraction from wrapping around.
    if (start > image_.size() || image_.size() - start < data.Size)
      fail("version resource outside the file");

    VersionResource version;
    const Node info = nodeAt(start, start + data.Size);
    if (info.key != "VS_VERSION_INFO") fail("version resource without VS_VERSION_INFO");
    if (info.valueSize < sizeof(VS_FIXEDFILEINFO)) fail("version resource without fixed file info");
    version.fixed = at<VS_FIXEDFILEINFO>(info.value);
    if (version.fixed.dwSignature != 0xFEEF04BD) fail("fixed file info without its signature");
    // Each step moves on to the aligned end of the block just read. nodeAt() refuses lengths below
    // 6, so the offset grows every time and the loop ends.
    for (std::size_t child = info.children; child < info.end;) {
      const Node block = nodeAt(child, info.end);
      // Blocks with other keys are stepped over.
      if (block.key == "StringFileInfo") {
        for (std::size_t table = block.children; table < block.end;) {
          const Node strings = nodeAt(table, block.end);
          for (std::size_t item = strings.children; item < strings.end;) {
            const Node text = nodeAt(item, strings.end);
            // valueSize is in bytes and utf16At() counts 16-bit units, hence the halving. When
            // several tables hold the same key, the last one read wins.
            version.strings[text.key] = utf16At(text.value, text.valueSize / 2);
            item = aligned(text.end);
          }
          table = aligned(strings.end);
        }
      }
      child = aligned(block.end);
    }
    return version;
  }

 private:
  // One node of a VS_VERSIONINFO tree: its key, its value (size in bytes) and its children.
  struct Node {
    std::string key;
    // This, children and end are offsets in the file, not relative to the node.
    std::size_t value = 0;
    std::size_t valueSize = 0;
    std::size_t children = 0;
    std::size_t end = 0;
  };

  // Rounds up to a multiple of four: 38 becomes 40, and 40 stays.
  static std::size_t aligned(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

  // Reads the node at `offset`, which must end by `limit`, the end of its parent. Three 16-bit
  // fields (length, value length, type) come first, then the zero-terminated UTF-16 key, the value
  // and the children, the last two on four-byte boundaries.
  Node nodeAt(std::size_t offset, std::size_t limit) const {
    const WORD length = at<WORD>(offset);
    const WORD valueLength = at<WORD>(offset + 2);
    const WORD type = at<WORD>(offset + 4);
    if (length < 6 || offset + length > limit) fail("version resource node of a bad size");
    Node node;
    node.end = offset + length;
    std::size_t key = offset + 6;
    // Each unit is cut to its low byte, which is enough for ASCII keys such as those compared
    // above.
    for (; key + 2 <= node.end && at<WORD>(key) != 0; key += 2) {
      node.key += static_cast<char>(at<WORD>(key));
    }
    // Skips the key's terminator, then the padding. For "VS_VERSION_INFO" in a node at offset 0,
    // the 15 units end at 36, the terminator at 38, and the value starts at 40.
    node.value = aligned(key + 2);
    node.valueSize = type == 1 ? valueLength * 2u : valueLength;  // text: in characters
    node.children = aligned(node.value + node.valueSize);
    if (node.value + node.valueSize > node.end) fail("version resource value past its node");
    return node;
  }

  // UTF-16 text (up to `units` units or its terminating zero) as UTF-8; BMP characters only.
  std::string utf16At(std::size_t offset, std::size_t units) const {
    std::string text;
    for (std::size_t i = 0; i < units; ++i) {
      const WORD unit = at<WORD>(offset + 2 * i);
      if (unit == 0) break;
      if (unit < 0x80) {
        text += static_cast<char>(unit);
      } else if (unit < 0x800) {
        // Two bytes, with 5 and 6 bits of the unit: U+00E9 becomes C3 A9.
        text += static_cast<char>(0xC0 | (unit >> 6));
        text += static_cast<char>(0x80 | (unit & 0x3F));
      } else {
        // Three bytes, with 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
        text += static_cast<char>(0xE0 | (unit >> 12));
        text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (unit & 0x3F));
      }
    }
    return text;
  }

  // What the entry of the resource directory at `directory` with the numeric id `id` (the first
  // entry for none) points to, relative to the resource root; none when it has no such entry.
  std::optional<DWORD> entryOf(std::size_t directory, std::optional<WORD> id) const {
    const auto& header = at<IMAGE_RESOURCE_DIRECTORY>(directory);
    const std::size_t count = std::size_t{header.NumberOfNamedEntries} + header.NumberOfIdEntries;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& entry =
          at<IMAGE_RESOURCE_DIRECTORY_ENTRY>(directory + sizeof(IMAGE_RESOURCE_DIRECTORY) +
                                             i * sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY));
      // Id shares its storage with the name offset, so it means something only when NameIsString
      // is clear. The returned value keeps its high bit, by which the caller tells a directory
      // from a data entry.
      if (!id || (!entry.NameIsString && entry.Id == *id)) return entry.OffsetToData;
    }
    return std::nullopt;
  }

  // The data directories, after reading the headers and the section table.
  std::vector<IMAGE_DATA_DIRECTORY> headers() const {
    const auto& dos = at<IMAGE_DOS_HEADER>(0);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE) fail("no MZ header");
    // A negative e_lfanew turns into a huge offset here, which at() then rejects.
    const auto ntOffset = static_cast<std::size_t>(dos.e_lfanew);
    if (at<DWORD>(ntOffset) != IMAGE_NT_SIGNATURE) fail("no PE signature");
    const auto& fileHeader = at<IMAGE_FILE_HEADER>(ntOffset + sizeof(DWORD));
    const std::size_t optionalOffset = ntOffset + sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER);
    const WORD magic = at<WORD>(optionalOffset);
    const IMAGE_DATA_DIRECTORY* directories = nullptr;
    DWORD directoryCount = 0;
    wide_ = magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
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
    // equal the size of the structure.
    const std::size_t sectionOffset = optionalOffset + fileHeader.SizeOfOptionalHeader;
    // Clearing first lets headers() run again on the same reader without doubling the sections.
    sections_.clear();
    for (WORD i = 0; i < fileHeader.NumberOfSections; ++i) {
      sections_.push_back(
          at<IMAGE_SECTION_HEADER>(sectionOffset + i * sizeof(IMAGE_SECTION_HEADER)));
    }
    // The count comes from the file, so it is capped at 16, the length of the DataDirectory array.
    return std::vector<IMAGE_DATA_DIRECTORY>(directories,
                                             directories + std::min<DWORD>(directoryCount, 16));
  }

  // Being noreturn lets offsetOf() end in this call without a return value.
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(path_ + ": " + what);
  }

  // The reference points into image_, which is not changed after the constructor, so it lasts as
  // long as the reader.
  template <typename T>
  const T& at(std::size_t offset) const {
    if (offset > image_.size() || image_.size() - offset < sizeof(T)) fail("truncated");
    return *reinterpret_cast<const T*>(image_.data() + offset);
  }

  // The search for the terminator is limited to the bytes left in the file.
  std::string stringAt(std::size_t offset) const {
    if (offset >= image_.size()) fail("name outside the file");
    const char* start = image_.data() + offset;
    const void* end = std::memchr(start, '\0', image_.size() - offset);
    if (end == nullptr) fail("unterminated name");
    return std::string(start, static_cast<const char*>(end));
  }

  // Finds the section that covers the address and applies its shift: with VirtualAddress 0x1000
  // and PointerToRawData 0x400, RVA 0x1234 gives 0x634. The result is not checked against the file
  // size here; that is left to the reads that use it.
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
  // Mutable, like wide_, because the const methods refill it through headers(); one reader must
  // therefore not be used from several threads at once.
  mutable std::vector<IMAGE_SECTION_HEADER> sections_;
  mutable bool wide_ = false;
};

inline PeTables tablesOf(const std::string& path) { return PeReader(path).read(); }

// A file without a version resource gives none, whereas a malformed one throws.
inline std::optional<VersionResource> versionResourceOf(const std::string& path) {
  return PeReader(path).versionResource();
}

}  // namespace kiv::testing::pe
