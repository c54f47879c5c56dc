/*
 * Checks the scenario language, in which each line is blank, a comment or one command that becomes
 * an Action. parseScenarioText takes a whole text, ScenarioParser takes it in pieces through feed
 * and then finish, and readScenario takes an open C file; each gives a ParsedScenario with the
 * actions, the bad lines and the reason if reading broke off. Two tables try single lines, good
 * and bad, comparing actions as short texts. The other tests cover what depends on more than one
 * line: numbering, duplicates, the limits on errors and line length, and the way the bytes arrive.
 */
#include "scenario.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "temporary_folder.h"

namespace kiv::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One action as a short text, so that a table can say what a line must give.
std::string render(const Action& action) {
  // There is no default, so that a compiler that warns about unhandled enumerators can point here
  // when a kind is added. Each case reads only the member that its kind uses.
  switch (action.kind) {
    case Action::Kind::Subscribe:
      return "subscribe " + action.observer;
    case Action::Kind::Event:
      return "event " + describeEvent(action.event);
    case Action::Kind::Pause:
      return "pause " + std::to_string(action.pauseMs);
    case Action::Kind::Prepare:
      return "prepare";
  }
  // Reached only by a kind without a case. No row expects "?", so such an action fails its
  // comparison.
  return "?";
}

// Keeps the order of the actions, so comparing the result also checks their order.
std::vector<std::string> renderAll(const Scenario& scenario) {
  std::vector<std::string> rendered;
  for (const Action& action : scenario.actions) rendered.push_back(render(action));
  return rendered;
}

struct GoodLine {
  // A plain C string, so a row cannot hold a null byte: the text would end there. Lines with one
  // belong in the table of bad lines, which uses std::string.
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
      {"mode -0", "event notifyConnectionMode Offline (0)"},  // a sign where negatives are valid
      {"status -1", "event notifyConnectionStatus -1"},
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
      {"startup 6 1 Fach 2 leer: caf\xc3\xa9",
       "event notifyStartupEvent6 code 1 text "
       "\"Fach 2 leer: caf\xc3\xa9\""},
      // A quoted text: '#', blanks at either end, escapes; a comment may follow.
      {R"(startup 6 2 "  tray #2 ")", "event notifyStartupEvent6 code 2 text \"  tray #2 \""},
      {R"(startup 6 2 "a\"b\\c\td\ne\x00\x7F\xff" # note)",
       R"(event notifyStartupEvent6 code 2 text "a\"b\\c\td\ne\u0000\u007f\u00ff")"},
      {"startup 6 2 \"\"\t", "event notifyStartupEvent6 code 2 text \"\""},
      {"startup 6 2 \"tab\there\xc2\xa0\"",  // inside quotes a tab and U+00A0 are text
       "event notifyStartupEvent6 code 2 text \"tab\\there\xc2\xa0\""},
      {"startup 6 2 not \"quoted\"",
       "event notifyStartupEvent6 code 2 text \"not \\\"quoted\\\"\""},
      {"startup 7", "event notifyStartupEvent7"},
      {"pause 0", "pause 0"},
      {"pause 600000", "pause 600000"},
      {"prepare", "prepare"},
      {"", ""},
      {"   \t ", ""},
      {"# only a comment", ""},
      {"\r", ""},
      {"\xef\xbb\xbfsubscribe panel", "subscribe panel"},  // a byte-order mark at the start
      {"mode Online # \x1b[2J\xc2\xa0 anything in a comment",
       "event notifyConnectionMode Online (1)"},
  };
  for (const GoodLine& row : cases) {
    SCOPED_TRACE(row.line);
    // Each row is a text of its own, so its line is the first one and may start with a byte-order
    // mark.
    const ParsedScenario parsed = parseScenarioText(row.line, "good.scenario");
    EXPECT_THAT(parsed.errors, IsEmpty());
    // An empty expectation needs its own branch: ElementsAre("") would ask for one action that
    // renders as nothing, not for no action.
    if (*row.action == '\0') {
      EXPECT_THAT(parsed.scenario.actions, IsEmpty());
    } else {
      EXPECT_THAT(renderAll(parsed.scenario), ElementsAre(row.action));
    }
  }
}

