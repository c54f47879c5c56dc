/*
 * Reads the text of a run into checked records and compares their totals with the run's own
 * summary. readRunRecords cuts the text into lines, parses each one and gives the object to the
 * RunRecord constructor, which refuses it unless it has a type and a time. The typed accessors
 * fetch through member, which reports an absent key, and then check the kind of the value; their
 * messages are built by error, so they carry the record's line. whatTheRunLacks uses the same
 * accessors, so a malformed count raises an error instead of passing as a difference.
 */
#include "run_records.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "scenario.h"

namespace kiv::host {
namespace {

// 2^53: the largest count a JSON reader keeps exactly in a double.
constexpr double kLargestCount = 9007199254740992.0;

// Boost.JSON keeps a number by how it was written: 12 arrives as an integer, 12.5 as a double.
// Texts, booleans, null and containers give nothing, which callers report as a wrong type.
std::optional<double> asNumber(const boost::json::value& value) {
  if (value.is_double()) return value.get_double();
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  return std::nullopt;
}

// A type or a member's name in a message, quoted as the host quotes texts from outside.
std::string quoted(std::string_view text) { return quotedText(text); }

}  // namespace

std::string formatRunError(const std::string& source, const RunError& error) {
  if (error.line() == 0) return source + ": " + error.what();
  return source + ":" + std::to_string(error.line()) + ": " + error.what();
}

RunRecord::RunRecord(boost::json::object object, std::size_t line)
    : object_(std::move(object)), line_(line) {
  const boost::json::value* type = object_.if_contains("type");
  if (type == nullptr || !type->is_string())
    throw RunError(line_, "a record without a 'type' text");
  // Set before the time is checked, because the message for a bad time names the type.
  type_ = std::string(type->get_string());
  const boost::json::value* time = object_.if_contains("time_ms");
  const std::optional<double> timeMs = time == nullptr ? std::nullopt : asNumber(*time);
  if (!timeMs || !std::isfinite(*timeMs)) {
    throw RunError(line_, quoted(type_) + " record without a 'time_ms' number");
  }
  timeMs_ = *timeMs;
}

RunError RunRecord::error(const std::string& reason) const { return RunError(line_, reason); }

// The pointer leads into object_, so it is good only as long as this record is; null means the key
// is absent.
const boost::json::value* RunRecord::find(std::string_view key) const {
  return object_.if_contains(boost::json::string_view(key.data(), key.size()));
}

// A member holding JSON null counts as present, so the optional accessors throw for it instead of
// returning nothing.
bool RunRecord::has(std::string_view key) const { return find(key) != nullptr; }

// `what` brings its own article and lands in the middle of the message: "the count" with the key
// events reads "record without the count", then the quoted key.
const boost::json::value& RunRecord::member(std::string_view key, const char* what) const {
  const boost::json::value* value = find(key);
  if (value == nullptr) {
    throw error(quoted(type_) + " record without " + what + " " + quoted(key));
  }
  return *value;
}

RunError RunRecord::mistyped(std::string_view key, const char* what) const {
  return error(quoted(type_) + " record whose " + quoted(key) + " is not " + what);
}

std::string RunRecord::text(std::string_view key) const {
  const boost::json::value& value = member(key, "the text");
  if (!value.is_string()) throw mistyped(key, "a text");
  return std::string(value.get_string());
}

double RunRecord::number(std::string_view key) const {
  const std::optional<double> value = asNumber(member(key, "the number"));
  if (!value || !std::isfinite(*value)) throw mistyped(key, "a number");
  return *value;
}

std::uint64_t RunRecord::count(std::string_view key) const {
  const boost::json::value& value = member(key, "the count");
  if (value.is_int64() && value.get_int64() >= 0)
    return static_cast<std::uint64_t>(value.get_int64());
  if (value.is_uint64() && static_cast<double>(value.get_uint64()) <= kLargestCount) {
    return value.get_uint64();
  }
  throw mistyped(key, "a whole number from 0 to 2^53");
}

// An empty list gives an empty vector. One bad item refuses the whole list, and the message names
// the key, not the item's position.
std::vector<std::uint64_t> RunRecord::counts(std::string_view key) const {
  const boost::json::value& value = member(key, "the list of counts");
  if (!value.is_array()) throw mistyped(key, "a list of whole numbers from 0 to 2^53");
  std::vector<std::uint64_t> counts;
  counts.reserve(value.get_array().size());
  for (const boost::json::value& item : value.get_array()) {
    if (item.is_int64() && item.get_int64() >= 0) {
      counts.push_back(static_cast<std::uint64_t>(item.get_int64()));
    } else if (item.is_uint64() && static_cast<double>(item.get_uint64()) <= kLargestCount) {
      counts.push_back(item.get_uint64());
    } else {
      throw mistyped(key, "a list of whole numbers from 0 to 2^53");
    }
  }
  return counts;
}

std::int64_t RunRecord::integer(std::string_view key) const {
  const boost::json::value& value = member(key, "the whole number");
  if (value.is_int64()) return value.get_int64();
  // Compared while still unsigned: a value above INT64_MAX would turn negative in the cast.
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value.get_uint64());
  }
  throw mistyped(key, "a whole number of 64 bits");
}

