// Reading the tools' JSON output in tests, with Boost.JSON (header-only: its sources are
// compiled once, in json_lines.cpp). Strict JSON: valid UTF-8, no raw control characters,
// no lone surrogate escapes, no comments, nothing after the value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

namespace kiv::testing {

// The one JSON value `text` holds; throws std::runtime_error naming the reason and the text
// when it holds anything else.
boost::json::value parseJson(std::string_view text);

// Each line of `text` (JSON lines) as an object; throws std::runtime_error naming the line's
// number, the reason and the line when a line is not one JSON object.
std::vector<boost::json::object> parseJsonLines(std::string_view text);

}  // namespace kiv::testing
