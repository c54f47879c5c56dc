/*
 * Finds the version a module library carries by parsing its bytes, so the library is not loaded
 * and an ELF or PE file can be read on either system. The path is read whole into memory, the
 * leading bytes choose the format, and the parser follows offsets to a package note's JSON (ELF)
 * or to the ProductVersion string of the version resource (PE). Reads of the file go through one
 * bounds-checked view. A failure at any depth is thrown as a ModuleVersionError, which the
 * path-level function rewords with the path in front.
 */
#include "module_version.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kiv::host {
namespace {

constexpr std::uint32_t kShtNote = 7;
constexpr std::uint32_t kPackageNoteType = 0xcafe1a7eu;
constexpr std::uint32_t kRtVersion = 16;
constexpr std::size_t kResourceDirectory = 2;

// Being noreturn, it can end a function or lambda that returns a value. The messages are clauses
// that follow "carries no version: " in readModuleVersion.
[[noreturn]] void fail(const std::string& what) { throw ModuleVersionError(what); }

// Little-endian reads, bounds-checked against the whole file.
class Bytes {
 public:
  // Keeps a reference, so the vector must outlive this view.
  explicit Bytes(const std::vector<unsigned char>& data) : data_(data) {}

  std::size_t size() const { return data_.size(); }

  std::uint64_t read(std::uint64_t offset, unsigned width) const {
    // The offset is compared first, so the unsigned subtraction cannot wrap; adding offset and
    // width instead could overflow for a huge offset.
    if (offset > data_.size() || data_.size() - offset < width) fail("the file is truncated");
    std::uint64_t value = 0;
    // Goes from the last byte to the first, as the last is the most significant: bytes 10 02 give
    // 0x02, then 0x0210.
    for (unsigned i = width; i > 0; --i) value = value << 8 | data_[offset + i - 1];
    return value;
  }
  std::uint32_t u16(std::uint64_t offset) const {
    return static_cast<std::uint32_t>(read(offset, 2));
  }
  std::uint32_t u32(std::uint64_t offset) const {
    return static_cast<std::uint32_t>(read(offset, 4));
  }
  std::uint64_t u64(std::uint64_t offset) const { return read(offset, 8); }

  void require(std::uint64_t offset, std::uint64_t length) const {
    if (offset > data_.size() || data_.size() - offset < length) fail("the file is truncated");
  }
  std::string text(std::uint64_t offset, std::uint64_t length) const {
    require(offset, length);
    return std::string(reinterpret_cast<const char*>(data_.data() + offset),
                       static_cast<std::size_t>(length));
  }

 private:
  const std::vector<unsigned char>& data_;
};

// Rounds up to a multiple of `alignment`, which must not be 0: 61 with 4 gives 64 / 4 * 4 = 64,
// and 64 stays 64.
std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// The "version" of the JSON object in a package note.
std::string versionInNote(const std::string& description) {
  // The description may end in zero bytes, which the JSON parser would reject as extra text;
  // without a zero, find gives npos and the whole text is kept.
  const std::string json = description.substr(0, description.find('\0'));
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(json, error);
  if (error || !value.is_object()) fail("its package note is no JSON object");
  const boost::json::value* version = value.as_object().if_contains("version");
  if (version == nullptr || !version->is_string() || version->as_string().empty()) {
    fail("its package note has no \"version\"");
  }
  return std::string(version->as_string());
}

std::string elfVersion(const Bytes& file) {
  const unsigned elfClass = static_cast<unsigned>(file.read(4, 1));
  if (elfClass != 1 && elfClass != 2) fail("unknown ELF class");
  if (file.read(5, 1) != 1) fail("not a little-endian ELF file");
  // The 64-bit class has wider addresses and offsets, so the same header fields lie at different
  // places; each pair below is the 64-bit place, then the 32-bit one.
  const bool wide = elfClass == 2;
  const std::uint64_t sectionOffset = wide ? file.u64(0x28) : file.u32(0x20);
  const std::uint32_t entrySize = file.u16(wide ? 0x3a : 0x2e);
  const std::uint32_t count = file.u16(wide ? 0x3c : 0x30);
  // The loop strides by the file's own entry size. A size of 0 would read the same header again
  // and again, while one larger than the known fields is accepted.
  if (count != 0 && entrySize < (wide ? 64u : 40u)) fail("bad section header size");
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t header = sectionOffset + std::uint64_t{i} * entrySize;
    if (file.u32(header + 4) != kShtNote) continue;
    const std::uint64_t offset = wide ? file.u64(header + 0x18) : file.u32(header + 0x10);
    const std::uint64_t size = wide ? file.u64(header + 0x20) : file.u32(header + 0x14);
    // Only a stated alignment of 8 pads to 8; other values, 0 and 1 included, count as 4, which
    // also keeps alignUp from dividing by 0.
    const std::uint64_t alignment =
        (wide ? file.u64(header + 0x30) : file.u32(header + 0x20)) == 8 ? 8 : 4;
    file.require(offset, size);
    for (std::uint64_t note = offset; size - (note - offset) >= 12;) {
      const std::uint32_t nameSize = file.u32(note);
      const std::uint32_t descriptionSize = file.u32(note + 4);
      const std::uint32_t type = file.u32(note + 8);
      const std::uint64_t name = note + 12;
      // Name and description are each padded: for a note at 0x200 with a 4-byte name and 0x2d
      // bytes of description, the description starts at 0x210 and the next note at 0x240.
      const std::uint64_t description = alignUp(name + nameSize, alignment);
      const std::uint64_t next = alignUp(description + descriptionSize, alignment);
      // Keeps `note` at or before the section's end, without which the unsigned subtraction in the
      // loop condition would wrap and the loop would run on.
      if (next > offset + size) fail("a note runs past its section");
      // The name's size counts its closing zero, so the comparison string needs an explicit length
      // of 4 to keep that zero.
      if (type == kPackageNoteType && nameSize == 4 &&
          file.text(name, 4) == std::string("FDO\0", 4)) {
        return versionInNote(file.text(description, descriptionSize));
      }
      note = next;
    }
  }
  fail("it has no package note");
}

