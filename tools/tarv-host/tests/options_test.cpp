/*
 * Pins down how a list of command-line strings becomes an Options value or a thrown UsageError,
 * and what the help and version texts hold. Accepted command lines are checked field by field on
 * the returned Options. Refused ones run through tables whose rows give the arguments and what the
 * exception must carry: the exact message in one table, the json flag in the other. A parse that
 * returns where a row expects a throw is recorded as a failure, and the loop goes on with the next
 * row.
 */
#include "options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::host {
namespace {

using ::testing::HasSubstr;

TEST(OptionsTest, NoArgumentsPlayTheBuiltInScenarioWithTheDefaults) {
  const Options options = parseArguments({});
  EXPECT_FALSE(options.help);
  EXPECT_FALSE(options.version);
  EXPECT_FALSE(options.quiet);
  EXPECT_TRUE(options.modulePath.empty());
  // No scenario is nullopt, which a caller can tell apart from "-". An empty name is not a third
  // case: it is refused in BadArgumentsAreNamed.
  EXPECT_EQ(options.scenarioPath, std::nullopt);
  EXPECT_EQ(options.timeout, std::chrono::milliseconds(5000));
  EXPECT_FALSE(options.traceLevel);
  EXPECT_FALSE(options.json);
  EXPECT_FALSE(options.stress);
}

// A value may follow its option as the next argument or after an equals sign, and a bare argument
// is the scenario wherever no option claims it as a value.
TEST(OptionsTest, ValuesAreTakenInBothForms) {
  const Options options = parseArguments({"--module", "/lib/m.so", "--timeout=250", "--trace", "2",
                                          "--json", "--quiet", "run.scenario"});
  EXPECT_EQ(options.modulePath, "/lib/m.so");
  EXPECT_EQ(options.timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(options.traceLevel, 2);
  EXPECT_TRUE(options.json);
  EXPECT_TRUE(options.quiet);
  EXPECT_EQ(options.scenarioPath, "run.scenario");
}

TEST(OptionsTest, ADashIsStandardInput) {
  EXPECT_EQ(parseArguments({"-"}).scenarioPath, "-");
  EXPECT_EQ(parseArguments({"--json", "-"}).scenarioPath, "-");
}

TEST(OptionsTest, StressOptions) {
  const Options options =
      parseArguments({"--events", "1000", "--threads=8", "--observers", "5", "--seed", "42"});
  // An ASSERT, because the lines below reach through options.stress and must not run when it is
  // unset.
  ASSERT_TRUE(options.stress);
  EXPECT_EQ(options.stress->events, 1000u);
  EXPECT_EQ(options.stress->threads, 8u);
  EXPECT_EQ(options.stress->observers, 5u);
  EXPECT_EQ(options.stress->seed, 42u);
  // --events alone is enough to switch the stress run on; the thread and observer counts then fall
  // back to 4 and 3.
  const Options defaults = parseArguments({"--events", "1"});
  ASSERT_TRUE(defaults.stress);
  EXPECT_EQ(defaults.stress->threads, 4u);
  EXPECT_EQ(defaults.stress->observers, 3u);
}

// Without the "--" this name would be read as an option, since it starts with two dashes.
TEST(OptionsTest, ADoubleDashEndsTheOptions) {
  EXPECT_EQ(parseArguments({"--", "--odd-name.scenario"}).scenarioPath, "--odd-name.scenario");
}

// The first and third command lines would be refused without --help or --version: --events with a
// scenario, and --threads without --events. So such conflicts may only be raised once all the
// arguments have been seen.
TEST(OptionsTest, HelpAndVersionWinOverEverythingElse) {
  EXPECT_TRUE(parseArguments({"--events", "5", "x.scenario", "--help"}).help);
  EXPECT_TRUE(parseArguments({"-h"}).help);
  EXPECT_TRUE(parseArguments({"--threads", "5", "--version"}).version);
  EXPECT_EQ(versionText(), "tarv-host 1.2.0\n");
}

struct BadArguments {
  std::vector<std::string> arguments;
  const char* message;
};

TEST(OptionsTest, BadArgumentsAreNamed) {
  // The numbers sit just outside their ranges, such as 0 for 1-64, 10 for 0-9 and 17 for 1-16. The
  // 20-digit count does not fit in 64 bits, so it must be refused as a bad value and not wrap
  // round into the range.
  const BadArguments cases[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--\x1b[2J"}, "unknown option '--\\u001b[2J'"},  // escaped as inside a JSON string
      {{"--json=yes"}, "option --json takes no value"},
      {{"--quiet=1"}, "option --quiet takes no value"},
      {{"--version=2"}, "option --version takes no value"},
      {{"--timeout"}, "option --timeout needs a value"},
      {{"--timeout", "soon"}, "bad value 'soon' for --timeout (milliseconds 1-3600000)"},
      {{"--timeout=0"}, "bad value '0' for --timeout (milliseconds 1-3600000)"},
      {{"--timeout", "-5"}, "bad value '-5' for --timeout (milliseconds 1-3600000)"},
      {{"--trace", "10"}, "bad value '10' for --trace (level 0-9)"},
      {{"--events", "0"}, "bad value '0' for --events (count 1-1000000)"},
      {{"--events", "99999999999999999999"},
       "bad value '99999999999999999999' for --events (count 1-1000000)"},
      {{"--events", "10", "--threads", "0"}, "bad value '0' for --threads (count 1-64)"},
      {{"--events", "10", "--observers", "17"}, "bad value '17' for --observers (count 1-16)"},
      {{"--module="}, "option --module needs a path"},
      {{""}, "empty scenario file name (give a file, or - for standard input)"},
      {{"--", ""}, "empty scenario file name (give a file, or - for standard input)"},
      {{"a.scenario", "b.scenario"},
       "unexpected argument 'b.scenario': one scenario file at most ('a.scenario' is given)"},
      {{"-", "-"}, "unexpected argument '-': one scenario file at most ('-' is given)"},
      {{"--threads", "4"}, "option --threads belongs to a stress run: give --events N"},
      {{"--events", "10", "a.scenario"},
       "a stress run (--events) plays no scenario: drop 'a.scenario' or --events"},
  };
  for (const BadArguments& row : cases) {
    SCOPED_TRACE(::testing::PrintToString(row.arguments));
    try {
      parseArguments(row.arguments);
      // Reached only when the parse returned. The failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& error) {
      EXPECT_EQ(std::string(error.what()), row.message);
      // No row asks for JSON in a valid way: "--json=yes" is itself refused and does not count as
      // asking.
      EXPECT_FALSE(error.json);
    }
  }
}

TEST(OptionsTest, ABadCommandLineTellsWhetherItAskedForJson) {
  struct Case {
    std::vector<std::string> arguments;
    bool json;
  };
  // The flag must not depend on where the parse stopped, so --json counts on either side of the
  // bad argument. It counts only as a whole option: "--jsonx" is an unknown one.
  const Case cases[] = {
      {{"--json", "--frobnicate"}, true},
      {{"--frobnicate", "--json"}, true},  // also after the bad argument
      {{"--json", "--timeout"}, true},
      {{"--module", "--json", "--frobnicate"}, false},  // the value of --module
      {{"--", "--json", ""}, false},                    // a scenario file's name
      {{"--jsonx"}, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(::testing::PrintToString(row.arguments));
    try {
      parseArguments(row.arguments);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& error) {
      EXPECT_EQ(error.json, row.json);
    }
  }
}

// Looks for substrings only, so a new option or scenario command is covered once its word is added
// to this list.
TEST(OptionsTest, HelpDocumentsEveryOptionAndScenarioCommand) {
  const std::string help = helpText();
  for (const char* word : {"--module",
                           "--timeout",
                           "--trace",
                           "--json",
                           "--quiet",
                           "--events",
                           "--threads",
                           "--observers",
                           "--seed",
                           "--version",
                           "--help",
                           "Examples:",
                           "subscribe NAME",
                           "prepare",
                           "mode MODE",
                           "status STATUS",
                           "session",
                           "startup E VALUE",
                           "startup 6 CODE TEXT",
                           "double quotes",
                           "startup 7",
                           "pause MS",
                           "- for standard input",
                           "byte-order mark",
                           "Exit codes",
                           "SIGINT or SIGTERM",
                           "The delay is measured",
                           "50 bytes per event"}) {
    EXPECT_THAT(help, HasSubstr(word));
  }
}

TEST(OptionsTest, HelpFitsInEightyColumns) {
  std::size_t start = 0;
  int line = 1;
  const std::string help = helpText();
  while (start < help.size()) {
    const std::size_t end = help.find('\n', start);
    // Has to stop the test: with end at npos, end + 1 would wrap to 0 and the loop would start
    // again from the top without end.
    ASSERT_NE(end, std::string::npos) << "the help ends in a line feed";
    // The width leaves out the line feed and counts bytes, so a character of several bytes in the
    // help would count more than once.
    EXPECT_LE(end - start, 80u) << "line " << line << ": " << help.substr(start, end - start);
    start = end + 1;
    ++line;
  }
}

}  // namespace
}  // namespace kiv::host
