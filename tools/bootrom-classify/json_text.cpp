/*
 * Writes arbitrary bytes as a quoted JSON string. appendJsonString() walks the text once, escapes
 * what must be escaped and asks utf8SequenceAt() how many bytes it may copy as they are; the
 * answer 0 sends one byte to appendUnicodeEscape().
 */
#include "json_text.h"

namespace kiv::tools {
namespace {

// Length of the valid UTF-8 sequence that starts at `at`, or 0 when the byte there starts none.
std::size_t utf8SequenceAt(std::string_view text, std::size_t at) {
  // Unsigned, because a plain char may be negative from 0x80 up and would fail the range checks.
  const auto byte = [&text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char secondLow = 0x80;  // the range of the second byte depends on the first
  unsigned char secondHigh = 0xbf;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) secondLow = 0xa0;   // no overlong forms
    if (lead == 0xed) secondHigh = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) secondLow = 0x90;
    if (lead == 0xf4) secondHigh = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Checked before any byte after the first is read, so a sequence cut off by the end of the text
  // is not read past it.
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < secondLow || byte(at + 1) > secondHigh) return 0;
  for (std::size_t next = 2; next < length; ++next) {
    if (byte(at + next) < 0x80 || byte(at + next) > 0xbf) return 0;
  }
  return length;
}

void appendUnicodeEscape(std::string& out, unsigned char value) {
  static const char hex[] = "0123456789abcdef";
  out += "\\u00";
  // The high four bits come first: 0x1b gives 1 and b.
  out += hex[value >> 4];
  out += hex[value & 0xf];
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    const auto value = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; ++at; continue;
      case '\\': out += "\\\\"; ++at; continue;
      case '\b': out += "\\b"; ++at; continue;
      case '\f': out += "\\f"; ++at; continue;
      case '\n': out += "\\n"; ++at; continue;
      case '\r': out += "\\r"; ++at; continue;
      case '\t': out += "\\t"; ++at; continue;
      default: break;
    }
    // Must come before utf8SequenceAt(), which takes every byte below 0x80 as a sequence of length
    // 1.
    if (value < 0x20 || value == 0x7f) {
      appendUnicodeEscape(out, value);
      ++at;
      continue;
    }
    const std::size_t length = utf8SequenceAt(text, at);
    if (length == 0) {
      appendUnicodeEscape(out, value);
      ++at;
    } else {
      out.append(text.data() + at, length);
      at += length;
    }
  }
  out += '"';
}

}  // namespace kiv::tools
