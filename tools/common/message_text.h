// What the tools' messages show of texts they were given (a scenario line, an argument, a
// file name): escaped by the JSON string rule (text_escape.h), so that no control character
// reaches the terminal and a message stays one line, and a quoted text is cut to a readable
// length. Pure; any thread.
//
//   quotedForMessage("mode\xc2\xa0Online")  == "\"mode\xc2\xa0Online\""   (valid UTF-8 passes)
//   quotedForMessage("\x1b[2J")             == "\"\\u001b[2J\""
//   quotedForMessage(std::string(500, 'a')) == "\"" + std::string(80, 'a') + "...\""
//   escapedForMessage("logs/\x1b.scenario") == "logs/\\u001b.scenario"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::tools {

// How many characters of a quoted text a message shows.
inline constexpr std::size_t kMessageTextLength = 80;

// `text` as a JSON string, quotes included. A text whose escaped form is longer than
// `maxCharacters` characters (an escape such as \u001b counts its six) is cut after the last
// whole character or escape that fits, and "..." follows inside the quotes.
std::string quotedForMessage(std::string_view text,
                             std::size_t maxCharacters = kMessageTextLength);

// `text` escaped like a JSON string's content, without quotes and never cut: for file names,
// which a message shows whole, as in "FILE:LINE: what is wrong".
std::string escapedForMessage(std::string_view text);

}  // namespace kiv::tools
