/*
 * Escapes arbitrary bytes as a JSON string or as markup text, appending to the caller's string.
 * Both functions walk the text with an index and ask utf8CharAt for the character there; a length
 * of 0 marks a byte that is not valid UTF-8, which is handled alone before the walk resumes at the
 * next byte. No input is rejected, and each round consumes at least one byte.
 */
#include "text_escape.h"

#include <cstddef>

#include "utf8.h"

namespace kiv::tools {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendJsonByteEscape(std::string& out, unsigned char value) {
  out += "\\u00";
  out += kHexDigits[value >> 4];
  out += kHexDigits[value & 0xf];
}

// What markup must not carry (see appendMarkupText).
bool isRefusedByMarkup(char32_t codePoint) {
  // The last test ignores bit 0 and the bits above 16, so it catches the final two code points of
  // each plane: 0x1ffff & 0xfffe is 0xfffe, while 0xfffd gives 0xfffc and passes.
  return (codePoint < 0x20 && codePoint != '\t' && codePoint != '\n' && codePoint != '\r') ||
         (codePoint >= 0x7f && codePoint <= 0x9f) || (codePoint >= 0xfdd0 && codePoint <= 0xfdef) ||
         (codePoint & 0xfffe) == 0xfffe;
}

constexpr char kReplacementCharacter[] = "\xef\xbf\xbd";  // U+FFFD in UTF-8

// Whether `c` stands for itself in a JSON string: printable ASCII but the quote and the
// backslash.
bool isPlainJson(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// The two-character escape JSON has for `c`, or null.
const char* shortJsonEscape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    // Most texts are plain ASCII: take each run of it whole.
    std::size_t plainEnd = at;
    while (plainEnd < text.size() && isPlainJson(text[plainEnd])) ++plainEnd;
    if (plainEnd != at) {
      out.append(text.data() + at, plainEnd - at);
      at = plainEnd;
      continue;
    }
    // Unsigned, because char may be signed and a byte such as 0xff would then compare as negative.
    const auto value = static_cast<unsigned char>(text[at]);
    if (const char* escape = shortJsonEscape(text[at])) {
      out += escape;
      ++at;
      continue;
    }
    if (value < 0x20 || value == 0x7f) {
      appendJsonByteEscape(out, value);
      ++at;
      continue;
    }
    const std::size_t length = utf8CharAt(text, at).length;
    if (length == 0) {
      appendJsonByteEscape(out, value);
      ++at;
    } else {
      out.append(text.data() + at, length);
      at += length;
    }
  }
  out += '"';
}

std::string jsonString(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  appendJsonString(out, text);
  return out;
}

void appendMarkupText(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Char character = utf8CharAt(text, at);
    // A byte that is not UTF-8 stands for the character of its value.
    const char32_t codePoint =
        character.length == 0 ? static_cast<unsigned char>(text[at]) : character.codePoint;
    const std::size_t length = character.length == 0 ? 1 : character.length;
    // Tested before the numeric reference, so a stray byte 0x80 becomes U+FFFD and not a reference
    // to a control character.
    if (isRefusedByMarkup(codePoint)) {
      out += kReplacementCharacter;
    } else if (character.length == 0) {
      out += "&#x";
      // The code point came from one byte here, so two digits hold it: 0xff gives "&#xff;".
      out += kHexDigits[codePoint >> 4];
      out += kHexDigits[codePoint & 0xf];
      out += ';';
    } else {
      switch (codePoint) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        // Written as references because a parser may turn raw tabs and line breaks in an attribute
        // value into spaces.
        case '\t':
          out += "&#9;";
          break;
        case '\n':
          out += "&#10;";
          break;
        case '\r':
          out += "&#13;";
          break;
        default:
          out.append(text.data() + at, length);
      }
    }
    at += length;
  }
}

}  // namespace kiv::tools
