/*
 * Parses test JSON and turns each parse error into an exception that quotes the offending text,
 * cut to 300 bytes. The line reader splits at line feeds, hands each piece to the single-value
 * parser and rethrows its errors with the line number in front.
 */
#include "json_lines.h"

#include <stdexcept>

namespace kiv::testing {
namespace {

// A long line shortened for a message.
std::string shown(std::string_view text) {
  constexpr std::size_t kShown = 300;
  return text.size() <= kShown ? std::string(text) : std::string(text.substr(0, kShown)) + "...";
}

}  // namespace

boost::json::value parseJson(std::string_view text) {
  boost::json::error_code error;
  boost::json::value value =
      boost::json::parse(boost::json::string_view(text.data(), text.size()), error);
  if (error) throw std::runtime_error("not JSON (" + error.message() + "): " + shown(text));
  return value;
}

std::vector<boost::json::object> parseJsonLines(std::string_view text) {
  std::vector<boost::json::object> objects;
  std::size_t number = 0;
  std::size_t begin = 0;
  // A closing line feed adds no line, but an empty line in between is parsed and fails.
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(begin, end - begin);
    ++number;
    try {
      // A carriage return before the line feed does no harm, since JSON counts it as white space.
      boost::json::value value = parseJson(line);
      if (!value.is_object()) throw std::runtime_error("not an object: " + shown(line));
      objects.push_back(std::move(value.as_object()));
    } catch (const std::runtime_error& error) {
      throw std::runtime_error("line " + std::to_string(number) + ": " + error.what());
    }
    begin = end + 1;
  }
  return objects;
}

}  // namespace kiv::testing
