#include "options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::host {
namespace {

using ::testing::HasSubstr;

TEST(OptionsTest, NoArgumentsPlayTheBuiltInScenarioWithTheDefaults) {
  const Options options = parseArguments({});
  EXPECT_FALSE(options.help);
  EXPECT_TRUE(options.modulePath.empty());
  EXPECT_TRUE(options.scenarioPath.empty());
  EXPECT_EQ(options.timeout, std::chrono::milliseconds(5000));
  EXPECT_FALSE(options.traceLevel);
  EXPECT_FALSE(options.json);
  EXPECT_FALSE(options.stress);
}

TEST(OptionsTest, ValuesAreTakenInBothForms) {
  const Options options = parseArguments(
      {"--module", "/lib/m.so", "--timeout=250", "--trace", "2", "--json", "run.scenario"});
  EXPECT_EQ(options.modulePath, "/lib/m.so");
  EXPECT_EQ(options.timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(options.traceLevel, 2);
  EXPECT_TRUE(options.json);
  EXPECT_EQ(options.scenarioPath, "run.scenario");
}

TEST(OptionsTest, StressOptions) {
  const Options options =
      parseArguments({"--events", "1000", "--threads=8", "--observers", "5", "--seed", "42"});
  ASSERT_TRUE(options.stress);
  EXPECT_EQ(options.stress->events, 1000u);
  EXPECT_EQ(options.stress->threads, 8u);
  EXPECT_EQ(options.stress->observers, 5u);
  EXPECT_EQ(options.stress->seed, 42u);
  const Options defaults = parseArguments({"--events", "1"});
  ASSERT_TRUE(defaults.stress);
  EXPECT_EQ(defaults.stress->threads, 4u);
  EXPECT_EQ(defaults.stress->observers, 3u);
}

TEST(OptionsTest, ADoubleDashEndsTheOptions) {
  EXPECT_EQ(parseArguments({"--", "--odd-name.scenario"}).scenarioPath, "--odd-name.scenario");
}

TEST(OptionsTest, HelpWinsOverEverythingElse) {
  EXPECT_TRUE(parseArguments({"--events", "5", "x.scenario", "--help"}).help);
  EXPECT_TRUE(parseArguments({"-h"}).help);
}

struct BadArguments {
  std::vector<std::string> arguments;
  const char* message;
};

TEST(OptionsTest, BadArgumentsAreNamed) {
  const BadArguments cases[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--json=yes"}, "option --json takes no value"},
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
      {{"a.scenario", "b.scenario"},
       "unexpected argument 'b.scenario': one scenario file at most ('a.scenario' is given)"},
      {{"--threads", "4"}, "option --threads belongs to a stress run: give --events N"},
      {{"--events", "10", "a.scenario"},
       "a stress run (--events) plays no scenario: drop 'a.scenario' or --events"},
  };
  for (const BadArguments& row : cases) {
    SCOPED_TRACE(::testing::PrintToString(row.arguments));
    try {
      parseArguments(row.arguments);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& error) {
      EXPECT_EQ(std::string(error.what()), row.message);
    }
  }
}

TEST(OptionsTest, HelpDocumentsEveryOptionAndScenarioCommand) {
  const std::string help = helpText();
  for (const char* word : {"--module", "--timeout", "--trace", "--json", "--events", "--threads",
                           "--observers", "--seed", "--help", "subscribe NAME", "prepare",
                           "mode MODE", "status STATUS", "session", "startup E VALUE",
                           "startup 6 CODE TEXT", "startup 7", "pause MS", "Exit codes",
                           "The delay is measured"}) {
    EXPECT_THAT(help, HasSubstr(word));
  }
}

}  // namespace
}  // namespace kiv::host