struct BadLine {
  // A std::string because one row holds a null byte, which needs its length given, and another is
  // put together from repeated characters.
  std::string line;
  // The bare reason; formatScenarioError puts the file name and line number in front of it.
  std::string reason;
};

TEST(ScenarioTest, BadLinesAreReportedWithWhatIsWrong) {
  // Columns count characters from 1, not bytes: in the row with U+202F the six characters before
  // it take seven bytes, and it is still at column 7. Some literals are split after a hex escape
  // because the escape would otherwise swallow a following digit: "\xaf" and "1" written together
  // would read as \xaf1. A stray invisible character is reported before the command is looked up,
  // so "startup" joined to "6" by U+00A0 is not called an unknown command.
  const BadLine cases[] = {
      {"mode Sideways", "unknown connection mode 'Sideways'"},
      {"mode", "mode needs a connection mode (Offline, Online, Maintenance, Service or a number)"},
      {"mode Online now", "mode takes one value, found 'now'"},
      {"mode 2147483648", "connection mode 2147483648 is out of the 32-bit range"},
      {"mode 99999999999999999999",
       "connection mode 99999999999999999999 is out of the 32-bit range"},
      {"mode On-line", "unknown connection mode 'On-line'"},
      {"status Sideways", "unknown connection status 'Sideways'"},
      {"status",
       "status needs a connection status (Disconnected, Connecting, Connected, Lost or a "
       "number)"},
      {"session 1", "session takes no value, found '1'"},
      {"startup", "startup needs an event number 1-8"},
      {"startup 9 1", "unknown start-up event '9' (1-8)"},
      {"startup 0 1", "unknown start-up event '0' (1-8)"},
      {"startup x 1", "unknown start-up event 'x' (1-8)"},
      {"startup -1 1", "unknown start-up event '-1' (1-8)"},
      {"startup 3", "start-up event 3 needs a value 0-255"},
      {"startup 3 256", "bad value '256' of start-up event 3 (0-255)"},
      {"startup 3 -1", "bad value '-1' of start-up event 3 (0-255)"},
      {"startup 1 -0", "bad value '-0' of start-up event 1 (0-255)"},  // no sign: no negatives
      {"startup 3 +1", "bad value '+1' of start-up event 3 (0-255)"},
      {"startup 3 0x10", "bad value '0x10' of start-up event 3 (0-255)"},
      {"startup 3 1 2", "start-up event 3 takes one value, found '2'"},
      {"startup 6", "start-up event 6 needs a code 0-4294967295 before its text"},
      {"startup 6 4294967296 tray", "bad code '4294967296' of start-up event 6 (0-4294967295)"},
      {"startup 6 -0 tray", "bad code '-0' of start-up event 6 (0-4294967295)"},
      {"startup 7 1", "start-up event 7 takes no value, found '1'"},
      {"pause", "pause needs a time in milliseconds"},
      {"pause 600001", "bad pause '600001' (milliseconds 0-600000)"},
      {"pause soon", "bad pause 'soon' (milliseconds 0-600000)"},
      {"pause -0", "bad pause '-0' (milliseconds 0-600000)"},
      {"pause 10 20", "pause takes one time in milliseconds, found '20'"},
      {"prepare now", "prepare takes no value, found 'now'"},
      {"subscribe", "subscribe needs an observer name"},
      {"subscribe a b", "subscribe takes one observer name, found 'b'"},
      {"subscribe p@nel",
       "bad observer name 'p@nel' (letters, digits, '-', '_' and '.', at most 64)"},
      {"Mode Online",
       "unknown command 'Mode' (expected subscribe, prepare, mode, status, session, "
       "startup or pause)"},
      {"wait 10",
       "unknown command 'wait' (expected subscribe, prepare, mode, status, session, "
       "startup or pause)"},
      // Texts from the line are escaped as inside a JSON string and cut after 80 characters.
      {"w\xffit",
       "unknown command 'w\\u00ffit' (expected subscribe, prepare, mode, status, "
       "session, startup or pause)"},
      {"mode " + std::string(200, 'x'),
       "unknown connection mode '" + std::string(80, 'x') + "...'"},
      // Invisible and control characters are named where they are.
      {"mode\xc2\xa0Online", "U+00A0 no-break space at column 5"},
      {"mode Online\xe2\x80\x8b", "U+200B zero width space at column 12"},
      {"st\xc3\xa4tus\xe2\x80\xaf"
       "1",
       "U+202F narrow no-break space at column 7"},  // columns count characters
      {"mode \xe2\x80\x80Online", "U+2000 en quad at column 6"},
      {"mode \xe2\x80\x8aOnline", "U+200A hair space at column 6"},
      {"session\xef\xbb\xbf",
       "U+FEFF zero width no-break space at column 8"},  // a mark inside a line
      {"\xef\xbb\xbf\xef\xbb\xbfsession",
       "U+FEFF zero width no-break space at column 1"},  // only one is skipped
      {"mode \x1b[2JOnline", "U+001B escape at column 6"},
      {"session\r\r", "U+000D carriage return at column 8"},  // only the line's last CR goes
      {std::string("pause\0", 6) + "10", "U+0000 null at column 6"},
      {"mode\vOnline", "U+000B line tabulation at column 5"},
      {"mode Online\x7f", "U+007F delete at column 12"},
      {"mode \xc2\x9bOnline", "U+009B control character at column 6"},
      {"startup 6 1 tray\x07", "U+0007 alert at column 17"},
      {"startup 6 1 caf\xc3\xa9\xc2\xa0",
       "U+00A0 no-break space at column 17"},  // quote such a text
      // Quoted texts: what a text may not hold and what must follow it.
      {R"(startup 6 1 "tray)", "the text that opens at column 13 has no closing quote"},
      {R"(startup 6 1 "tray #2)", "the text that opens at column 13 has no closing quote"},
      {R"(startup 6 1 "a\qb")", R"(unknown escape at column 15 (a text knows \" \\ \t \n \xHH))"},
      {R"(startup 6 1 "a\x4")", R"(escape \x needs two hex digits at column 15)"},
      {R"(startup 6 1 "a\xg0")", R"(escape \x needs two hex digits at column 15)"},
      {"startup 6 1 \"a\x1b\"", "U+001B escape at column 15"},
      {R"(startup 6 1 "tray" 2)", "unexpected '2' after the text's closing quote"},
      {R"(startup 6 1 "tray"x # note)", "unexpected 'x' after the text's closing quote"},
      {"startup\xc2\xa0"
       "6 1 \"tray\"",
       "U+00A0 no-break space at column 8"},
      {R"(startup 6 x "tray")", "bad code 'x' of start-up event 6 (0-4294967295)"},
  };
  for (const BadLine& row : cases) {
    SCOPED_TRACE(row.line);
    const ParsedScenario parsed = parseScenarioText(row.line, "bad.scenario");
    // One bad line gives one error, however much is wrong with it. The ASSERT also guards the
    // access to errors[0] below.
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_EQ(parsed.errors[0].line, 1);
    EXPECT_EQ(parsed.errors[0].reason, row.reason);
    EXPECT_THAT(parsed.scenario.actions, IsEmpty());
  }
}

// Blank and comment lines count too: of nine lines, 3, 5, 7 and 9 are bad and 2, 6 and 8 give
// actions. The errors on 7 and 9 are valid commands refused as duplicates, which needs the parser
// to remember earlier lines; the first 'subscribe a' and the first 'prepare' stay.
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
  // Actions carry the line they came from, not their position in the list.
  std::vector<int> lines;
  for (const Action& action : parsed.scenario.actions) lines.push_back(action.line);
  EXPECT_THAT(lines, ElementsAre(2, 6, 8));
}

