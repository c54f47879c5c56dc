#include "scenario.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One action as a short text, so that a table can say what a line must give.
std::string render(const Action& action) {
  switch (action.kind) {
    case Action::Kind::Subscribe: return "subscribe " + action.observer;
    case Action::Kind::Event: return "event " + describeEvent(action.event);
    case Action::Kind::Pause: return "pause " + std::to_string(action.pauseMs);
    case Action::Kind::Prepare: return "prepare";
  }
  return "?";
}

std::vector<std::string> renderAll(const Scenario& scenario) {
  std::vector<std::string> rendered;
  for (const Action& action : scenario.actions) rendered.push_back(render(action));
  return rendered;
}

struct GoodLine {
  const char* line;
  const char* action;  // empty: the line gives no action
};

TEST(ScenarioTest, GoodLinesGiveTheirActions) {
  const GoodLine cases[] = {
      {"subscribe panel", "subscribe panel"},
      {"  subscribe\tpanel-2.b_x   # watches from the side", "subscribe panel-2.b_x"},
      {"mode Online", "event notifyConnectionMode Online (1)"},
      {"mode maintenance", "event notifyConnectionMode Maintenance (2)"},  // any letter case
      {"mode 0", "event notifyConnectionMode Offline (0)"},
      {"mode 7", "event notifyConnectionMode 7"},  // values beyond the names go unchanged
      {"mode -2147483648", "event notifyConnectionMode -2147483648"},
      {"status Lost", "event notifyConnectionStatus Lost (3)"},
      {"status CONNECTING", "event notifyConnectionStatus Connecting (1)"},
      {"status 2147483647", "event notifyConnectionStatus 2147483647"},
      {"session", "event notifySessionEvent"},
      {"session\r", "event notifySessionEvent"},  // CR LF line ends
      {"startup 1 0", "event notifyStartupEvent1 0"},
      {"startup 5 17", "event notifyStartupEvent5 17"},
      {"startup 8 255", "event notifyStartupEvent8 255"},
      {"startup 6 4711 paper tray 2  empty   ",
       "event notifyStartupEvent6 code 4711 text \"paper tray 2  empty\""},
      {"startup 6 4294967295", "event notifyStartupEvent6 code 4294967295 text \"\""},
      {"startup 6 1 tray # the comment is not part of the text",
       "event notifyStartupEvent6 code 1 text \"tray\""},
      {"startup 7", "event notifyStartupEvent7"},
      {"pause 0", "pause 0"},
      {"pause 600000", "pause 600000"},
      {"prepare", "prepare"},
      {"", ""},
      {"   \t ", ""},
      {"# only a comment", ""},
      {"\r", ""},
  };
  for (const GoodLine& row : cases) {
    SCOPED_TRACE(row.line);
    const ParsedScenario parsed = parseScenarioText(row.line, "good.scenario");
    EXPECT_THAT(parsed.errors, IsEmpty());
    if (*row.action == '\0') {
      EXPECT_THAT(parsed.scenario.actions, IsEmpty());
    } else {
      EXPECT_THAT(renderAll(parsed.scenario), ElementsAre(row.action));
    }
  }
}

struct BadLine {
  const char* line;
  const char* reason;
};

