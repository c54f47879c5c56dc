// Writes the boot-ROM fuzzer's dictionary: every fixed text that the pre-tests read from the
// classifier's patterns, and the line feed that separates lines, one entry a line in
// libFuzzer's dictionary format. Run by the build, so that the dictionary follows the patterns.
//
//   bootrom_fuzz_dictionary OUTPUT
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "pre_test_table.h"

namespace {

// A dictionary entry: the text in double quotes, with backslash, quote and every byte outside
// printable ASCII written as \xNN.
std::string entryOf(const std::string& text) {
  std::string entry = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\' || byte == '"' || byte < 0x20 || byte > 0x7e) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
      entry += escaped;
    } else {
      entry += c;
    }
  }
  return entry + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bootrom_fuzz_dictionary OUTPUT\n");
    return 2;
  }
  const kiv::dvcprx::tuif::detail::PreTestTable& preTests =
      kiv::dvcprx::tuif::detail::messagePreTests();
  std::set<std::string> texts{"\n"};
  for (std::size_t index = 0; index < preTests.size(); ++index) {
    const kiv::dvcprx::tuif::detail::PreTest& row = preTests.row(index);
    texts.insert(row.starts.begin(), row.starts.end());
    texts.insert(row.inOrder.begin(), row.inOrder.end());
    texts.insert(row.end);
  }
  texts.erase(std::string());

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "bootrom_fuzz_dictionary: cannot open '%s' for writing\n", argv[1]);
    return 1;
  }
  out << "# Fixed texts of the boot-ROM patterns, written by bootrom_fuzz_dictionary.\n";
  for (const std::string& text : texts) out << entryOf(text) << '\n';
  out.close();
  if (!out) {
    std::fprintf(stderr, "bootrom_fuzz_dictionary: cannot write '%s'\n", argv[1]);
    return 1;
  }
  return 0;
}
