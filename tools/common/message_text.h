// Texts from outside (file names, arguments, input lines) as the tools quote them in their
// messages: escaped as the inside of a JSON string (text_escape.h), so that no control
// character or invalid byte reaches the terminal and a message stays one line, and cut to a
// readable length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::tools {

// How many characters of a quoted text a message shows.
inline constexpr std::size_t kMessageTextCharacters = 80;

// `text` escaped like the inside of a JSON string, without the quotes. When that is longer
// than `maxCharacters` characters (a UTF-8 character counts one, an escape such as \u001b as
// many as it shows), it is cut before the first character that does not fit, never inside an
// escape or a UTF-8 sequence, and "..." follows. Reads at most a few hundred bytes of `text`
// however long it is. Pure; any thread.
std::string messageText(std::string_view text, std::size_t maxCharacters = kMessageTextCharacters);

// `text` escaped like the inside of a JSON string, without the quotes, and whole: a file name
// as a message or a line of plain output shows it, one line of valid UTF-8.
std::string escapedText(std::string_view text);

// Whether `a` and `b` are the same text but for the letter case of ASCII letters.
bool equalIgnoringCase(std::string_view a, std::string_view b);

// messageText(text) in single quotes: how the tools' messages show a text from outside, for
// example "unknown option '--frobnicate'".
std::string quotedText(std::string_view text);

}  // namespace kiv::tools
