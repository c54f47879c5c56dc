// The boot-ROM classification done the plain way, as the oracle for Bootrom::parse in the
// tests, the fuzzer and the benchmark: every line read from a string stream with std::getline,
// every pattern of the tests' own copy of the tables (bootrom_tables.inc, typed from the boot
// ROM's message formats, never read from the classifier) compiled anew for every line and
// matched, in ascending order of type. A pattern text that changes in the classifier therefore
// makes the two disagree.
// Records and trace records must come out exactly as those of Bootrom::parse; beside it, the
// comparison of two results that the fuzzer and the benchmark make.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "bootrom.h"

namespace kiv::dvcprx::tuif::testing {

// The tests' copy of the two tables: the 13 pattern texts and the 14 type names.
const std::map<MessageType, std::string>& goldenPatterns();
const std::map<MessageType, std::string>& goldenTypeNames();

std::list<Bootrom::Message> referenceParse(std::string message);

// True when the two hold the same records in the same order: type, submatches and both flags.
bool sameRecords(const std::list<Bootrom::Message>& left, const std::list<Bootrom::Message>& right);

// The records one a line (type, flags, number of submatches), for saying how two results differ.
std::string describeRecords(const std::list<Bootrom::Message>& records);

// One pattern text compiled the plain way, for the tests and the fuzzer that match single lines
// against it. Boost.Regex's parser and matcher are compiled here once, with the reference's
// optimisation: test code is built without it, and the matcher unoptimised takes many times as
// long.
class PlainPattern {
 public:
  explicit PlainPattern(const std::string& text);
  ~PlainPattern();
  PlainPattern(PlainPattern&&) noexcept;
  PlainPattern& operator=(PlainPattern&&) noexcept;

  // True when the pattern matches the whole of `line`.
  bool matchesWhole(std::string_view line) const;

 private:
  struct Compiled;
  std::unique_ptr<const Compiled> compiled_;
};

}  // namespace kiv::dvcprx::tuif::testing
