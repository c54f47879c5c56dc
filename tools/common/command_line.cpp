/*
 * Turns an argument list into calls on the rows of one table, and prints the same rows as help.
 * parse and mentions both go through walk, which sorts operands from options and passes an option
 * to walkLong or walkLetters; these find the row, fetch its value and call the visitor. The
 * argument index travels by reference, so a value taken from the next argument is not walked again
 * as an argument. With `strict` a bad argument throws UsageError; without it the walk goes on,
 * which lets mentions search a faulty command line.
 */
#include "command_line.h"

#include <utility>

#include "message_text.h"

namespace kiv::tools {
namespace {

// A bad argument: an error when `strict`, else passed over.
void failIf(bool strict, const std::string& message) {
  if (strict) throw UsageError(message);
}

}  // namespace

std::uint64_t OptionUse::number(std::uint64_t low, std::uint64_t high,
                                const std::string& range) const {
  // Twenty digits could overflow; no range here needs as many.
  bool valid = !value.empty() && value.size() <= 19;
  // A bad character clears `valid` for good and the sum stops growing. Signs and spaces are
  // refused, leading zeros are accepted ("007" is 7) but count towards the 19 digits, the largest
  // of which, 9999999999999999999, still fits in 64 bits.
  std::uint64_t parsed = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') valid = false;
    if (valid) parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!valid || parsed < low || parsed > high) throw badValue(range);
  return parsed;
}

UsageError OptionUse::badValue(const std::string& what) const {
  return UsageError("bad value " + quotedText(value) + " for " + name + " (" + what + ")");
}

OptionTable::OptionTable(std::vector<OptionRow> rows, std::string endOfOptionsHelp)
    : rows_(std::move(rows)), endOfOptionsHelp_(std::move(endOfOptionsHelp)) {}

std::string OptionTable::nameOf(const OptionRow& row) {
  return row.longName.empty() ? std::string{'-', row.shortName} : "--" + row.longName;
}

const OptionRow* OptionTable::longRow(const std::string& name) const {
  for (const OptionRow& row : rows_) {
    // The test for an empty name matters for an argument such as "--=x", whose name part is empty
    // and would otherwise match a row that has just a letter.
    if (!row.longName.empty() && row.longName == name) return &row;
  }
  return nullptr;
}

const OptionRow* OptionTable::shortRow(char letter) const {
  for (const OptionRow& row : rows_) {
    if (row.shortName != 0 && row.shortName == letter) return &row;
  }
  return nullptr;
}

void OptionTable::walk(const std::vector<std::string>& arguments, bool strict,
                       const std::function<void(const OptionRow&, const OptionUse&)>& visit,
                       const std::function<void(const std::string&)>& operand) const {
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // The size test makes both "" and "-" operands and guarantees that argument[1] exists in the
    // branches below. After "--" everything is an operand, a second "--" included.
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      operand(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument[1] == '-') {
      walkLong(arguments, i, strict, visit);
    } else {
      walkLetters(arguments, i, strict, visit);
    }
  }
}

void OptionTable::walkLong(
    const std::vector<std::string>& arguments, std::size_t& i, bool strict,
    const std::function<void(const OptionRow&, const OptionUse&)>& visit) const {
  // "--name", "--name=value", "--name value".
  const std::string& argument = arguments[i];
  const std::size_t equals = argument.find('=');
  // Without '=' the position is npos and substr takes the whole argument. The split is at the
  // first '=', so "--name=a=b" has the value "a=b".
  OptionUse use{argument.substr(0, equals), {}};
  const OptionRow* row = longRow(use.name.substr(2));
  if (row == nullptr) return failIf(strict, "unknown option " + quotedText(argument));
  if (row->valueName.empty()) {
    // Tests for the sign, not for text after it, so "--count=" is refused for a flag as well.
    if (equals != std::string::npos)
      return failIf(strict, "option " + use.name + " takes no value");
  } else if (equals != std::string::npos) {
    // "--name=" gives an empty value here and does not reach for the next argument.
    use.value = argument.substr(equals + 1);
  } else if (i + 1 < arguments.size()) {
    use.value = arguments[++i];
  } else {
    return failIf(strict, "option " + use.name + " needs a value");
  }
  visit(*row, use);
}

