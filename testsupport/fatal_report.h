// The one matcher of death tests: the standard error of a process that a fatal report stopped,
// compared whole. The diagnostics library writes one line a record,
//   TRC <component> <file>:<line> <function>: <message>
//   SDS <component> <file>:<line> <function>: fatal error 11504: <message>
// and the matcher wants exactly the expected records, in order, each line matched from its
// first to its last character, and nothing else. Only the line number is not compared (it is
// a number), and the file only by its last path components as the record names them, since
// the path the compiler saw depends on the build folder.
//
//   EXPECT_DEATH(statement, IsFatalReport(innerGet("kiv::ns::Class::InnerData"), kIllegalAccess));
#pragma once

#include <gmock/gmock.h>

#include <initializer_list>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "active_object.h"
#include "child_process.h"

namespace kiv::testing {

inline constexpr const char kIllegalAccess[] = "Illegal access: active object thread required";
inline constexpr const char kNotAssociated[] =
    "The inner data is not associated with an active object.";
inline constexpr const char kMustBeScheduled[] = "This call must be scheduled in ao thread";

// One record as it must appear on standard error.
struct ExpectedRecord {
  enum class Kind { Trace, Fatal };
  Kind kind;
  std::string component;
  std::string file;  // the last path components, e.g. "interfaces/ao/active_object.h"
  std::string function;
  std::string message;
  // The function as a regular expression, for a name the compiler makes (a signature).
  bool functionIsPattern = false;
};

inline ExpectedRecord traceRecord(std::string component, std::string file, std::string function,
                                  std::string message) {
  return {ExpectedRecord::Kind::Trace, std::move(component), std::move(file), std::move(function),
          std::move(message)};
}

inline ExpectedRecord fatalRecord(std::string component, std::string file, std::string function,
                                  std::string message) {
  return {ExpectedRecord::Kind::Fatal, std::move(component), std::move(file), std::move(function),
          std::move(message)};
}

// The function name of Inner<T>::get's reports for data named `qualifiedName`.
inline std::string innerGet(const std::string& qualifiedName) {
  return "kiv::iface::ao::Inner<struct " + qualifiedName + ">::get";
}

// The fatal report of Inner<T>::get (component "TARV", the interface header's check).
inline ExpectedRecord innerFatal(const std::string& qualifiedName, std::string message) {
  return fatalRecord(kiv::iface::ao::kModuleComponent, "interfaces/ao/active_object.h",
                     innerGet(qualifiedName), std::move(message));
}

namespace detail {

inline std::string regexEscaped(const std::string& text) {
  static const std::string special = R"(\^$.|?*+()[]{}/)";
  std::string escaped;
  for (const char c : text) {
    if (special.find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The whole line of `record`, as an anchored regular expression (std::regex_match).
inline std::string linePattern(const ExpectedRecord& record) {
  const bool fatal = record.kind == ExpectedRecord::Kind::Fatal;
  return std::string(fatal ? "SDS " : "TRC ") + regexEscaped(record.component) +
         " (?:[^ ]*[/\\\\])?" + regexEscaped(record.file) + ":[0-9]+ " +
         (record.functionIsPattern ? record.function : regexEscaped(record.function)) + ": " +
         (fatal ? "fatal error " + std::to_string(kiv::iface::ao::kFatalErrorCode) + ": " : "") +
         regexEscaped(record.message);
}

inline std::string lineText(const ExpectedRecord& record) {
  const bool fatal = record.kind == ExpectedRecord::Kind::Fatal;
  return std::string(fatal ? "SDS " : "TRC ") + record.component + " .../" + record.file +
         ":<line> " + record.function + ": " +
         (fatal ? "fatal error " + std::to_string(kiv::iface::ao::kFatalErrorCode) + ": " : "") +
         record.message;
}

class RecordsMatcher {
 public:
  using is_gtest_matcher = void;

  explicit RecordsMatcher(std::vector<ExpectedRecord> expected) : expected_(std::move(expected)) {}

  bool MatchAndExplain(const std::string& output, std::ostream* listener) const {
    // A console in text mode ends its lines with CR LF; records never hold a carriage return of
    // their own (control characters are escaped).
    const std::vector<std::string> lines = linesOf(withLinuxLineEnds(output));
    if (lines.size() != expected_.size()) {
      if (listener != nullptr) *listener << "which has " << lines.size() << " lines";
      return false;
    }
    for (std::size_t index = 0; index < lines.size(); ++index) {
      if (!std::regex_match(lines[index], std::regex(linePattern(expected_[index])))) {
        if (listener != nullptr) *listener << "whose line " << index + 1 << " differs";
        return false;
      }
    }
    return true;
  }

  void DescribeTo(std::ostream* os) const {
    *os << "is exactly these " << expected_.size() << " lines:";
    for (const ExpectedRecord& record : expected_) *os << "\n  " << lineText(record);
  }
  void DescribeNegationTo(std::ostream* os) const { *os << "is not exactly these lines"; }

 private:
  std::vector<ExpectedRecord> expected_;
};

}  // namespace detail

// Standard error that holds exactly `expected`, one record a line, in order.
inline ::testing::Matcher<const std::string&> IsRecords(std::vector<ExpectedRecord> expected) {
  return detail::RecordsMatcher(std::move(expected));
}

// Standard error that holds the one fatal record and nothing else.
inline ::testing::Matcher<const std::string&> IsFatalReport(ExpectedRecord fatal) {
  return IsRecords({std::move(fatal)});
}

inline ::testing::Matcher<const std::string&> IsFatalReport(std::string component, std::string file,
                                                            std::string function,
                                                            std::string message) {
  return IsFatalReport(
      fatalRecord(std::move(component), std::move(file), std::move(function), std::move(message)));
}

}  // namespace kiv::testing
