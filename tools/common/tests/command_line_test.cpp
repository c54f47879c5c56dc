/*
 * Runs small argument lists through one option table and compares the outcome with literal text.
 * The table's actions and the operand callback append to the same Trace, so one vector shows both
 * what was recognised and in which order. Further tests cover the exact messages of UsageError,
 * the query that looks for an option without running actions, and the layout of the help text.
 */
#include "command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::tools {
namespace {

// What a parse did: each option's action as "name=value" (or the name of a flag) and each
// operand as "<operand>", in order.
struct Trace {
  std::vector<std::string> steps;
};

// The actions keep a reference to `trace`, so it must outlive the returned table. The rows cover a
// letter with a long name, a long name alone and a letter alone.
OptionTable tableFor(Trace& trace) {
  const auto record = [&trace](const OptionUse& use) {
    // An empty value leaves the bare name, which is why "--type=" is expected as "--type", just
    // like a flag.
    trace.steps.push_back(use.value.empty() ? use.name : use.name + "=" + use.value);
  };
  return OptionTable(
      {
          {'c', "count", "", "write the number of records", record},
          {'q', "quiet", "", "write nothing", record},
          {'m', "max-count", "NUM", "stop after NUM records",
           [&trace](const OptionUse& use) {
             // The '#' sets a value that went through number() apart from one recorded as text.
             // The name is the form the user typed, so "-m6" gives "-m#6" and "--max-count=7"
             // gives "--max-count#7".
             trace.steps.push_back(use.name + "#" +
                                   std::to_string(use.number(0, 999, "count 0-999")));
           }},
          {0, "type", "TYPE", "keep only TYPE", record},
          {'x', "", "", "a letter alone", record},
      },
      "end of options");
}

TEST(CommandLineTest, OptionsAndOperandsInEveryForm) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {{}, {}},
      {{"a.log", "-", ""}, {"<a.log>", "<->", "<>"}},
      {{"--count", "-c", "-q"}, {"--count", "-c", "-q"}},
      {{"-cq"}, {"-c", "-q"}},  // letters share a dash
      {{"--type", "7", "--type=8", "--type="}, {"--type=7", "--type=8", "--type"}},
      {{"-m", "5", "-m6", "--max-count=7", "-cm8"},
       {"-m#5", "-m#6", "--max-count#7", "-c", "-m#8"}},
      {{"--type", "--count"}, {"--type=--count"}},  // a value is taken whatever it looks like
      {{"--", "--count", "-c"}, {"<--count>", "<-c>"}},
      {{"-x", "b.log", "--count"}, {"-x", "<b.log>", "--count"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(::testing::PrintToString(row.arguments));
    Trace trace;
    const OptionTable table = tableFor(trace);
    const std::vector<const OptionRow*> given = table.parse(
        row.arguments,
        [&trace](const std::string& operand) { trace.steps.push_back("<" + operand + ">"); });
    EXPECT_EQ(trace.steps, row.steps);
    std::size_t options = 0;
    // Operands are recorded with a leading '<', so the other steps are options. For "-x b.log
    // --count" that makes 2, the number of rows parse must return.
    for (const std::string& step : row.steps) options += step[0] == '<' ? 0 : 1;
    EXPECT_EQ(given.size(), options);
  }
}

TEST(CommandLineTest, BadArgumentsAreNamed) {
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus=1'"},
      {{"--\x1b[2J"}, "unknown option '--\\u001b[2J'"},
      {{"-s"}, "unknown option '-s'"},
      {{"-cs"}, "unknown option '-s' in '-cs'"},
      {{"-c=1"}, "option -c takes no value"},
      {{"--count=yes"}, "option --count takes no value"},
      {{"--type"}, "option --type needs a value"},
      {{"-m"}, "option -m needs a value"},
      {{"-cm"}, "option -m needs a value"},
      {{"-m", "x"}, "bad value 'x' for -m (count 0-999)"},
      {{"--max-count=1000"}, "bad value '1000' for --max-count (count 0-999)"},
      {{"--max-count="}, "bad value '' for --max-count (count 0-999)"},
      {{"-m", "-1"}, "bad value '-1' for -m (count 0-999)"},
      {{"-m", "99999999999999999999999"},
       "bad value '99999999999999999999999' for -m (count 0-999)"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(::testing::PrintToString(row.arguments));
    Trace trace;
    try {
      // The temporary table lives until the end of this statement, so it is still there while
      // parse uses it. A normal return falls through to the failure below.
      tableFor(trace).parse(row.arguments, [](const std::string&) {});
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& error) {
      // Converting one side to std::string makes this compare text; two char pointers would be
      // compared by address.
      EXPECT_EQ(std::string(error.what()), row.message);
    }
  }
}

TEST(CommandLineTest, MentionsSeesOptionsOnly) {
  struct Case {
    std::vector<std::string> arguments;
    bool mentioned;
  };
  const Case cases[] = {
      {{"--count"}, true},
      {{"--bogus", "-cq"}, true},      // also after a bad argument
      {{"--type", "--count"}, false},  // the value of --type
      {{"--", "--count"}, false},      // an operand
      {{"--counts"}, false},
      {{"--type"}, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(::testing::PrintToString(row.arguments));
    Trace trace;
    // The option is asked for by its long name without dashes, yet its letter counts too: "-cq"
    // mentions "count".
    EXPECT_EQ(tableFor(trace).mentions(row.arguments, "count"), row.mentioned);
    EXPECT_TRUE(trace.steps.empty()) << "an action ran";
  }
}

TEST(CommandLineTest, HelpListsEveryRowWithinEightyColumns) {
  Trace trace;
  // 16 is the column where descriptions start. "  -c, --count" takes 13 columns and is padded with
  // 3 spaces; "  -m, --max-count NUM" takes 21, so its description moves to a line of its own.
  const std::string help = tableFor(trace).help(16);
  EXPECT_EQ(help,
            "  -c, --count   write the number of records\n"
            "  -q, --quiet   write nothing\n"
            "  -m, --max-count NUM\n"
            "                stop after NUM records\n"
            "  --type TYPE   keep only TYPE\n"
            "  -x            a letter alone\n"
            "  --            end of options\n");
}

TEST(CommandLineTest, WrapTextBreaksBetweenWords) {
  // `first` is the number of columns already used on the first line, and wrapText does not write
  // them; `indent` is the spaces written before later lines. With first 0, indent 2 and width 8,
  // "one two" fills 7 columns, and "three" would reach 13, so it wraps.
  struct Case {
    std::string text;
    std::size_t first;
    std::size_t indent;
    std::size_t width;
    std::string wrapped;
  };
  const Case cases[] = {
      {"one two three", 0, 0, 80, "one two three\n"},
      {"one two three", 0, 2, 8, "one two\n  three\n"},
      {"one  two", 5, 5, 9, "one\n     two\n"},
      {"abcdefghij xy", 4, 4, 8, "abcdefghij\n    xy\n"},  // a long word stands alone
      {"", 3, 3, 80, "\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(wrapText(row.text, row.first, row.indent, row.width), row.wrapped);
  }
}

}  // namespace
}  // namespace kiv::tools
