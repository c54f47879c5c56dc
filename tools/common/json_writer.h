// Writes JSON text into a string: values, arrays and objects, with the commas and colons
// between them, strings quoted by appendJsonString (text_escape.h). Nothing is indented, so an
// object written whole is one line of a JSON-lines output.
//
//   std::string line;
//   kiv::tools::JsonWriter json(line);
//   json.beginObject().key("file").string("console.log").key("line").integer(12);
//   json.key("submatches").beginArray().string("MAIN").endArray().endObject();
//   // line == {"file":"console.log","line":12,"submatches":["MAIN"]}
//
// The writer appends to the caller's string and keeps only the nesting it is in, so one writer
// may write one value after another into a growing buffer. It checks the nesting (an end
// without a begin, a key outside an object, more than 64 levels) and throws std::logic_error
// on a misuse; the caller is responsible for giving a value after each key. One thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::tools {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // The name of the object member whose value comes next.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& boolean(bool value);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& unsignedInteger(std::uint64_t value);
  // A value already in JSON's form, written as it is: a number with the digits the caller
  // chose (for example "12.500"), true, false or null.
  JsonWriter& literal(std::string_view json);
  JsonWriter& null();

  // Levels of arrays and objects begun and not yet ended.
  unsigned depth() const { return depth_; }

 private:
  static constexpr unsigned kMaxDepth = 64;

  // Puts the comma that separates this value from the one before, if any.
  void beforeValue();
  void begin(char bracket);
  void end(char bracket);

  std::string& out_;
  unsigned depth_ = 0;
  std::uint64_t hasMembers_ = 0;  // bit d: the level d deep holds a value already
  std::uint64_t isObject_ = 0;    // bit d: the level d deep is an object
  bool afterKey_ = false;
};

}  // namespace kiv::tools
