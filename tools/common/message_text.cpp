#include "message_text.h"

#include <cctype>

#include "text_escape.h"

namespace kiv::tools {

std::string messageText(std::string_view text, std::size_t maxCharacters) {
  // A character of the text is at most four bytes and shows as at least one character once
  // escaped, so this prefix shows more than maxCharacters characters before any UTF-8
  // sequence that the prefix cuts: the rest of the text cannot change what is shown.
  const std::size_t enough = (maxCharacters + 1) * 4;
  const bool prefixOnly = text.size() > enough;
  std::string escaped;
  appendJsonString(escaped, prefixOnly ? text.substr(0, enough) : text);
  // Without the quotes.
  const std::string_view inside = std::string_view(escaped).substr(1, escaped.size() - 2);

  std::size_t at = 0;
  std::size_t shown = 0;
  while (at < inside.size()) {
    const unsigned char lead = static_cast<unsigned char>(inside[at]);
    std::size_t bytes = 1;
    std::size_t characters = 1;
    if (lead == '\\') {
      // \uXXXX or a two-character escape such as \n.
      bytes = characters = inside[at + 1] == 'u' ? 6 : 2;
    } else if (lead >= 0xf0) {
      bytes = 4;
    } else if (lead >= 0xe0) {
      bytes = 3;
    } else if (lead >= 0xc0) {
      bytes = 2;
    }
    if (shown + characters > maxCharacters) break;
    shown += characters;
    at += bytes;
  }
  if (at == inside.size() && !prefixOnly) return std::string(inside);
  std::string cut(inside.substr(0, at));
  cut += "...";
  return cut;
}

std::string escapedText(std::string_view text) {
  const std::string json = jsonString(text);
  return json.substr(1, json.size() - 2);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string quotedText(std::string_view text) { return "'" + messageText(text) + "'"; }

}  // namespace kiv::tools
