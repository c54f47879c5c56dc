// The text of a scenario line below its grammar: words, numbers, observer names, the
// characters a line may not hold and the texts in double quotes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::host::scenario_text {

// A plain decimal integer within [low, high]: digits only, after a leading '-' where
// `signed_` (the only forms where a negative value is valid), no spaces.
std::optional<std::int64_t> parseInteger(const std::string& text, std::int64_t low,
                                         std::int64_t high, bool signed_ = false);

// Whether `text` is digits, after a leading '-' or not, whatever their range.
bool isNumeric(const std::string& text);

// An observer's name: 1 to 64 letters, digits, '-', '_' and '.'.
bool isObserverName(const std::string& name);

// Words are separated by spaces and tabs; every other control character is an error.
bool isBlank(char c);

// One line's words, and for each where it starts (start-up event 6 takes the rest of the line).
struct Words {
  std::vector<std::string> words;
  std::vector<std::size_t> starts;

  std::size_t size() const { return words.size(); }
};

Words splitWords(std::string_view line);

// `text` without the blanks at its end.
std::string_view trimBlanks(std::string_view text);

// The first forbidden character in line[from, to), described; nothing when there is none.
std::optional<std::string> forbiddenCharacter(std::string_view line, std::size_t from,
                                              std::size_t to, bool invisibleToo);

// A text in double quotes that starts at `start` in `line`: its bytes and the position after
// its closing quote, or what is wrong with it.
struct QuotedText {
  std::string text;
  std::size_t end = 0;
  std::string error;  // empty when the text is good
};

QuotedText readQuotedText(std::string_view line, std::size_t start);

}  // namespace kiv::host::scenario_text
