// The command line of the tools: one table of options per program, from which the parsing,
// the messages about bad arguments and the options' part of --help all come.
//
//   Settings settings;
//   const kiv::tools::OptionTable table({
//       {'c', "count", "", "write the number of records",
//        [&](const kiv::tools::OptionUse&) { settings.count = true; }},
//       {'m', "max-count", "NUM", "stop after NUM records",
//        [&](const kiv::tools::OptionUse& use) { settings.most = use.number(0, 999, "0-999"); }},
//   });
//   table.parse(arguments, [&](const std::string& operand) { settings.files.push_back(operand); });
//   std::string help = table.help(15);
//
// The rules, the same in every tool: "--name value" and "--name=value"; "-x value" and
// "-xvalue"; flags of one letter may share a dash ("-cH"); "--" ends the options; "-" alone is
// an operand (standard input). A value is taken from the next argument whatever it looks like.
// Messages quote what the user wrote as quotedText() does. Adding an option is adding its
// row. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::tools {

// A bad command line; the message names the argument and what is wrong with it.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One option as the command line gave it, handed to its row's action.
struct OptionUse {
  std::string name;   // as written: "--count", "-c"
  std::string value;  // empty for a flag

  // The value as a plain decimal number within [low, high]; otherwise UsageError
  // "bad value 'VALUE' for NAME (RANGE)", with `range` saying what is taken, for example
  // "count 1-64".
  std::uint64_t number(std::uint64_t low, std::uint64_t high, const std::string& range) const;
  // A UsageError "bad value 'VALUE' for NAME (WHAT)".
  UsageError badValue(const std::string& what) const;
};

struct OptionRow {
  char shortName = 0;     // 'c' for -c; 0: none
  std::string longName;   // "count" for --count; empty: none
  std::string valueName;  // "NUM" for an option with a value; empty: a flag
  std::string help;       // one paragraph; --help wraps it
  // What the option does to the settings; throws UsageError for a bad value.
  std::function<void(const OptionUse&)> take;
  std::string shownNames = {};  // the left column of --help where it differs from the names
};

class OptionTable {
 public:
  explicit OptionTable(std::vector<OptionRow> rows, std::string endOfOptionsHelp = {});

  // Goes through `arguments` (after the program name) in order: each option's action, each
  // operand to `operand`. Returns the rows of the options given, in order (once per use).
  // Throws UsageError for an unknown option, a flag with a value or a value missing, and
  // whatever an action or `operand` throws.
  std::vector<const OptionRow*> parse(const std::vector<std::string>& arguments,
                                      const std::function<void(const std::string&)>& operand) const;

  // Whether the option named `longName` is among `arguments` as an option (not as a value or
  // after "--"), whatever else is wrong with them. Runs no action.
  bool mentions(const std::vector<std::string>& arguments, const std::string& longName) const;

  // The options' lines of --help, one row after another: the names and value at two columns
  // in, the text from `column` on (below the names where they reach it), wrapped within 80
  // columns; then "--" with the end-of-options text, if any.
  std::string help(std::size_t column) const;

  // The option's name as messages show it: "--count", or "-c" for a letter alone.
  static std::string nameOf(const OptionRow& row);

 private:
  const OptionRow* longRow(const std::string& name) const;
  const OptionRow* shortRow(char letter) const;
  // Calls `visit(row, use)` for each option and `operand(text)` for each operand.
  void walk(const std::vector<std::string>& arguments, bool strict,
            const std::function<void(const OptionRow&, const OptionUse&)>& visit,
            const std::function<void(const std::string&)>& operand) const;
  // One "--name" argument, `arguments[i]`: its value may be the next argument, to which `i`
  // then moves.
  void walkLong(const std::vector<std::string>& arguments, std::size_t& i, bool strict,
                const std::function<void(const OptionRow&, const OptionUse&)>& visit) const;
  // One argument of letters after one dash, likewise.
  void walkLetters(const std::vector<std::string>& arguments, std::size_t& i, bool strict,
                   const std::function<void(const OptionRow&, const OptionUse&)>& visit) const;

  std::vector<OptionRow> rows_;
  std::string endOfOptionsHelp_;
};

// What a tool says about a bad command line, without a final line feed:
// "PROGRAM: MESSAGE" and "Try 'PROGRAM --help'." on a line of its own.
std::string usageText(const std::string& program, const std::string& message);

// `text` wrapped within `width` columns: every line starts with `indent` spaces but the first,
// which starts at `firstColumn` (its caller wrote what comes before). Words are split at
// spaces; a word longer than a line stands alone. Ends in a line feed.
std::string wrapText(const std::string& text, std::size_t firstColumn, std::size_t indent,
                     std::size_t width = 80);

}  // namespace kiv::tools
