// bootrom_console_log: writes a generated console log of a given size to a file, for the
// classifier tool's timings in scripts/bench.sh (see kUsage).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_log.h"

namespace {

constexpr const char kUsage[] =
    "Usage: bootrom_console_log [--every N] BYTES FILE\n"
    "Writes whole lines of a generated controller console log to FILE until it holds at least\n"
    "BYTES bytes; one line in N (on average; default 10, 1: every line) is a boot-ROM message.\n";

// The first character must be a digit because strtoull would skip leading blanks and accept a
// sign, turning "-1" into a huge number. Overflow shows in errno, which is therefore cleared
// first, and trailing text such as "12x" shows in `end`.
bool readCount(const char* text, unsigned long long& value) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0';
}

int usage(const char* why, const char* argument) {
  std::fprintf(stderr, "bootrom_console_log: %s '%s'\n%s", why, argument, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long every = 10;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--every") == 0) {
    // The argument count is tested first, so argv[2] is read only when it was given. The upper
    // limit keeps the later cast of `every` to int in range.
    if (argc < 3 || !readCount(argv[2], every) || every == 0 || every > 1000000) {
      return usage("bad line share", argc < 3 ? "" : argv[2]);
    }
    first = 3;
  }
  if (argc - first != 2)
    return usage("expected BYTES and FILE, got", argc > first ? argv[first] : "");
  unsigned long long bytes = 0;
  if (!readCount(argv[first], bytes)) return usage("bad size", argv[first]);
  const char* const name = argv[first + 1];
  std::FILE* file = std::fopen(name, "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "bootrom_console_log: cannot open '%s': %s\n", name, std::strerror(errno));
    return 1;
  }
  kiv::bench::ConsoleLog log(static_cast<int>(every));
  std::string block;
  unsigned long long written = 0;
  bool failed = false;
  // Writes blocks of about 1 MiB. The inner loop also stops at the target, so the file ends on a
  // whole line and passes BYTES by less than that line; a size of 0 leaves an empty file.
  while (written < bytes && !failed) {
    block.clear();
    while (block.size() < (1u << 20) && written + block.size() < bytes) log.appendLine(block);
    failed = std::fwrite(block.data(), 1, block.size(), file) != block.size();
    written += block.size();
  }
  // fclose stands before the || so that it runs even after a failed write. Its result counts too,
  // since buffered bytes may fail to reach the file only here.
  failed = std::fclose(file) != 0 || failed;
  if (failed) {
    std::fprintf(stderr, "bootrom_console_log: cannot write '%s': %s\n", name,
                 std::strerror(errno));
    return 1;
  }
  return 0;
}