TEST(ScenarioTest, OnlyTheFirstLineSkipsAByteOrderMark) {
  const ParsedScenario parsed =
      parseScenarioText("\xef\xbb\xbfsession\r\n\xef\xbb\xbfsession\r\n", "bom.scenario");
  ASSERT_EQ(parsed.errors.size(), 1u);
  EXPECT_EQ(formatScenarioError("bom.scenario", parsed.errors[0]),
            "bom.scenario:2: U+FEFF zero width no-break space at column 1");
  // The good first line still gives its action although the second one failed.
  EXPECT_EQ(parsed.scenario.actions.size(), 1u);
}

TEST(ScenarioTest, FileNamesInMessagesAreEscaped) {
  // Written raw, the bytes ESC and ] would start a control sequence in a terminal; escaped, they
  // appear as plain text.
  EXPECT_EQ(formatScenarioError("logs/\x1b]0;x\x07.scenario", {4, "bad"}),
            "logs/\\u001b]0;x\\u0007.scenario:4: bad");
  EXPECT_EQ(formatGivingUp("a\nb"), "a\\nb: giving up after 20 errors");
  // Inside a sentence, in single quotes, escaped the same way and never cut.
  EXPECT_EQ(quotedFileName("logs/\x1b]0;x\x07.scenario"), "'logs/\\u001b]0;x\\u0007.scenario'");
  // A single quote inside the name is left alone, so the quotes around it only mark the name for a
  // reader and do not make it fit for parsing.
  EXPECT_EQ(quotedFileName("it's"), "'it's'");
  // Names keep their full length, unlike texts quoted from a scenario line, which are cut after 80
  // characters.
  EXPECT_EQ(quotedFileName(std::string(200, 'x')), "'" + std::string(200, 'x') + "'");
}

