/*
 * Appends JSON to out_ piece by piece, placing commas and colons itself. Two bit masks hold one
 * bit per nesting level: whether it is an object, and whether it has members yet. Values pass
 * through beforeValue, which settles the separator; in an object, key must come first and sets
 * afterKey_ for the value that follows. Calls out of order throw std::logic_error.
 */
#include "json_writer.h"

#include <charconv>
#include <stdexcept>

#include "text_escape.h"

namespace kiv::tools {
namespace {

// The level must be below 64, or the shift is undefined.
constexpr std::uint64_t bit(unsigned level) { return std::uint64_t{1} << level; }

template <typename Integer>
void appendInteger(std::string& out, Integer value) {
  char digits[24];  // enough for any 64-bit number and its sign
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

void JsonWriter::beforeValue() {
  // key has already written any comma, so the value only clears the flag.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  const unsigned level = depth_ - 1;
  if ((isObject_ & bit(level)) != 0) throw std::logic_error("JsonWriter: a value without a key");
  if ((hasMembers_ & bit(level)) != 0) out_ += ',';
  hasMembers_ |= bit(level);
}

void JsonWriter::begin(char bracket) {
  if (depth_ == kMaxDepth) throw std::logic_error("JsonWriter: nested too deep");
  beforeValue();
  out_ += bracket;
  const unsigned level = depth_++;
  // The bit may be left from an earlier sibling: in [[1],[2]] the second inner array reuses level
  // 1 and would otherwise start with a comma.
  hasMembers_ &= ~bit(level);
  if (bracket == '{') {
    isObject_ |= bit(level);
  } else {
    isObject_ &= ~bit(level);
  }
}

void JsonWriter::end(char bracket) {
  const bool object = bracket == '}';
  // An object whose last key still lacks its value cannot be closed either.
  if (depth_ == 0 || afterKey_ || ((isObject_ & bit(depth_ - 1)) != 0) != object) {
    throw std::logic_error(object ? "JsonWriter: no object to end" : "JsonWriter: no array to end");
  }
  --depth_;
  out_ += bracket;
}

JsonWriter& JsonWriter::beginObject() {
  begin('{');
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  end('}');
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  begin('[');
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  end(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  if (depth_ == 0 || afterKey_ || (isObject_ & bit(depth_ - 1)) == 0) {
    throw std::logic_error("JsonWriter: a key outside an object");
  }
  const unsigned level = depth_ - 1;
  if ((hasMembers_ & bit(level)) != 0) out_ += ',';
  hasMembers_ |= bit(level);
  appendJsonString(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  beforeValue();
  appendInteger(out_, value);
  return *this;
}

JsonWriter& JsonWriter::unsignedInteger(std::uint64_t value) {
  beforeValue();
  appendInteger(out_, value);
  return *this;
}

// The text goes in unescaped and unchecked, so it must be one complete JSON value.
JsonWriter& JsonWriter::literal(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

}  // namespace kiv::tools
