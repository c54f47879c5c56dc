// JSON string literals for any bytes.
//
// Console logs may hold any bytes. Valid UTF-8 passes through unchanged; the quote, the
// backslash and the control characters (below 0x20, and 0x7f) are escaped (\" \\ \b \f \n \r
// \t, others \u00XX); every byte that is not part of a valid UTF-8 sequence (a stray
// continuation byte, a truncated or overlong sequence, a surrogate, a value above U+10FFFF)
// becomes \u00XX with that byte's value. The output is therefore always valid UTF-8 JSON, and
// each such byte reads back as the character of the same number (its Latin-1 reading).
#pragma once

#include <string>
#include <string_view>

namespace kiv::tools {

// Appends `text` to `out` as a JSON string, with its quotes.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace kiv::tools
