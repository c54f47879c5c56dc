/*
 * Builds the values and the ordered members that records are made of: the add() overloads wrap
 * their argument in a Value and pass it to the one overload that stores it, returning the object
 * so that calls can be chained.
 */
#include "record.h"

#include <cstdio>
#include <utility>

namespace kiv::host {

std::string formatMs(double milliseconds) {
  char text[32];
  // Three decimals, so 1.25 becomes "1.250"; text beyond the buffer would be cut off.
  std::snprintf(text, sizeof text, "%.3f", milliseconds);
  return text;
}

Value Value::ofText(std::string_view text) {
  Value value;
  value.text = std::string(text);
  return value;
}

Value Value::ofLiteral(std::string json) {
  Value value;
  value.kind = Kind::Literal;
  // The text has to be valid JSON already, such as the digits of a number.
  value.text = std::move(json);
  return value;
}

Value Value::listOf(std::vector<Value> items) {
  Value value;
  value.kind = Kind::List;
  value.items = std::move(items);
  return value;
}

Value Value::objectOf(Fields fields) {
  Value value;
  value.kind = Kind::Object;
  value.fields = std::move(fields);
  return value;
}

Fields& Fields::add(const char* key, Value value) {
  // Appends without looking for the key, so adding a key twice keeps both entries.
  entries_.push_back(Field{key, std::move(value)});
  return *this;
}

Fields& Fields::add(const char* key, std::string_view text) {
  return add(key, Value::ofText(text));
}

// Without this overload a string literal would pick the bool one, as a pointer converts to bool
// before it converts to a string class.
Fields& Fields::add(const char* key, const char* text) { return add(key, Value::ofText(text)); }

Fields& Fields::add(const char* key, const std::string& text) {
  return add(key, Value::ofText(text));
}

Fields& Fields::add(const char* key, bool value) { return add(key, Value::ofBoolean(value)); }

Fields& Fields::add(const char* key, std::int64_t value) {
  return add(key, Value::ofInteger(value));
}

Fields& Fields::add(const char* key, int value) { return add(key, Value::ofInteger(value)); }

Fields& Fields::add(const char* key, std::size_t value) { return add(key, Value::ofCount(value)); }

Fields& Fields::addMs(const char* key, double milliseconds) {
  return add(key, Value::ofMilliseconds(milliseconds));
}

}  // namespace kiv::host
