#include "message_text.h"

#include "text_escape.h"

namespace kiv::tools {
namespace {

// The length in bytes of the character or escape that starts at `at` in the escaped text
// (valid UTF-8 and escapes only, as appendJsonString writes).
std::size_t unitLength(std::string_view escaped, std::size_t at) {
  const auto lead = static_cast<unsigned char>(escaped[at]);
  if (lead == '\\') return escaped[at + 1] == 'u' ? 6 : 2;
  if (lead < 0x80) return 1;
  if (lead < 0xe0) return 2;
  if (lead < 0xf0) return 3;
  return 4;
}

}  // namespace

std::string quotedForMessage(std::string_view text, std::size_t maxCharacters) {
  // No character is longer than four bytes, so the characters shown lie within this many
  // bytes; a long line is never escaped whole.
  const std::size_t enough = 4 * (maxCharacters + 1);
  const bool longer = text.size() > enough;
  const std::string json = jsonString(text.substr(0, enough));
  const std::string_view inner(json.data() + 1, json.size() - 2);
  std::size_t at = 0;
  std::size_t shown = 0;
  while (at < inner.size() && shown < maxCharacters) {
    const std::size_t length = unitLength(inner, at);
    shown += length == 6 ? 6 : (length == 2 && inner[at] == '\\' ? 2 : 1);
    if (shown > maxCharacters) break;
    at += length;
  }
  if (at == inner.size() && !longer) return json;
  std::string out = "\"";
  out.append(inner.data(), at);
  out += "...\"";
  return out;
}

std::string escapedForMessage(std::string_view text) {
  std::string json = jsonString(text);
  return json.substr(1, json.size() - 2);
}

}  // namespace kiv::tools
