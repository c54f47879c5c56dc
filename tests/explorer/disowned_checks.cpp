// The checks of a step's task run on a thread the active object disowns (checks.h): init and
// register make their thread check before their trace record, the other five after it; the
// check's fatal report is Inner<Module::InnerData>::get's. The records, each compared whole
// (the file by its last components, the line not at all), are reported before the process
// stops.
#include <vector>

#include "checks.h"

namespace kiv::explorer {
namespace {

struct ExpectedRecord {
  bool trace;
  std::string file;
  std::string function;
  std::string text;
};

std::vector<ExpectedRecord> expectedRecords(Step step) {
  const std::string operation = kiv::iface::qel2::stepName(step);
  std::vector<ExpectedRecord> expected;
  if (step != Step::Init && step != Step::Register) {
    expected.push_back(
        {true, "module.cpp", "kiv::dvcprx::tarv::maintenance::Module::" + operation, operation});
  }
  expected.push_back({false, "interfaces/ao/active_object.h",
                      "kiv::iface::ao::Inner<struct kiv::dvcprx::tarv::maintenance::Module::"
                      "InnerData>::get",
                      "fatal error 11504: Illegal access: active object thread required"});
  return expected;
}

bool matches(const kiv::dml::Record& actual, const ExpectedRecord& wanted) {
  const std::string& file = actual.file;
  const bool fileMatches =
      file == wanted.file ||
      (file.size() > wanted.file.size() &&
       file.compare(file.size() - wanted.file.size(), wanted.file.size(), wanted.file) == 0 &&
       (file[file.size() - wanted.file.size() - 1] == '/' ||
        file[file.size() - wanted.file.size() - 1] == '\\'));
  return (actual.kind == kiv::dml::Record::Kind::Trace) == wanted.trace &&
         actual.component == "TARV" && fileMatches && actual.function == wanted.function &&
         actual.text == wanted.text;
}

}  // namespace

bool Checks::disownedTask(Ticket ticket) {
  if (!disownedStep_ || disownedTicket_) return false;
  if (!state_.tasks[ticket].isStep(*disownedStep_)) return false;
  disownedTicket_ = ticket;
  state_.report.line("# task " + std::to_string(ticket) +
                     " runs on a thread the active object disowns");
  return true;
}

void Checks::disownedRecord(const kiv::dml::Record& record) {
  disownedRecords_.push_back(record);
  if (record.kind != kiv::dml::Record::Kind::Error || !record.fatal) return;
  const std::vector<ExpectedRecord> expected = expectedRecords(*disownedStep_);
  bool same = disownedRecords_.size() == expected.size();
  for (std::size_t at = 0; same && at < expected.size(); ++at) {
    same = matches(disownedRecords_[at], expected[at]);
  }
  const std::string task = "the " + state_.tasks[*disownedTicket_].label + "'s task";
  if (same) {
    state_.report.line("X " + task + " off the worker stopped with the expected records");
    return;
  }
  std::string actualText;
  for (const kiv::dml::Record& written : disownedRecords_) {
    actualText += (actualText.empty() ? "" : " | ") + kiv::dml::formatRecord(written);
  }
  std::string expectedText;
  for (const ExpectedRecord& wanted : expected) {
    expectedText += std::string(expectedText.empty() ? "" : " | ") +
                    (wanted.trace ? "TRC" : "SDS") + " TARV .../" + wanted.file + ":<line> " +
                    wanted.function + ": " + wanted.text;
  }
  state_.fail(task + " off the worker wrote " + actualText + ", expected " + expectedText);
}

// The schedule reached its end: the disowned task, when there is one, never stopped it.
void Checks::disownedAtEnd() {
  if (!disownedStep_) return;
  state_.fail(std::string("the ") + kiv::iface::qel2::stepName(*disownedStep_) + " step's task " +
              (disownedTicket_ ? "ran off the worker without stopping at its thread check"
                               : "never ran off the worker"));
}

}  // namespace kiv::explorer
