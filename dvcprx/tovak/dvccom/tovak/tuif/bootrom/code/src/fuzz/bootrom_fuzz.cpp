// libFuzzer target: Bootrom::parse must give the same records and trace records as the plain
// reference classification for any bytes. A difference stops the run with both results.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootrom.h"
#include "bootrom_reference.h"
#include "dus_control.h"

namespace {

using kiv::dvcprx::tuif::Bootrom;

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

std::string describe(const std::list<Bootrom::Message>& records) {
  std::string text;
  for (const Bootrom::Message& record : records) {
    text += "  type " + std::to_string(static_cast<int>(record.type)) + " completed " +
            std::to_string(record.completed) + " failed " + std::to_string(record.failed) +
            " submatches " + std::to_string(record.submatches.size()) + "\n";
  }
  return text;
}

bool sameRecords(const std::list<Bootrom::Message>& left,
                 const std::list<Bootrom::Message>& right) {
  if (left.size() != right.size()) return false;
  auto other = right.begin();
  for (const Bootrom::Message& record : left) {
    if (record.type != other->type || record.submatches != other->submatches ||
        record.completed != other->completed || record.failed != other->failed) {
      return false;
    }
    ++other;
  }
  return true;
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
    std::fprintf(stderr, "bootrom_fuzz: parse differs from the reference\nparse:\n%s"
                         "reference:\n%s",
                 describe(fast).c_str(), describe(reference).c_str());
    std::fprintf(stderr, "trace records: parse %zu, reference %zu\n", fastTraces.size(),
                 referenceTraces.size());
    std::abort();
  }
  return 0;
}
