/*
 * Decodes one UTF-8 character: the first byte gives the length, the top bits of the code point and
 * the range allowed for the second byte, and each further byte adds six bits. A failed check
 * returns length 0, and the caller decides how to move on.
 */
#include "utf8.h"

namespace kiv::tools {

Utf8Char utf8CharAt(std::string_view text, std::size_t at) {
  const auto byte = [&text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  char32_t codePoint = 0;
  unsigned char secondLow = 0x80;  // the range of the second byte depends on the first
  unsigned char secondHigh = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    codePoint = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    codePoint = lead & 0x0fu;
    if (lead == 0xe0) secondLow = 0xa0;   // no overlong forms
    if (lead == 0xed) secondHigh = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    codePoint = lead & 0x07u;
    if (lead == 0xf0) secondLow = 0x90;
    if (lead == 0xf4) secondHigh = 0x8f;  // nothing above U+10FFFF
  } else {
    return {};
  }
  // Must precede the reads below, which would otherwise run past the end of the text.
  if (text.size() - at < length) return {};
  if (byte(at + 1) < secondLow || byte(at + 1) > secondHigh) return {};
  for (std::size_t next = 1; next < length; ++next) {
    const unsigned char continuation = byte(at + next);
    if (continuation < 0x80 || continuation > 0xbf) return {};
    // For c3 a9, 0x03 shifted by six is 0xc0, and 0x29 makes it U+00E9.
    codePoint = (codePoint << 6) | (continuation & 0x3fu);
  }
  return {length, codePoint};
}

}  // namespace kiv::tools