void OptionTable::walkLetters(
    const std::vector<std::string>& arguments, std::size_t& i, bool strict,
    const std::function<void(const OptionRow&, const OptionUse&)>& visit) const {
  // Flags, the last of which may be an option with a value, the rest of the argument or the
  // next one.
  const std::string& argument = arguments[i];
  // Each flag is visited as soon as it is read, so in "-cZ" with an unknown Z the action of c has
  // run before the error is thrown. When not strict, an unknown letter ends this argument and its
  // remaining letters are not looked at.
  for (std::size_t at = 1; at < argument.size(); ++at) {
    const char letter = argument[at];
    const OptionRow* row = shortRow(letter);
    if (row == nullptr) {
      if (at == 1) return failIf(strict, "unknown option " + quotedText(argument));
      // Reached for "-c=5" when no row has '=' as its letter. The character before it must be a
      // flag, since an option with a value would have returned already, so the message can name
      // it.
      if (letter == '=') {
        return failIf(strict, "option -" + std::string(1, argument[at - 1]) + " takes no value");
      }
      return failIf(strict, "unknown option " + quotedText(std::string{'-', letter}) + " in " +
                                quotedText(argument));
    }
    OptionUse use{std::string{'-', letter}, {}};
    if (row->valueName.empty()) {
      visit(*row, use);
      continue;
    }
    // "-cm5" visits c, then m with the value "5". Everything after the letter belongs to the
    // value, an equals sign too: "-m=5" gives "=5".
    if (at + 1 < argument.size()) {
      use.value = argument.substr(at + 1);
    } else if (i + 1 < arguments.size()) {
      use.value = arguments[++i];
    } else {
      return failIf(strict, "option " + use.name + " needs a value");
    }
    return visit(*row, use);
  }
}

std::vector<const OptionRow*> OptionTable::parse(
    const std::vector<std::string>& arguments,
    const std::function<void(const std::string&)>& operand) const {
  std::vector<const OptionRow*> given;
  walk(
      arguments, true,
      [&given](const OptionRow& row, const OptionUse& use) {
        // The pointers lead into rows_, so the result must not outlive the table. The row is
        // recorded before its action runs, and a row without an action is just recorded.
        given.push_back(&row);
        if (row.take) row.take(use);
      },
      operand);
  return given;
}

bool OptionTable::mentions(const std::vector<std::string>& arguments,
                           const std::string& longName) const {
  bool found = false;
  walk(
      arguments, false,
      [&](const OptionRow& row, const OptionUse&) { found = found || row.longName == longName; },
      [](const std::string&) {});
  return found;
}

std::string OptionTable::help(std::size_t column) const {
  std::string text;
  const auto addRow = [&](const std::string& names, const std::string& about) {
    std::string line = "  " + names;
    // Two spaces must remain between names and text. With column 15, names of 11 characters fit (2
    // + 11 + 2 = 15); with 12 they get a line of their own, and the empty line is padded to the
    // column for the text.
    if (line.size() + 2 > column) {
      text += line + "\n";
      line.clear();
    }
    line.resize(column, ' ');
    text += line;
    text += wrapText(about, column, column);
  };
  for (const OptionRow& row : rows_) {
    std::string names = row.shownNames;
    // Builds, for example, "-m, --max-count NUM" from 'm', "max-count" and "NUM".
    if (names.empty()) {
      if (row.shortName != 0) names = std::string{'-', row.shortName};
      if (!row.longName.empty()) names += (names.empty() ? "--" : ", --") + row.longName;
      if (!row.valueName.empty()) names += " " + row.valueName;
    }
    addRow(names, row.help);
  }
  if (!endOfOptionsHelp_.empty()) addRow("--", endOfOptionsHelp_);
  return text;
}

std::string usageText(const std::string& program, const std::string& message) {
  return program + ": " + message + "\nTry '" + program + " --help'.";
}

std::string wrapText(const std::string& text, std::size_t firstColumn, std::size_t indent,
                     std::size_t width) {
  std::string wrapped;
  std::size_t column = firstColumn;
  bool lineEmpty = true;
  std::size_t at = 0;
  while (at < text.size()) {
    // Runs of spaces count as one break, and spaces at either end vanish.
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::size_t length = end - at;
    // The 1 is the space before the word: at column 70 a word of 9 bytes still fits in 80, one of
    // 10 moves down. The first word of a line is exempt, or an overlong one would leave an empty
    // line before it.
    if (!lineEmpty && column + 1 + length > width) {
      wrapped += "\n" + std::string(indent, ' ');
      column = indent;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      wrapped += ' ';
      ++column;
    }
    wrapped.append(text, at, length);
    column += length;
    lineEmpty = false;
    at = end;
  }
  return wrapped + "\n";
}

}  // namespace kiv::tools
