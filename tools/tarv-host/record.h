// One happening as the host reports it: its type, its time, its facts as named fields (what
// the JSON form writes) and its sentence (what the text form writes, one stamped line per
// entry). Output builds one record per happening; a sink prints it (sinks.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::host {

// "12.345": milliseconds to the microsecond, as both forms write them.
std::string formatMs(double milliseconds);

struct Field;
struct Value;

// Named values in the order added; a record's facts, or an object among them. (Defined out of
// line: Value is not complete here.)
class Fields {
 public:
  Fields& add(const char* key, Value value);
  Fields& add(const char* key, std::string_view text);
  Fields& add(const char* key, const char* text);
  Fields& add(const char* key, const std::string& text);
  Fields& add(const char* key, bool value);
  Fields& add(const char* key, std::int64_t value);
  Fields& add(const char* key, int value);
  Fields& add(const char* key, std::size_t value);
  // A number of milliseconds, to the microsecond.
  Fields& addMs(const char* key, double milliseconds);

  const std::vector<Field>& entries() const { return entries_; }

 private:
  std::vector<Field> entries_;
};

// A field's value: a JSON value. Texts are quoted when written; numbers and true or false are
// literals, held as JSON writes them.
struct Value {
  enum class Kind { Text, Literal, List, Object };

  static Value ofText(std::string_view text);
  static Value ofBoolean(bool value) { return ofLiteral(value ? "true" : "false"); }
  static Value ofInteger(std::int64_t value) { return ofLiteral(std::to_string(value)); }
  static Value ofCount(std::uint64_t value) { return ofLiteral(std::to_string(value)); }
  static Value ofMilliseconds(double milliseconds) { return ofLiteral(formatMs(milliseconds)); }
  // `json` is written as it is: a number with the digits the caller chose, true or false.
  static Value ofLiteral(std::string json);
  static Value listOf(std::vector<Value> items);
  static Value objectOf(Fields fields);

  Kind kind = Kind::Text;
  std::string text;          // Text: the text; Literal: the value as JSON text
  std::vector<Value> items;  // List
  Fields fields;             // Object
};

struct Field {
  std::string key;
  Value value;
};

struct Record {
  Record(std::string recordType, double atMs) : type(std::move(recordType)), timeMs(atMs) {}

  // Adds a line to the sentence.
  Record& say(std::string line) {
    sentence.push_back(std::move(line));
    return *this;
  }

  std::string type;
  double timeMs;
  Fields fields;                      // after "type" and "time_ms" in the JSON form
  std::vector<std::string> sentence;  // none: the text form does not show the record
};

}  // namespace kiv::host
