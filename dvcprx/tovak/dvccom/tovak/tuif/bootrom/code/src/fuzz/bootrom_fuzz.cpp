// libFuzzer target: Bootrom::parse must give the same records and trace records as the plain
// reference classification for any bytes, and no pre-test may rule out a line that its pattern
// matches. A difference stops the run with what differed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bootrom.h"
#include "bootrom_reference.h"
#include "dus_control.h"
#include "pre_test_table.h"

namespace {

using kiv::dvcprx::tuif::Bootrom;
using kiv::dvcprx::tuif::testing::describeRecords;
using kiv::dvcprx::tuif::testing::sameRecords;

// Trace records as texts, in order; file and line differ between the two by construction.
std::vector<std::string>& traceTexts() {
  static std::vector<std::string> texts;
  return texts;
}

void installTraceCapture() {
  kiv::dml::setStandardErrorOutput(false);
  kiv::dml::setTraceLevel(2);
  kiv::dml::setRecordSink([](const kiv::dml::Record& record) {
    traceTexts().push_back(record.component + " " + record.function + ": " + record.text);
  });
}

// The tests' copy of the patterns compiled, in the order of the pre-test rows.
const std::vector<kiv::dvcprx::tuif::testing::PlainPattern>& expressions() {
  static const std::vector<kiv::dvcprx::tuif::testing::PlainPattern> compiled = [] {
    std::vector<kiv::dvcprx::tuif::testing::PlainPattern> result;
    for (const auto& entry : kiv::dvcprx::tuif::testing::goldenPatterns()) {
      result.emplace_back(entry.second);
    }
    return result;
  }();
  return compiled;
}

// Each line of `message`, split as parse splits it, against each pre-test row: a row that rules
// the line out must belong to a pattern that does not match it, and the table must answer as
// the plain row.
void checkPreTests(const std::string& message) {
  const kiv::dvcprx::tuif::detail::PreTestTable& preTests =
      kiv::dvcprx::tuif::detail::messagePreTests();
  const std::string_view text(message);
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find('\n', begin);
    const std::string_view line =
        text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    for (std::size_t row = 0; row < preTests.size(); ++row) {
      const bool mayMatch = preTests.mayMatch(row, line);
      if (mayMatch != preTests.row(row).admits(line)) {
        std::fprintf(stderr,
                     "bootrom_fuzz: the table and pre-test row %zu differ on a line of "
                     "%zu bytes at byte %zu\n",
                     row, line.size(), begin);
        std::abort();
      }
      if (!mayMatch && expressions()[row].matchesWhole(line)) {
        std::fprintf(stderr,
                     "bootrom_fuzz: pre-test row %zu rules out a line of %zu bytes at "
                     "byte %zu that its pattern matches\n",
                     row, line.size(), begin);
        std::abort();
      }
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool installed = (installTraceCapture(), true);
  (void)installed;
  const std::string message(reinterpret_cast<const char*>(data), size);

  traceTexts().clear();
  const std::list<Bootrom::Message> fast = Bootrom::parse(message);
  const std::vector<std::string> fastTraces = traceTexts();
  traceTexts().clear();
  const std::list<Bootrom::Message> reference = kiv::dvcprx::tuif::testing::referenceParse(message);
  const std::vector<std::string>& referenceTraces = traceTexts();

  if (!sameRecords(fast, reference) || fastTraces != referenceTraces) {
    std::fprintf(stderr,
                 "bootrom_fuzz: parse differs from the reference\nparse:\n%s"
                 "reference:\n%s",
                 describeRecords(fast).c_str(), describeRecords(reference).c_str());
    std::fprintf(stderr, "trace records: parse %zu, reference %zu\n", fastTraces.size(),
                 referenceTraces.size());
    std::abort();
  }
  checkPreTests(message);
  return 0;
}