// Of 25 bad lines the first 20 are kept, and the error that reaches the limit ends the reading.
TEST(ScenarioTest, ReadingStopsAtTheTwentiethBadLine) {
  std::string text;
  for (int i = 0; i < 25; ++i) text += "nonsense\n";
  const ParsedScenario parsed = parseScenarioText(text, "many.scenario");
  EXPECT_EQ(parsed.errors.size(), kMaxErrors);
  EXPECT_EQ(parsed.errors.back().line, 20);
  EXPECT_TRUE(parsed.gaveUp);
  // Giving up is told by gaveUp alone; readFailure is for input that could not be read on.
  EXPECT_TRUE(parsed.readFailure.empty());

  // 19 bad lines among 38: the limit counts errors, not lines, and one below it the text is read
  // to its end.
  std::string nineteen;
  for (int i = 0; i < 19; ++i) nineteen += "nonsense\nsession\n";
  EXPECT_FALSE(parseScenarioText(nineteen, "few.scenario").gaveUp);
}

TEST(ScenarioTest, ALineLongerThanTheLimitStopsTheReading) {
  ScenarioParser parser("long.scenario");
  EXPECT_TRUE(parser.feed("session\n"));
  // A quarter of the limit: four chunks, 4 x 262144 = 1048576 bytes, fill the line exactly and are
  // accepted, and the fifth goes beyond it.
  const std::string chunk(kMaxLineBytes / 4, '\0');  // as from a device of endless zeros
  bool going = true;
  int chunks = 0;
  // The bound of 10 makes a parser that keeps accepting fail the checks below instead of looping
  // without end.
  while (going && chunks < 10) {
    going = parser.feed(chunk);
    ++chunks;
  }
  // A false from feed tells the caller to stop sending; finish then still gives what was read and
  // why it ended.
  EXPECT_FALSE(going);
  EXPECT_EQ(chunks, 5);  // it stops at the first byte beyond the limit
  const ParsedScenario parsed = parser.finish();
  EXPECT_EQ(parsed.readFailure, "line 2 is longer than 1048576 bytes");
  // The zeros would be bad characters in a parsed line, but the line that broke the limit is not
  // parsed, so readFailure alone reports it.
  EXPECT_THAT(parsed.errors, IsEmpty());
  // A line of exactly the limit is read.
  EXPECT_TRUE(
      parseScenarioText("session" + std::string(kMaxLineBytes - 7, ' '), "s").readFailure.empty());
}