TEST(ScenarioTest, BadLinesAreReportedWithWhatIsWrong) {
  const BadLine cases[] = {
      {"mode Sideways", "unknown connection mode 'Sideways'"},
      {"mode", "mode needs a connection mode (Offline, Online, Maintenance, Service or a number)"},
      {"mode Online now", "mode takes one value, found 'now'"},
      {"mode 2147483648", "connection mode 2147483648 is out of the 32-bit range"},
      {"mode 99999999999999999999", "connection mode 99999999999999999999 is out of the 32-bit range"},
      {"mode On-line", "unknown connection mode 'On-line'"},
      {"status Sideways", "unknown connection status 'Sideways'"},
      {"status", "status needs a connection status (Disconnected, Connecting, Connected, Lost or a "
                 "number)"},
      {"session 1", "session takes no value, found '1'"},
      {"startup", "startup needs an event number 1-8"},
      {"startup 9 1", "unknown start-up event '9' (1-8)"},
      {"startup 0 1", "unknown start-up event '0' (1-8)"},
      {"startup x 1", "unknown start-up event 'x' (1-8)"},
      {"startup 3", "start-up event 3 needs a value 0-255"},
      {"startup 3 256", "bad value '256' of start-up event 3 (0-255)"},
      {"startup 3 -1", "bad value '-1' of start-up event 3 (0-255)"},
      {"startup 3 0x10", "bad value '0x10' of start-up event 3 (0-255)"},
      {"startup 3 1 2", "start-up event 3 takes one value, found '2'"},
      {"startup 6", "start-up event 6 needs a code 0-4294967295 before its text"},
      {"startup 6 4294967296 tray", "bad code '4294967296' of start-up event 6 (0-4294967295)"},
      {"startup 7 1", "start-up event 7 takes no value, found '1'"},
      {"pause", "pause needs a time in milliseconds"},
      {"pause 600001", "bad pause '600001' (milliseconds 0-600000)"},
      {"pause soon", "bad pause 'soon' (milliseconds 0-600000)"},
      {"pause 10 20", "pause takes one time in milliseconds, found '20'"},
      {"prepare now", "prepare takes no value, found 'now'"},
      {"subscribe", "subscribe needs an observer name"},
      {"subscribe a b", "subscribe takes one observer name, found 'b'"},
      {"subscribe p@nel", "bad observer name 'p@nel' (letters, digits, '-', '_' and '.', at most 64)"},
      {"Mode Online", "unknown command 'Mode' (expected subscribe, prepare, mode, status, session, "
                      "startup or pause)"},
      {"wait 10", "unknown command 'wait' (expected subscribe, prepare, mode, status, session, "
                  "startup or pause)"},
  };
  for (const BadLine& row : cases) {
    SCOPED_TRACE(row.line);
    const ParsedScenario parsed = parseScenarioText(row.line, "bad.scenario");
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_EQ(parsed.errors[0].line, 1);
    EXPECT_EQ(parsed.errors[0].reason, row.reason);
    EXPECT_THAT(parsed.scenario.actions, IsEmpty());
  }
}

TEST(ScenarioTest, EveryBadLineIsReportedWithItsNumberAndGoodLinesKeepTheirs) {
  const ParsedScenario parsed = parseScenarioText(
      "# a comment\r\n"
      "subscribe a\r\n"
      "mode Sideways\r\n"
      "\r\n"
      "session 2\r\n"
      "status Lost\r\n"
      "subscribe a\r\n"
      "prepare\r\n"
      "prepare\r\n",
      "bad.scenario");
  ASSERT_EQ(parsed.errors.size(), 4u);
  EXPECT_EQ(formatScenarioError("bad.scenario", parsed.errors[0]),
            "bad.scenario:3: unknown connection mode 'Sideways'");
  EXPECT_EQ(formatScenarioError("bad.scenario", parsed.errors[1]),
            "bad.scenario:5: session takes no value, found '2'");
  EXPECT_EQ(formatScenarioError("bad.scenario", parsed.errors[2]),
            "bad.scenario:7: observer 'a' already subscribes on line 2");
  EXPECT_EQ(formatScenarioError("bad.scenario", parsed.errors[3]),
            "bad.scenario:9: prepare is already given on line 8");
  std::vector<int> lines;
  for (const Action& action : parsed.scenario.actions) lines.push_back(action.line);
  EXPECT_THAT(lines, ElementsAre(2, 6, 8));
}

TEST(ScenarioTest, PrepareIsFoundWhereGiven) {
  EXPECT_FALSE(parseScenarioText("subscribe a\nmode Online\n", "s").scenario.hasPrepare());
  EXPECT_TRUE(parseScenarioText("subscribe a\nprepare\n", "s").scenario.hasPrepare());
}

TEST(ScenarioTest, TheDefaultScenarioIsValid) {
  const ParsedScenario parsed = parseScenarioText(defaultScenarioText(), kDefaultScenarioSource);
  EXPECT_THAT(parsed.errors, IsEmpty());
  EXPECT_TRUE(parsed.scenario.hasPrepare());
  EXPECT_EQ(parsed.scenario.source, "<built-in>");
}

TEST(ScenarioTest, FlagValuesOfTheEvents) {
  using kiv::tuifi::Event;
  EXPECT_EQ(flagValueSetBy(Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Offline)), true);
  EXPECT_EQ(flagValueSetBy(Event::connectionStatus(kiv::iface::tuifi::ConnectionStatus_Lost)), true);
  EXPECT_EQ(flagValueSetBy(Event::sessionEvent()), false);
  EXPECT_EQ(flagValueSetBy(Event::startupValue(3, 1).value()), std::nullopt);
  EXPECT_EQ(flagValueSetBy(Event::startupEvent6(1, "x")), std::nullopt);
  EXPECT_EQ(flagValueSetBy(Event::startupEvent7()), std::nullopt);
}

}  // namespace
}  // namespace kiv::host
