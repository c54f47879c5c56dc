/*
 * Classifies console text straight from the golden tables. referenceParse walks the text line by
 * line, tries each golden pattern on the line, writes its trace records under the name of
 * Bootrom::parse and derives the two flags from the second submatch. Both tables are function
 * statics, filled on first use by including one list under different macros. sameRecords,
 * describeRecords and PlainPattern stand beside it and share no state with it.
 */
#include "bootrom_reference.h"

#include <sstream>

#include <boost/regex.hpp>

#include "dml_dus.h"

namespace kiv::dvcprx::tuif::testing {
namespace {

constexpr const char kFunction[] = "kiv::dvcprx::tuif::Bootrom::parse";
constexpr const char kComponent[] = "TOVAK";

void trace(int line, const char* message) {
  dus_trc_log(__FILE__, line, kFunction, kComponent, message);
}

}  // namespace

// The macro for types without a pattern expands to nothing here, so such a type has no entry and
// referenceParse cannot report it. The ascending keys fix the order of one line's records.
const std::map<MessageType, std::string>& goldenPatterns() {
  static const std::map<MessageType, std::string> patterns = {
#define BOOTROM_TYPE(value, enumerator, pattern) {static_cast<MessageType>(value), pattern},
#define BOOTROM_TYPE_WITHOUT_PATTERN(value, enumerator)
#include "bootrom_tables.inc"
#undef BOOTROM_TYPE
#undef BOOTROM_TYPE_WITHOUT_PATTERN
  };
  return patterns;
}

const std::map<MessageType, std::string>& goldenTypeNames() {
  static const std::map<MessageType, std::string> names = {
#define BOOTROM_TYPE(value, enumerator, pattern) {static_cast<MessageType>(value), #enumerator},
#define BOOTROM_TYPE_WITHOUT_PATTERN(value, enumerator) \
  {static_cast<MessageType>(value), #enumerator},
#include "bootrom_tables.inc"
#undef BOOTROM_TYPE
#undef BOOTROM_TYPE_WITHOUT_PATTERN
  };
  return names;
}

std::list<Bootrom::Message> referenceParse(std::string message) {
  if (trace_enabled(2) != 0) trace(__LINE__, dus_trc_msg("[message=%s]", message.c_str()));
  std::list<Bootrom::Message> result;
  std::istringstream stream(message);
  std::string line;
  // A text with n line feeds gives n + 1 lines: after "a\n" the stream is still good, so one more
  // getline yields an empty line and ends the loop. An empty text is tried as one empty line.
  while (stream.good()) {
    std::getline(stream, line, '\n');
    for (const auto& [type, pattern] : goldenPatterns()) {
      const boost::regex expression(pattern);
      boost::smatch match;
      if (!boost::regex_match(line, match, expression)) continue;
      Bootrom::Message record(type);
      const auto name = goldenTypeNames().find(type);
      const std::string typeName = name == goldenTypeNames().end() ? "UNKNOWN" : name->second;
      if (trace_enabled(2) != 0) {
        trace(__LINE__, dus_trc_msg("[MessageType=%s]", typeName.c_str()));
      }
      for (std::size_t group = 1; group <= expression.mark_count(); ++group) {
        const std::string text = match[static_cast<int>(group)].matched
                                     ? match[static_cast<int>(group)].str()
                                     : std::string();
        if (trace_enabled(2) != 0) {
          trace(__LINE__, dus_trc_msg("[Submatch[%d]=%s]", static_cast<int>(group), text.c_str()));
        }
        record.submatches.push_back(text);
      }
      // Flags need exactly two submatches. An error code has two as well, but its second text is a
      // number such as "34", which holds none of the words.
      if (record.submatches.size() == 2) {
        const std::string& status = record.submatches.back();
        const auto has = [&status](const char* part) {
          return status.find(part) != std::string::npos;
        };
        // The failure words come first because "NOK" contains "OK" and would otherwise count as
        // completed. A failed record is completed too when its status also holds "Upgrading
        // complete".
        if (has("NG") || has("NOK") || has("error")) {
          record.failed = true;
          record.completed = has("Upgrading complete");
        } else if (has("OK")) {
          record.completed = true;
        } else if (has("Upgrading complete")) {
          record.completed = true;
        }
      }
      result.push_back(record);
    }
  }
  return result;
}

bool sameRecords(const std::list<Bootrom::Message>& left,
                 const std::list<Bootrom::Message>& right) {
  // Equal sizes keep `other` inside `right` for the whole walk.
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

std::string describeRecords(const std::list<Bootrom::Message>& records) {
  std::string text;
  for (const Bootrom::Message& record : records) {
    text += "  type " + std::to_string(static_cast<int>(record.type)) + " completed " +
            std::to_string(record.completed) + " failed " + std::to_string(record.failed) +
            " submatches " + std::to_string(record.submatches.size()) + "\n";
  }
  return text;
}

struct PlainPattern::Compiled {
  boost::regex expression;
};

PlainPattern::PlainPattern(const std::string& text)
    : compiled_(std::make_unique<const Compiled>(Compiled{boost::regex(text)})) {}
// Defaulted here, where Compiled is complete, because std::unique_ptr needs the full type to
// delete it.
PlainPattern::~PlainPattern() = default;
PlainPattern::PlainPattern(PlainPattern&&) noexcept = default;
PlainPattern& PlainPattern::operator=(PlainPattern&&) noexcept = default;

bool PlainPattern::matchesWhole(std::string_view line) const {
  // Matched as referenceParse matches, on a string: one instance of the matcher in this file.
  const std::string text(line);
  return boost::regex_match(text, compiled_->expression);
}

}  // namespace kiv::dvcprx::tuif::testing