TEST(ScenarioTest, TheBytesMayArriveInPiecesOfAnySize) {
  // Cuts fall at every awkward place: between CR and LF, inside the quoted text and before its
  // '#'. The last line has no line feed, so only finish can complete it.
  const std::string text = "subscribe a\r\nmode Online\nstartup 6 1 \"x#\" # c\nbogus\nsession";
  const ParsedScenario whole = parseScenarioText(text, "s");
  ScenarioParser parser("s");
  // The view points at the loop's own copy of the byte, which is gone by the next round, so feed
  // has to copy whatever it keeps.
  for (const char c : text) parser.feed(std::string_view(&c, 1));
  const ParsedScenario pieces = parser.finish();
  EXPECT_EQ(renderAll(pieces.scenario), renderAll(whole.scenario));
  EXPECT_EQ(renderAll(whole.scenario).size(), 4u);
  ASSERT_EQ(pieces.errors.size(), 1u);
  EXPECT_EQ(pieces.errors[0].line, 4);
}

TEST(ScenarioTest, AFileIsReadToItsEndAndAReadErrorIsKept) {
  const kiv::testing::TemporaryFolder folder;
  const std::string path = folder.write("good.scenario", "subscribe a\nsession\n");
  // Binary mode, so that Windows does not translate line ends before the parser sees them.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  const ParsedScenario parsed = readScenario(file, path);
  // The caller opens the file and closes it; readScenario leaves it open.
  std::fclose(file);
  EXPECT_TRUE(parsed.readFailure.empty());
  EXPECT_EQ(parsed.scenario.source, path);
  EXPECT_EQ(renderAll(parsed.scenario).size(), 2u);
#if !defined(_WIN32)
  // A folder opens on Linux; its first read fails.
  std::FILE* folderFile = std::fopen(folder.path().c_str(), "rb");
  ASSERT_NE(folderFile, nullptr);
  const ParsedScenario unread = readScenario(folderFile, folder.path());
  std::fclose(folderFile);
  // The system's own text for the read error, without the path.
  EXPECT_EQ(unread.readFailure, "Is a directory");
#endif
}

TEST(ScenarioTest, PrepareIsFoundWhereGiven) {
  EXPECT_FALSE(parseScenarioText("subscribe a\nmode Online\n", "s").scenario.hasPrepare());
  EXPECT_TRUE(parseScenarioText("subscribe a\nprepare\n", "s").scenario.hasPrepare());
}

TEST(ScenarioTest, TheDefaultScenarioIsValid) {
  // The built-in text goes through the same parser as a user's file, under a label that stands
  // where a path would.
  const ParsedScenario parsed = parseScenarioText(defaultScenarioText(), kDefaultScenarioSource);
  EXPECT_THAT(parsed.errors, IsEmpty());
  EXPECT_TRUE(parsed.scenario.hasPrepare());
  EXPECT_EQ(parsed.scenario.source, "<built-in>");
}

// The answer depends on the kind of event, not on its value: Offline and Lost give true just as
// any other mode or status would, and a session event gives false. nullopt stands for events that
// set no value, and it equals neither true nor false, so the comparisons tell all three apart.
TEST(ScenarioTest, FlagValuesOfTheEvents) {
  using kiv::tuifi::Event;
  EXPECT_EQ(flagValueSetBy(Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Offline)), true);
  EXPECT_EQ(flagValueSetBy(Event::connectionStatus(kiv::iface::tuifi::ConnectionStatus_Lost)),
            true);
  EXPECT_EQ(flagValueSetBy(Event::sessionEvent()), false);
  EXPECT_EQ(flagValueSetBy(Event::startupValue(3, 1).value()), std::nullopt);
  EXPECT_EQ(flagValueSetBy(Event::startupEvent6(1, "x")), std::nullopt);
  EXPECT_EQ(flagValueSetBy(Event::startupEvent7()), std::nullopt);
}

}  // namespace
}  // namespace kiv::host
