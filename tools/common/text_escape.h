// Any bytes as text that a reader of JSON or of XML and HTML takes without complaint.
//
// The tools write texts they did not make: console-log lines, scenario texts, file names,
// diagnostics records. Those may hold any bytes, so both escapes share one rule for bytes
// that are not UTF-8: valid UTF-8 passes through, and every byte that is not part of a valid
// sequence (a stray continuation byte, a truncated or overlong sequence, a surrogate, a value
// above U+10FFFF) stands for the character with the byte's value (its Latin-1 reading),
// written as an escape. The result is always valid UTF-8.
//
// Both functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kiv::tools {

// Appends `text` to `out` as a JSON string, with its quotes. The quote, the backslash, the
// control characters below U+0020 and DEL are escaped (\" \\ \b \f \n \r \t, otherwise
// \u00XX); a byte that is not UTF-8 becomes \u00XX with its value. Example: the bytes
// `say "hi"` DEL 0xff become "say \"hi\"\u007f\u00ff".
void appendJsonString(std::string& out, std::string_view text);

// `text` as a JSON string, quotes included (see appendJsonString).
std::string jsonString(std::string_view text);

// Appends `text` to `out` for XML or HTML, as text content or as an attribute value in double
// or single quotes: & < > " ' become &amp; &lt; &gt; &quot; &#39;; tab, line feed and carriage
// return become &#9; &#10; &#13; (so that an attribute keeps them and a parser does not turn
// them into spaces or line feeds); a byte that is not UTF-8 becomes &#xXX; with its value.
// Characters XML 1.0 cannot carry or HTML reports as errors become U+FFFD, the replacement
// character: the other control characters below U+0020, DEL, U+0080 to U+009F (also from a
// stray byte of that value, which HTML would read as a different character), and the
// noncharacters (U+FDD0 to U+FDEF, and U+FFFE and U+FFFF in every plane).
void appendMarkupText(std::string& out, std::string_view text);

}  // namespace kiv::tools
