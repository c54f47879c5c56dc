// Reading UTF-8 one character at a time, strictly: what the tools' escapes and the host's
// scenario reader take as a character. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv::tools {

// One character of UTF-8 text: its length in bytes (0 when the bytes there are no valid
// sequence: a stray continuation byte, a sequence cut short, an overlong form, a surrogate or a
// value above U+10FFFF) and its code point.
struct Utf8Char {
  std::size_t length = 0;
  char32_t codePoint = 0;
};

// The character that starts at byte `at` of `text` (at < text.size()).
Utf8Char utf8CharAt(std::string_view text, std::size_t at);

}  // namespace kiv::tools