// One block of a VS_VERSIONINFO tree: its key, its value's place, its children's place.
struct Block {
  std::string key;
  // Places are offsets in the whole file. For a block without children, `children` may reach or
  // pass `end`, so loops over it test with < and run zero times.
  std::uint64_t value = 0;
  std::uint64_t valueLength = 0;  // in 16-bit units for text, bytes otherwise
  bool text = false;
  std::uint64_t children = 0;
  std::uint64_t end = 0;
};

// Converts at most `units` units to UTF-8, stopping at a zero. `after` receives the place behind
// that zero, or behind the last unit if there was none.
std::string utf16Text(const Bytes& file, std::uint64_t offset, std::uint64_t units,
                      std::uint64_t* after = nullptr) {
  std::string text;
  std::uint64_t at = offset;
  for (std::uint64_t i = 0; i < units; ++i, at += 2) {
    const std::uint32_t unit = file.u16(at);
    if (unit == 0) {
      at += 2;
      break;
    }
    if (unit < 0x80) {
      text += static_cast<char>(unit);
    } else if (unit < 0x800) {
      text += static_cast<char>(0xc0 | unit >> 6);
      text += static_cast<char>(0x80 | (unit & 0x3f));
    } else {
      // Three bytes carry 4, 6 and 6 bits: 0x20ac becomes e2 82 ac.
      text += static_cast<char>(0xe0 | unit >> 12);
      text += static_cast<char>(0x80 | (unit >> 6 & 0x3f));
      text += static_cast<char>(0x80 | (unit & 0x3f));
    }
  }
  if (after != nullptr) *after = at;
  return text;
}

Block blockAt(const Bytes& file, std::uint64_t offset, std::uint64_t limit) {
  Block block;
  const std::uint32_t length = file.u16(offset);
  // `limit` is the end of the enclosing block, so a child cannot reach outside its parent. The
  // minimum of 6, the size of the three fields read here, also makes every step to a next sibling
  // move forward.
  if (length < 6 || offset + length > limit) fail("its version resource is damaged");
  block.end = offset + length;
  block.valueLength = file.u16(offset + 2);
  block.text = file.u16(offset + 4) == 1;
  std::uint64_t afterKey = 0;
  block.key = utf16Text(file, offset + 6, (length - 6) / 2, &afterKey);
  block.value = alignUp(afterKey, 4);
  // A text value of 6 units takes 12 bytes; a binary length is in bytes already.
  const std::uint64_t valueBytes = block.text ? block.valueLength * 2 : block.valueLength;
  block.children = alignUp(block.value + valueBytes, 4);
  if (block.value + valueBytes > block.end) fail("its version resource is damaged");
  return block;
}

std::string versionInResource(const Bytes& file, std::uint64_t offset, std::uint64_t size) {
  const Block root = blockAt(file, offset, offset + size);
  if (root.key != "VS_VERSION_INFO") fail("its version resource is damaged");
  for (std::uint64_t at = root.children; at < root.end;) {
    const Block child = blockAt(file, at, root.end);
    if (child.key == "StringFileInfo") {
      for (std::uint64_t tableAt = child.children; tableAt < child.end;) {
        const Block table = blockAt(file, tableAt, child.end);
        // Tables are searched in file order, and the first ProductVersion that is not empty wins;
        // an empty one lets the search go on.
        for (std::uint64_t stringAt = table.children; stringAt < table.end;) {
          const Block entry = blockAt(file, stringAt, table.end);
          if (entry.key == "ProductVersion" && entry.text) {
            std::string version = utf16Text(file, entry.value, entry.valueLength);
            if (!version.empty()) return version;
          }
          stringAt = alignUp(entry.end, 4);
        }
        tableAt = alignUp(table.end, 4);
      }
    }
    at = alignUp(child.end, 4);
  }
  fail("its version resource has no ProductVersion");
}

