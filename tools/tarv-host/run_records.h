// A run read back from its JSON lines (what --json writes, sinks.h): one object per line, each
// with its line number, so that whatever reads the facts can name the line a fault is on. The
// host draws its timeline from these, both for a saved run (--timeline-from) and for the run
// it is doing (it keeps a copy of its own JSON lines).
//
// Boost.JSON reads the lines (its sources are compiled once, in boost_json.cpp). Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace kiv::host {

// A fault in a run's lines: its line (0 when it concerns the whole run) and what is wrong.
class RunError : public std::runtime_error {
 public:
  RunError(std::size_t line, const std::string& reason) : std::runtime_error(reason), line_(line) {}
  std::size_t line() const { return line_; }

 private:
  std::size_t line_;
};

// "FILE:LINE: reason", or "FILE: reason" for a fault of the whole run.
std::string formatRunError(const std::string& source, const RunError& error);

// One JSON object of a run, with a "type" text and a "time_ms" number. The accessors throw a
// RunError naming this record's line, its type and the missing or mistyped member.
class RunRecord {
 public:
  // Throws a RunError when `object` has no "type" text or no "time_ms" number.
  RunRecord(boost::json::object object, std::size_t line);

  const std::string& type() const { return type_; }
  double timeMs() const { return timeMs_; }
  std::size_t line() const { return line_; }

  bool has(std::string_view key) const;
  std::string text(std::string_view key) const;
  double number(std::string_view key) const;
  // A whole number from 0 to 2^53.
  std::uint64_t count(std::string_view key) const;
  // A list of such numbers.
  std::vector<std::uint64_t> counts(std::string_view key) const;
  // A whole number that fits 64 bits with a sign.
  std::int64_t integer(std::string_view key) const;
  bool boolean(std::string_view key) const;
  // An array.
  const boost::json::array& list(std::string_view key) const;
  // The same for a member that may be missing (but not mistyped).
  std::optional<std::string> optionalText(std::string_view key) const;
  std::optional<double> optionalNumber(std::string_view key) const;
  std::optional<std::uint64_t> optionalCount(std::string_view key) const;
  std::optional<std::int64_t> optionalInteger(std::string_view key) const;
  std::optional<bool> optionalBoolean(std::string_view key) const;

  // A RunError on this record's line.
  RunError error(const std::string& reason) const;

 private:
  const boost::json::value* find(std::string_view key) const;
  // The member `key`, which must be there.
  const boost::json::value& member(std::string_view key, const char* what) const;
  RunError mistyped(std::string_view key, const char* what) const;

  boost::json::object object_;
  std::size_t line_;
  std::string type_;
  double timeMs_ = 0;
};

// Every line of `text` as a record (after a UTF-8 byte-order mark, which is skipped): a line ending
// in CR LF counts as ending in LF (a run saved under Windows), and the last line may lack its line
// feed; any line that is not one JSON object with a type and a time, an empty line among them, is a
// RunError on that line. A text without a single line is a RunError of the whole run.
std::vector<RunRecord> readRunRecords(std::string_view text);

// What a run's records lack that its page would draw, measured against the run's own
// summary: the events (the "event" records with the events of its "left_out" records; a
// stress run's summary counts its events without the last one, which is drawn too) and the
// notifications (the "flag" records with those left out) its summary counts, for example
// "its summary counts 9 events and 16 notifications, the file holds 0 and 0"; also a
// successful run without its summary. Nothing when the counts agree or the run has no
// summary to tell (it failed or was stopped before it). Throws a RunError for a summary or a
// "left_out" record without its counts.
std::optional<std::string> whatTheRunLacks(const std::vector<RunRecord>& records);

}  // namespace kiv::host