bool RunRecord::boolean(std::string_view key) const {
  const boost::json::value& value = member(key, "the value");
  if (!value.is_bool()) throw mistyped(key, "true or false");
  return value.get_bool();
}

// Refers to the array inside this record and leaves the items unchecked; whatTheRunLacks tests
// each observer itself.
const boost::json::array& RunRecord::list(std::string_view key) const {
  const boost::json::value& value = member(key, "the list");
  if (!value.is_array()) throw mistyped(key, "a list");
  return value.get_array();
}

std::optional<std::string> RunRecord::optionalText(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return text(key);
}

std::optional<double> RunRecord::optionalNumber(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return number(key);
}

std::optional<std::uint64_t> RunRecord::optionalCount(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return count(key);
}

std::optional<std::int64_t> RunRecord::optionalInteger(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return integer(key);
}

std::optional<bool> RunRecord::optionalBoolean(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return boolean(key);
}

std::vector<RunRecord> readRunRecords(std::string_view text) {
  std::vector<RunRecord> records;
  std::size_t number = 0;
  // A byte-order mark, as an editor may put before the first line.
  std::size_t begin = text.substr(0, 3) == "\xef\xbb\xbf" ? 3 : 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    // Steps past the line feed, or past the end when there is none. For "a\nb" the second line
    // ends at 3 and begin becomes 4, beyond the size; for "a\nb\n" begin becomes 4, the size
    // itself. Both stop the loop, so a final line feed adds no empty line.
    begin = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) throw RunError(number, "an empty line, where a JSON object was expected");
    // With an error code to fill, parse reports bad syntax here rather than throwing its own
    // exception, and the fault gets its line number.
    boost::json::error_code failure;
    boost::json::value value =
        boost::json::parse(boost::json::string_view(line.data(), line.size()), failure);
    if (failure) throw RunError(number, "not a JSON object: " + failure.message());
    if (!value.is_object()) throw RunError(number, "a JSON value that is not an object");
    records.emplace_back(std::move(value.get_object()), number);
  }
  if (records.empty()) throw RunError(0, "no records: the file is empty");
  return records;
}

std::optional<std::string> whatTheRunLacks(const std::vector<RunRecord>& records) {
  std::uint64_t events = 0;
  std::uint64_t notifications = 0;
  bool stress = false;
  bool succeeded = false;
  const RunRecord* summary = nullptr;
  for (const RunRecord& record : records) {
    const std::string& type = record.type();
    if (type == "event") {
      ++events;
    } else if (type == "flag") {
      ++notifications;
    } else if (type == "left_out") {
      events += record.count("events");
      notifications += record.count("notifications");
    } else if (type == "stress") {
      stress = true;
    } else if (type == "summary") {
      // Points into the caller's vector, which must stay unchanged until the comparison is done; a
      // later summary replaces an earlier one.
      summary = &record;
    } else if (type == "end") {
      // An "end" record without "success" counts as a failed run, so a missing summary is then not
      // complained of.
      succeeded = record.optionalBoolean("success").value_or(false);
    }
  }
  if (summary == nullptr) {
    if (succeeded) return std::string("a successful run without its 'summary' record");
    return std::nullopt;
  }
  const std::uint64_t counted = summary->count("events") + (stress ? 1 : 0);
  std::uint64_t heard = 0;
  for (const boost::json::value& observer : summary->list("observers")) {
    // An observer is a plain JSON object, not a RunRecord, so its count is checked by hand and the
    // error is raised through the summary's record.
    const boost::json::value* count =
        observer.is_object() ? observer.get_object().if_contains("heard") : nullptr;
    if (count == nullptr || !count->is_int64() || count->get_int64() < 0) {
      throw summary->error("'summary' record with an observer without its 'heard' count");
    }
    heard += static_cast<std::uint64_t>(count->get_int64());
  }
  if (events == counted && notifications == heard) return std::nullopt;
  return "its summary counts " + std::to_string(counted) + " events and " + std::to_string(heard) +
         " notifications, the file holds " + std::to_string(events) + " and " +
         std::to_string(notifications);
}

}  // namespace kiv::host
