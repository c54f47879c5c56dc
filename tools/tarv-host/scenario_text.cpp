#include "scenario_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "utf8.h"

namespace kiv::host::scenario_text {
namespace {

// The names of the control characters, U+0000 to U+001F, by their Unicode aliases.
constexpr const char* kControlNames[32] = {"null",
                                           "start of heading",
                                           "start of text",
                                           "end of text",
                                           "end of transmission",
                                           "enquiry",
                                           "acknowledge",
                                           "alert",
                                           "backspace",
                                           "character tabulation",
                                           "line feed",
                                           "line tabulation",
                                           "form feed",
                                           "carriage return",
                                           "shift out",
                                           "shift in",
                                           "data link escape",
                                           "device control one",
                                           "device control two",
                                           "device control three",
                                           "device control four",
                                           "negative acknowledge",
                                           "synchronous idle",
                                           "end of transmission block",
                                           "cancel",
                                           "end of medium",
                                           "substitute",
                                           "escape",
                                           "file separator",
                                           "group separator",
                                           "record separator",
                                           "unit separator"};

// A character that a line may not hold outside a comment, named; nothing for the others. The
// control characters, and (with `invisibleToo`) the spaces and format characters that show as
// a blank or as nothing, which would make a word look like another or like two.
const char* forbiddenName(char32_t codePoint, bool invisibleToo) {
  if (codePoint < 0x20) return codePoint == '\t' ? nullptr : kControlNames[codePoint];
  if (codePoint == 0x7f) return "delete";
  if (codePoint >= 0x80 && codePoint <= 0x9f) return "control character";
  if (!invisibleToo) return nullptr;
  switch (codePoint) {
    case 0x00a0:
      return "no-break space";
    case 0x2000:
      return "en quad";
    case 0x2001:
      return "em quad";
    case 0x2002:
      return "en space";
    case 0x2003:
      return "em space";
    case 0x2004:
      return "three-per-em space";
    case 0x2005:
      return "four-per-em space";
    case 0x2006:
      return "six-per-em space";
    case 0x2007:
      return "figure space";
    case 0x2008:
      return "punctuation space";
    case 0x2009:
      return "thin space";
    case 0x200a:
      return "hair space";
    case 0x200b:
      return "zero width space";
    case 0x202f:
      return "narrow no-break space";
    case 0xfeff:
      return "zero width no-break space";
    default:
      return nullptr;
  }
}

// The character at byte `at`: a UTF-8 sequence, or a byte that is none, which stands alone.
kiv::tools::Utf8Char characterAt(std::string_view line, std::size_t at) {
  kiv::tools::Utf8Char character = kiv::tools::utf8CharAt(line, at);
  if (character.length == 0) character = {1, static_cast<unsigned char>(line[at])};
  return character;
}

// The column of byte `at`, counted in characters from 1.
std::size_t columnOf(std::string_view line, std::size_t at) {
  std::size_t column = 1;
  for (std::size_t i = 0; i < at; i += characterAt(line, i).length) ++column;
  return column;
}

// "U+00A0 no-break space at column 5".
std::string describeCharacter(std::string_view line, std::size_t at, char32_t codePoint,
                              const char* name) {
  char number[16];
  std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(codePoint));
  return std::string(number) + " " + name + " at column " + std::to_string(columnOf(line, at));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::optional<std::int64_t> parseInteger(const std::string& text, std::int64_t low,
                                         std::int64_t high, bool signed_) {
  std::size_t i = 0;
  const bool negative = signed_ && !text.empty() && text[0] == '-';
  if (negative) i = 1;
  if (i == text.size()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    magnitude = magnitude * 10 + (text[i] - '0');
    // Far beyond every range used here; stops overflow on long digit strings.
    if (magnitude > (std::int64_t{1} << 40)) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < low || value > high) return std::nullopt;
  return value;
}

bool isNumeric(const std::string& text) {
  const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  return text.size() > start &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

bool isObserverName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
  });
}

Words splitWords(std::string_view line) {
  Words result;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    result.words.emplace_back(line.substr(start, i - start));
    result.starts.push_back(start);
  }
  return result;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string> forbiddenCharacter(std::string_view line, std::size_t from,
                                              std::size_t to, bool invisibleToo) {
  for (std::size_t at = from; at < to;) {
    const kiv::tools::Utf8Char character = characterAt(line, at);
    if (const char* name = forbiddenName(character.codePoint, invisibleToo)) {
      return describeCharacter(line, at, character.codePoint, name);
    }
    at += character.length;
  }
  return std::nullopt;
}

QuotedText readQuotedText(std::string_view line, std::size_t start) {
  QuotedText result;
  std::size_t at = start + 1;
  while (at < line.size()) {
    const char c = line[at];
    if (c == '"') {
      result.end = at + 1;
      return result;
    }
    if (c == '\\') {
      const char escaped = at + 1 < line.size() ? line[at + 1] : '\0';
      switch (escaped) {
        case '"':
          result.text += '"';
          at += 2;
          continue;
        case '\\':
          result.text += '\\';
          at += 2;
          continue;
        case 't':
          result.text += '\t';
          at += 2;
          continue;
        case 'n':
          result.text += '\n';
          at += 2;
          continue;
        case 'x': {
          const int high = at + 2 < line.size() ? hexDigit(line[at + 2]) : -1;
          const int low = at + 3 < line.size() ? hexDigit(line[at + 3]) : -1;
          if (high < 0 || low < 0) {
            result.error =
                "escape \\x needs two hex digits at column " + std::to_string(columnOf(line, at));
            return result;
          }
          result.text += static_cast<char>(high * 16 + low);
          at += 4;
          continue;
        }
        default:
          result.error = "unknown escape at column " + std::to_string(columnOf(line, at)) +
                         R"( (a text knows \" \\ \t \n \xHH))";
          return result;
      }
    }
    const kiv::tools::Utf8Char character = characterAt(line, at);
    if (const char* name = forbiddenName(character.codePoint, false)) {
      result.error = describeCharacter(line, at, character.codePoint, name);
      return result;
    }
    result.text.append(line.data() + at, character.length);
    at += character.length;
  }
  result.error = "the text that opens at column " + std::to_string(columnOf(line, start)) +
                 " has no closing quote";
  return result;
}

}  // namespace kiv::host::scenario_text