std::string peVersion(const Bytes& file) {
  const std::uint32_t header = file.u32(0x3c);
  if (file.u32(header) != 0x00004550) fail("no PE signature");
  const std::uint64_t fileHeader = std::uint64_t{header} + 4;
  const std::uint32_t sectionCount = file.u16(fileHeader + 2);
  const std::uint32_t optionalSize = file.u16(fileHeader + 16);
  const std::uint64_t optional = fileHeader + 20;
  const std::uint32_t magic = file.u16(optional);
  if (magic != 0x10b && magic != 0x20b) fail("unknown PE optional header");
  // The two optional header layouts differ in length before the directory table; the table's entry
  // count is the 4 bytes just ahead of it.
  const std::uint64_t directories = optional + (magic == 0x20b ? 112 : 96);
  const std::uint32_t directoryCount = file.u32(optional + (magic == 0x20b ? 108 : 92));
  if (directoryCount <= kResourceDirectory) fail("it has no resources");
  // Directory entries are 8 bytes, address first, so entry 2 is 16 bytes in.
  const std::uint32_t resourceRva = file.u32(directories + kResourceDirectory * 8);
  if (resourceRva == 0) fail("it has no resources");

  const std::uint64_t sections = optional + optionalSize;
  // The file offset of an address.
  auto offsetOf = [&](std::uint64_t rva) -> std::uint64_t {
    for (std::uint32_t i = 0; i < sectionCount; ++i) {
      const std::uint64_t section = sections + std::uint64_t{i} * 40;
      const std::uint64_t virtualSize = file.u32(section + 8);
      const std::uint64_t address = file.u32(section + 12);
      const std::uint64_t rawSize = file.u32(section + 16);
      const std::uint64_t rawOffset = file.u32(section + 20);
      // Resources are located by their address in memory, which differs from their place in the
      // file: with a section at address 0x5000 stored at 0x3200, address 0x5060 is at 0x3260.
      if (rva >= address && rva - address < std::max(virtualSize, rawSize)) {
        return rawOffset + (rva - address);
      }
    }
    fail("an address lies in no section");
  };
  const std::uint64_t root = offsetOf(resourceRva);
  // The entry of `directory` whose id is `id`, or its first entry for id 0; what it points to
  // (relative to the resource root) and whether that is a directory.
  auto entryOf = [&](std::uint64_t directory, std::uint32_t id) {
    const std::uint32_t named = file.u16(directory + 12);
    const std::uint32_t ids = file.u16(directory + 14);
    for (std::uint32_t i = 0; i < named + ids; ++i) {
      const std::uint64_t entry = directory + 16 + std::uint64_t{i} * 8;
      const std::uint32_t name = file.u32(entry);
      // A set high bit marks an entry identified by a string, which must not match a numeric id;
      // id 0 accepts both kinds.
      if (id == 0 || ((name & 0x80000000u) == 0 && name == id)) return file.u32(entry + 4);
    }
    fail("it has no version resource");
  };
  // The tree has three levels: type, name, language. The high bit of each result says that it
  // points to another directory, so it must be set for the first two and clear for the third, and
  // is masked off before use as an offset.
  const std::uint32_t types = entryOf(root, kRtVersion);
  if ((types & 0x80000000u) == 0) fail("its resources are damaged");
  const std::uint32_t names = entryOf(root + (types & 0x7fffffffu), 0);
  if ((names & 0x80000000u) == 0) fail("its resources are damaged");
  const std::uint32_t language = entryOf(root + (names & 0x7fffffffu), 0);
  if ((language & 0x80000000u) != 0) fail("its resources are damaged");
  const std::uint64_t data = root + language;
  // The data entry itself is found relative to the resource root, but the address it holds is a
  // memory address and needs converting.
  const std::uint64_t offset = offsetOf(file.u32(data));
  const std::uint64_t size = file.u32(data + 4);
  file.require(offset, size);
  return versionInResource(file, offset, size);
}

}  // namespace

std::string moduleVersionOf(const std::vector<unsigned char>& data) {
  const Bytes file(data);
  // The literal is split because the E of "ELF" is a hex digit and would otherwise be taken into
  // the \x7f escape. The size test comes first, so a shorter file is not read past its end.
  if (file.size() >= 4 && std::memcmp(data.data(),
                                      "\x7f"
                                      "ELF",
                                      4) == 0)
    return elfVersion(file);
  if (file.size() >= 2 && data[0] == 'M' && data[1] == 'Z') return peVersion(file);
  fail("neither an ELF nor a PE file");
}

std::string readModuleVersion(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw ModuleVersionError("cannot read " + path);
  // One bulk copy through the stream buffer: a module with its debug information is megabytes.
  std::ostringstream bytes;
  bytes << stream.rdbuf();
  if (stream.bad()) throw ModuleVersionError("cannot read " + path);
  const std::string text = bytes.str();
  const std::vector<unsigned char> data(text.begin(), text.end());
  // Only parsing is inside the try, so an unreadable file keeps its own "cannot read" message.
  try {
    return moduleVersionOf(data);
  } catch (const ModuleVersionError& error) {
    throw ModuleVersionError(path + " carries no version: " + error.what());
  }
}

std::string moduleVersionText(const std::string& path) {
  return "module library " + path + ": version " + readModuleVersion(path) + "\n";
}

}  // namespace kiv::host
