/*
 * Checks the classifier against the golden tables, against hand-written lines, and against
 * referenceParse and plain Boost.Regex matching on generated console text. Results and trace
 * records are first turned into PlainMessage and Trace values, so that whole vectors compare and
 * print at once. CorpusGenerator builds the text from a fixed seed, and linesOf cuts it into the
 * lines that go singly to the pre-tests, classifyLine and LineClassifier. Where one RecordCapture
 * serves two runs, it is read and cleared between them, or their trace records would mix.
 */
#include "bootrom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "bootrom_reference.h"
#include "dus_control.h"
#include "pre_test_table.h"
#include "tarv_testing.h"

namespace kiv::dvcprx::tuif {
namespace {

using kiv::dml::Record;
using kiv::testing::RecordCapture;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// A classified message as plain values, so that whole results compare and print in one
// expectation.
struct PlainMessage {
  // The defaults let an expectation give only what departs from a bare record:
  // {MessageType_Rebooting} stands for no submatches and neither flag set.
  PlainMessage(MessageType messageType, std::vector<std::string> texts = {},
               bool isCompleted = false, bool isFailed = false)
      : type(messageType), submatches(std::move(texts)), completed(isCompleted), failed(isFailed) {}

  MessageType type;
  std::vector<std::string> submatches;
  bool completed;
  bool failed;

  bool operator==(const PlainMessage& other) const {
    return type == other.type && submatches == other.submatches && completed == other.completed &&
           failed == other.failed;
  }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PlainMessage. Without it a failed comparison would print the raw bytes of the object.
void PrintTo(const PlainMessage& record, std::ostream* out) {
  *out << "{type " << static_cast<int>(record.type) << ", submatches [";
  // PrintToString quotes and escapes the text, so a carriage return, a NUL or a high byte in a
  // submatch shows up in the failure message.
  for (const std::string& text : record.submatches) {
    *out << ::testing::PrintToString(text) << ' ';
  }
  *out << "], completed " << record.completed << ", failed " << record.failed << '}';
}

// Keeps the order of the records and of their submatches, since the expectations cover both. The
// texts are copied, so the result does not depend on the list that parse returned.
std::vector<PlainMessage> plain(const std::list<Bootrom::Message>& messages) {
  std::vector<PlainMessage> records;
  for (const Bootrom::Message& message : messages) {
    records.push_back(PlainMessage{message.type,
                                   {message.submatches.begin(), message.submatches.end()},
                                   message.completed,
                                   message.failed});
  }
  return records;
}

// A trace record without its origin's file and line, which differ between parse and the
// reference by construction.
struct Trace {
  Record::Kind kind;
  std::string component;
  std::string function;
  std::string text;

  bool operator==(const Trace& other) const {
    return kind == other.kind && component == other.component && function == other.function &&
           text == other.text;
  }
};

void PrintTo(const Trace& trace, std::ostream* out) {
  *out << trace.component << ' ' << trace.function << ": " << ::testing::PrintToString(trace.text);
}

// Drops file and line only. The one test that looks at those reads the captured records directly.
std::vector<Trace> traces(const std::vector<Record>& records) {
  std::vector<Trace> result;
  for (const Record& record : records) {
    result.push_back(Trace{record.kind, record.component, record.function, record.text});
  }
  return result;
}

// For texts that hold a NUL: a string made from the bare literal would end at the first one.
// `size` counts each NUL as one byte, so "DLM,[a\0b] c\0d" is 13.
std::string bytes(const char* text, std::size_t size) { return std::string(text, size); }

// --- Tables --------------------------------------------------------------------------------

// One message type of the golden tables: its enumerator, the value and name written there, and
// its pattern text (none for MessageType_Other).
struct GoldenType {
  // The classifier's own enumerator, while `value` is the number that the golden table gives for
  // it. Holding both is what lets a test compare them.
  MessageType type;
  int value;
  const char* name;
  std::optional<std::string> pattern;
};

// The macros use `enumerator` as an identifier, so a golden row whose enumerator the classifier
// lacks does not compile. The same token, made a string, is the expected name.
const std::vector<GoldenType>& goldenTypes() {
  static const std::vector<GoldenType> rows = {
#define BOOTROM_TYPE(value, enumerator, pattern) \
  {enumerator, value, #enumerator, std::string(pattern)},
#define BOOTROM_TYPE_WITHOUT_PATTERN(value, enumerator) \
  {enumerator, value, #enumerator, std::nullopt},
#include "bootrom_tables.inc"
#undef BOOTROM_TYPE
#undef BOOTROM_TYPE_WITHOUT_PATTERN
  };
  return rows;
}

// The underlying type is checked when the test compiles. The count of 14 guards the loop: with
// rows missing from the table, the loop would still pass for those that are left.
TEST(BootromTables, MessageTypeHasThirtyTwoBitValues) {
  static_assert(std::is_same_v<std::underlying_type_t<MessageType>, std::int32_t>);
  ASSERT_EQ(goldenTypes().size(), 14u);
  for (const GoldenType& row : goldenTypes()) {
    EXPECT_EQ(static_cast<int>(row.type), row.value) << row.name;
  }
}

TEST(BootromTables, PatternsAreExactlyTheThirteenTexts) {
  // A map, so two rows with the same type would fold into one and the size check below would fail.
  std::map<MessageType, std::string> expected;
  for (const GoldenType& row : goldenTypes()) {
    if (row.pattern) expected.emplace(row.type, *row.pattern);
  }
  ASSERT_EQ(expected.size(), 13u);
  EXPECT_EQ(messagePatterns, expected);
  for (const auto& [type, pattern] : messagePatterns) {
    // Equal texts do not show that a text is a valid expression. Compiling each one makes
    // Boost.Regex throw here, with the type named, instead of somewhere inside a later test.
    EXPECT_NO_THROW(testing::PlainPattern{pattern}) << type;
  }
}

// The names cover one type more than the patterns do, the one without a pattern. The last check
// spells out the gap in the numbering: no row has the value 4, so looking it up must find nothing.
TEST(BootromTables, EveryTypeButFourIsNamedAfterItsEnumerator) {
  std::map<MessageType, std::string> expected;
  for (const GoldenType& row : goldenTypes()) expected.emplace(row.type, row.name);
  EXPECT_EQ(messageTypeNames, expected);
  EXPECT_EQ(messageTypeNames.count(static_cast<MessageType>(4)), 0u);
}

// The constructor takes the type alone, and whoever classifies a line fills in the rest. Records
// of patterns without groups rely on these defaults, as nothing is set on them afterwards.
TEST(BootromMessage, StartsWithItsTypeAlone) {
  const Bootrom::Message message(MessageType_Rebooting);
  EXPECT_EQ(message.type, MessageType_Rebooting);
  EXPECT_TRUE(message.submatches.empty());
  EXPECT_FALSE(message.completed);
  EXPECT_FALSE(message.failed);
}

// --- Classification ------------------------------------------------------------------------

struct ParseCase {
  // Names the case in the failure output, where the message alone may be hard to read.
  const char* what;
  std::string message;
  std::vector<PlainMessage> expected;
};

// Expected records stand in the order of the lines and, within one line, in ascending order of
// type. One line can match two patterns: "DLM,[BOOTROM] Writing... Don't cut power" gives
// WritingBootrom and then FileProgress.
TEST(BootromParse, ClassifiesEveryLineAgainstEveryPattern) {
  // The flag words are searched for as plain substrings of the second submatch: "UPDATING" ends in
  // "NG" and fails, "BOOKED" holds "OK" and completes, while "[NG] 50%" sets nothing because "NG"
  // is in the first submatch. Only a line feed ends a line. In "DLM,[a] OK\r\nDLM,DEEPSLEEP
  // OUT\r\n" the status takes up its carriage return as "OK\r", but the deep-sleep pattern has no
  // place for one, so the second line gives no record.
  const std::vector<ParseCase> cases = {
      {"empty message", "", {}},
      {"only a line feed", "\n", {}},
      {"error code", "ECODE,E12,34", {{MessageType_BootromError, {"12", "34"}}}},
      {"error code, trailing text",
       "ECODE,E12,34,error",
       {{MessageType_BootromError, {"12", "34"}}}},
      {"error code without digits", "ECODE,E,34", {}},
      {"error code with one number", "ECODE,E12", {}},
      {"orange download mode", "DLM,--- Download Mode ---", {{MessageType_DownloadModeOrange}}},
      {"two dashes are too few", "DLM,-- Download Mode ---", {}},
      {"download mode version only", "DLM,Download Mode Version 2.1", {{MessageType_DownloadMode}}},
      {"download shell, ten",
       "EXT,<<<<<<<<<< download-shell >>>>>>>>>>",
       {{MessageType_DownloadShell}}},
      {"download shell, nine", "EXT,<<<<<<<<< download-shell >>>>>>>>>>", {}},
      {"writing boot ROM is also progress",
       "DLM,[BOOTROM] Writing... Don't cut power",
       {{MessageType_WritingBootrom},
        {MessageType_FileProgress, {"BOOTROM", "Writing... Don't cut power"}}}},
      {"unescaped dots take any character",
       "EXT,[BOOTROM] Writing?!# Don't cut power!",
       {{MessageType_WritingBootrom},
        {MessageType_FileProgress, {"BOOTROM", "Writing?!# Don't cut power!"}}}},
      {"uploading",
       "EXT,///Upload 'fw.bin'. Do not cut power.///",
       {{MessageType_UploadingFile, {"fw.bin"}}}},
      {"uploading, name up to the last quote",
       "DLM,///Upload 'a'. Do not cut power.///Upload 'b'. Do not cut power.////",
       {{MessageType_UploadingFile, {"a'. Do not cut power.///Upload 'b"}}}},
      {"upload failed, bracket holds a slash",
       "DLM,[fw.bin /Upload] NG!",
       {{MessageType_UploadingFileFailed, {"fw.bin", "NG"}, false, true}}},
      {"upload failed, trailing text",
       "EXT,[a b /Upload] NG! retry",
       {{MessageType_UploadingFileFailed, {"a b", "NG"}, false, true}}},
      {"upload failed needs the exclamation mark", "EXT,[fw.bin /Upload] NG", {}},
      {"upgrading complete",
       "DLM,[MAIN] Upgrading complete",
       {{MessageType_FileProgress, {"MAIN", "Upgrading complete"}, true, false}}},
      {"OK", "DLM,[MAIN] OK", {{MessageType_FileProgress, {"MAIN", "OK"}, true, false}}},
      {"NOK fails although it contains OK",
       "DLM,[MAIN] NOK",
       {{MessageType_FileProgress, {"MAIN", "NOK"}, false, true}}},
      {"error and complete",
       "DLM,[MAIN] error: Upgrading complete",
       {{MessageType_FileProgress, {"MAIN", "error: Upgrading complete"}, true, true}}},
      {"NG inside a word",
       "DLM,[MAIN] UPDATING",
       {{MessageType_FileProgress, {"MAIN", "UPDATING"}, false, true}}},
      {"OK inside a word",
       "DLM,[MAIN] BOOKED",
       {{MessageType_FileProgress, {"MAIN", "BOOKED"}, true, false}}},
      {"flags are case-sensitive", "DLM,[MAIN] ng", {{MessageType_FileProgress, {"MAIN", "ng"}}}},
      {"Error is not error",
       "EXT,[MAIN] Error, ok",
       {{MessageType_FileProgress, {"MAIN", "Error, ok"}}}},
      {"NG in the bracket only", "EXT,[NG] 50%", {{MessageType_FileProgress, {"NG", "50%"}}}},
      {"empty bracket and status", "DLM,[] ", {{MessageType_FileProgress, {"", ""}}}},
      {"no blank after the bracket", "DLM,[MAIN]", {}},
      {"bracket reaches to the last \"] \"",
       "DLM,[a] [b] c",
       {{MessageType_FileProgress, {"a] [b", "c"}}}},
      {"slash in the bracket", "DLM,[x/y] OK", {}},
      {"rebooting", "EXT,+++ REBOOT +++", {{MessageType_Rebooting}}},
      {"unknown prefix", "XYZ,+++ REBOOT +++", {}},
      {"reset key",
       "DLM,--- Please hit Reset Key to start shutdown. ---",
       {{MessageType_RequestRebootViaResetKey}}},
      {"power switch",
       "EXT,++++ Switch OFF the power then ON. +++ now",
       {{MessageType_RequestRebootViaPowerSwitch}}},
      {"deep sleep in", "DLM,DEEPSLEEP IN", {{MessageType_DeepSleepEnter}}},
      {"deep sleep out", "EXT,DEEPSLEEP OUT", {{MessageType_DeepSleepLeave}}},
      {"deep sleep, trailing blank", "DLM,DEEPSLEEP IN ", {}},
      {"deep sleep, trailing carriage return", "DLM,DEEPSLEEP IN\r", {}},
      {"lower-case prefix", "dlm,DEEPSLEEP IN", {}},
      {"leading blank", " DLM,DEEPSLEEP IN", {}},
      {"two lines in order",
       "EXT,DEEPSLEEP IN\nEXT,DEEPSLEEP OUT",
       {{MessageType_DeepSleepEnter}, {MessageType_DeepSleepLeave}}},
      {"line feed after the last line",
       "EXT,DEEPSLEEP IN\nEXT,DEEPSLEEP OUT\n",
       {{MessageType_DeepSleepEnter}, {MessageType_DeepSleepLeave}}},
      {"empty first and middle lines",
       "\nEXT,DEEPSLEEP OUT\n\nECODE,E7,8",
       {{MessageType_DeepSleepLeave}, {MessageType_BootromError, {"7", "8"}}}},
      {"carriage return stays in the status text",
       "DLM,[a] b\r",
       {{MessageType_FileProgress, {"a", "b\r"}}}},
      {"carriage return line ends",
       "DLM,[a] OK\r\nDLM,DEEPSLEEP OUT\r\n",
       {{MessageType_FileProgress, {"a", "OK\r"}, true, false}}},
      {"form feed before the bracket", "DLM,\f[a] b", {}},
      {"NUL inside the bracket",
       bytes("DLM,[a\0b] c\0d", 13),
       {{MessageType_FileProgress, {bytes("a\0b", 3), bytes("c\0d", 3)}}}},
      {"high bytes in the status",
       "EXT,[\xc3\xa9] \xff\xfe",
       {{MessageType_FileProgress, {"\xc3\xa9", "\xff\xfe"}}}},
      {"noise between messages",
       "12:00:01 engine: ready\nDLM,[MAIN] OK\nINFO done",
       {{MessageType_FileProgress, {"MAIN", "OK"}, true, false}}},
  };
  RecordCapture quiet;
  for (const ParseCase& row : cases) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(plain(Bootrom::parse(row.message)), row.expected);
  }
}

// Repeats of this length would show a matcher that gives up on long input or cuts a submatch
// short. The status is all "s" up to its last two bytes, so the completed flag also proves that
// the end of the text was looked at.
TEST(BootromParse, LongLinesAreMatchedWhole) {
  const std::string name(100000, 'n');
  const std::string status(100000, 's');
  EXPECT_EQ(
      plain(Bootrom::parse("DLM,[" + name + "] " + status + "OK")),
      std::vector<PlainMessage>({{MessageType_FileProgress, {name, status + "OK"}, true, false}}));
  EXPECT_EQ(plain(Bootrom::parse("EXT," + std::string(50000, '+') + " REBOOT +++")),
            std::vector<PlainMessage>({{MessageType_Rebooting}}));
}

TEST(BootromParse, ManyThreadsAtOnceGetTheSameRecords) {
  const std::string message = "DLM,[fw.bin /Upload] NG!\nEXT,[MAIN] OK\nECODE,E1,2";
  // Computed by this thread before any other starts, and checked to hold three records, so that
  // eight equally empty results could not pass.
  const std::vector<PlainMessage> expected = plain(Bootrom::parse(message));
  ASSERT_EQ(expected.size(), 3u);
  // Has its full size before the threads start and is not resized after that, because each thread
  // holds a reference to its own element. No two threads write the same element, and `message` is
  // only read.
  std::vector<std::vector<PlainMessage>> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&result, &message] {
      // Each round overwrites the result of the one before, so the comparison at the end sees the
      // last of the 200.
      for (int round = 0; round < 200; ++round) result = plain(Bootrom::parse(message));
    });
  }
  // The join must come before the results are read: it ends the writing and makes it visible to
  // this thread.
  for (std::thread& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

// --- Tracing -------------------------------------------------------------------------------

const char kTracedMessage[] = "DLM,[fw.bin /Upload] NG!\nnoise\nEXT,DEEPSLEEP OUT";

// Parses one text at trace levels 2, 1 and 0 and expects the same records each time. Level 2 is
// the lowest that writes, so 1 is the closest level that must stay silent.
TEST(BootromTrace, OffWritesNothingAndChangesNothing) {
  std::vector<PlainMessage> traced;
  {
    // The block ends this capture before the loop makes its own, so that two captures do not
    // overlap.
    RecordCapture capture(2);
    traced = plain(Bootrom::parse(kTracedMessage));
    // Shows that this message does write trace records at level 2. Without that, the empty
    // captures below would prove nothing.
    EXPECT_FALSE(capture.records().empty());
  }
  for (const int level : {0, 1}) {
    RecordCapture capture(level);
    EXPECT_EQ(plain(Bootrom::parse(kTracedMessage)), traced) << "level " << level;
    EXPECT_TRUE(capture.records().empty()) << "level " << level;
  }
}

// Five records are expected: one for the whole message, then type and two submatches for the
// failed upload, then the type alone for deep sleep, whose pattern has no groups. The line "noise"
// matches nothing and leaves no trace.
TEST(BootromTrace, OnAnnouncesTheMessageThenEachRecordAndItsSubmatches) {
  RecordCapture capture(2);
  Bootrom::parse(kTracedMessage);
  const std::vector<Record> records = capture.records();
  const auto trace = [](const char* text) {
    return Trace{Record::Kind::Trace, "TOVAK", "kiv::dvcprx::tuif::Bootrom::parse", text};
  };
  EXPECT_THAT(traces(records),
              ElementsAre(trace("[message=DLM,[fw.bin /Upload] NG!\nnoise\nEXT,DEEPSLEEP OUT]"),
                          trace("[MessageType=MessageType_UploadingFileFailed]"),
                          trace("[Submatch[1]=fw.bin]"), trace("[Submatch[2]=NG]"),
                          trace("[MessageType=MessageType_DeepSleepLeave]")));
  // Each kind of record comes from one statement of the classifier's source file.
  for (const Record& record : records) EXPECT_THAT(record.file, EndsWith("bootrom.cpp"));
  // Must come before the fixed indices below, which would read past the end of a shorter vector.
  // Records 1 and 4 name types and 2 and 3 are submatches, so each pair shares a source line, and
  // the three kinds differ from one another.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[1].line, records[4].line);
  EXPECT_EQ(records[2].line, records[3].line);
  EXPECT_NE(records[0].line, records[1].line);
  EXPECT_NE(records[1].line, records[2].line);
}

// The message writes five trace records at level 2, so stopping after 1 to 4 of them covers each
// gap between two records. With 3 allowed, the message, the first type and its first submatch
// arrive and the rest must not.
TEST(BootromTrace, LevelIsAskedAnewBeforeEveryRecord) {
  // Switching tracing off from inside the record sink stops the records that follow at once.
  for (const std::size_t allowed : {1u, 2u, 3u, 4u}) {
    // Declared before the capture and therefore destroyed after it, because the sink set below
    // holds a reference to it.
    std::vector<std::string> texts;
    // A new capture for each round brings the level back to 2, which the sink of the round before
    // had set to 0. The test's own sink is set after it, so that the records go to `texts`.
    RecordCapture capture(2);
    kiv::dml::setRecordSink([&texts, allowed](const Record& record) {
      texts.push_back(record.text);
      if (texts.size() == allowed) kiv::dml::setTraceLevel(0);
    });
    // Switching tracing off halfway must not cost a record: both matching lines are still
    // classified.
    EXPECT_EQ(plain(Bootrom::parse(kTracedMessage)).size(), 2u);
    EXPECT_EQ(texts.size(), allowed);
  }
}

// --- Against the reference -----------------------------------------------------------------

// Console text made of the patterns' own pieces, so that near misses of every pattern come up
// often: lines sampled from the patterns themselves with repeat counts just below, at and above
// their minimum and with a literal now and then changed or dropped; lines strung together from
// fragments (prefixes right and wrong, brackets, slashes, quotes, dashes, pluses, the flag
// words, carriage returns, form feeds, NUL and high bytes); real messages with one byte
// changed; and now and then very long lines.
class CorpusGenerator {
 public:
  // The same seed gives the same corpus with the same build, so a failure can be repeated. It need
  // not do so with another standard library, since the results of std::uniform_int_distribution
  // are left to the implementation.
  explicit CorpusGenerator(std::uint32_t seed) : random_(seed) {
    for (const auto& entry : testing::goldenPatterns()) patterns_.push_back(entry.second);
    const detail::PreTestTable& preTests = detail::messagePreTests();
    for (std::size_t index = 0; index < preTests.size(); ++index) {
      // Taking the fixed texts from the pre-tests puts exactly what they search for into the
      // corpus, often in the wrong place or order. That yields lines which pass one part of a
      // pre-test and fail the next.
      const detail::PreTest& row = preTests.row(index);
      literals_.insert(literals_.end(), row.starts.begin(), row.starts.end());
      literals_.insert(literals_.end(), row.inOrder.begin(), row.inOrder.end());
      if (!row.end.empty()) literals_.push_back(row.end);
    }
  }

  std::string message() {
    std::string text;
    // Gives 0 to 5, and the loop includes the bound, so a message has one to six lines before the
    // optional line feed at the end.
    const int lines = pick(6);
    for (int line = 0; line <= lines; ++line) {
      if (line > 0) text += '\n';
      // Needs `this->` because the loop counter hides the method of the same name.
      text += this->line();
    }
    // One message in four ends in a line feed and so has an empty last line, a case in which two
    // ways of splitting can easily differ.
    if (pick(4) == 0) text += '\n';
    return text;
  }

 private:
  // Uniform over 0 to count - 1. `count` must be at least 1, since the distribution is undefined
  // for an upper bound below its lower one. Callers therefore pass only sizes of lists that are
  // not empty.
  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }
  bool chance(int percent) { return pick(100) < percent; }

  template <std::size_t N>
  const std::string& any(const std::string (&choices)[N]) {
    // The bound comes from the array's type, so entries can be added to a list without changing a
    // number elsewhere.
    return choices[pick(static_cast<int>(N))];
  }

  // The returned reference stays valid, as it points into a static array or into literals_, which
  // does not change after construction. line() relies on this when it holds one piece through a
  // long run.
  const std::string& piece() {
    // Many entries come in pairs on either side of a limit, such as ten and nine "<", "///" and
    // "//" or "NG!" and "NG", so that strung together they give a match or a near miss.
    static const std::string pieces[] = {"---",
                                         "-",
                                         "--",
                                         " Download Mode ",
                                         "Download Mode Version",
                                         "<<<<<<<<<<",
                                         "<<<<<<<<<",
                                         ">>>>>>>>>>",
                                         " download-shell ",
                                         "[",
                                         "]",
                                         "] ",
                                         "BOOTROM",
                                         "[BOOTROM] Writing",
                                         "... Don't cut power",
                                         "///",
                                         "//",
                                         "Upload '",
                                         "'",
                                         "'. Do not cut power.",
                                         " /Upload] ",
                                         "NG",
                                         "!",
                                         "NG!",
                                         "OK",
                                         "NOK",
                                         "ok",
                                         "error",
                                         "Upgrading complete",
                                         "+++",
                                         "++",
                                         " REBOOT ",
                                         " Switch OFF the power then ON. ",
                                         " Please hit Reset Key to start shutdown. ",
                                         "DEEPSLEEP IN",
                                         "DEEPSLEEP OUT",
                                         "12",
                                         "3",
                                         ",",
                                         ",4",
                                         "\r",
                                         "\f",
                                         bytes("\0", 1),
                                         "\xff",
                                         "\xc3\xa9",
                                         "/",
                                         " ",
                                         "fw.bin",
                                         "MAIN",
                                         "\t",
                                         ".",
                                         "%s",
                                         "ECODE,E",
                                         "DLM,",
                                         "EXT,"};
    // Now and then a fixed text that the pre-tests look for.
    if (chance(20))
      return literals_[static_cast<std::size_t>(pick(static_cast<int>(literals_.size())))];
    return any(pieces);
  }

  std::string line() {
    // "DLM," and "EXT," stand twice, which gives them 4 of the 15 draws. The rest are mostly near
    // misses: wrong case, a missing comma, a leading blank or NUL, a doubled prefix.
    static const std::string starts[] = {
        "DLM,", "EXT,", "DLM,",  "EXT,",   "ECODE,E",  "ECODE,E1",        "dlm,", "DLM", "EXT;",
        "XYZ,", "",     " DLM,", "ECODE,", "DLM,DLM,", bytes("\0DLM,", 5)};
    // Each of these matches at least one pattern except the last, which stands for ordinary
    // console output.
    static const std::string whole[] = {"DLM,--- Download Mode ---",
                                        "EXT,Download Mode Version 3",
                                        "DLM,<<<<<<<<<< download-shell >>>>>>>>>>",
                                        "EXT,[BOOTROM] Writing... Don't cut power",
                                        "DLM,///Upload 'fw.bin'. Do not cut power.///",
                                        "EXT,[fw.bin /Upload] NG!",
                                        "DLM,[MAIN] Upgrading complete",
                                        "EXT,+++ REBOOT +++",
                                        "DLM,--- Please hit Reset Key to start shutdown. ---",
                                        "EXT,+++ Switch OFF the power then ON. +++",
                                        "DLM,DEEPSLEEP IN",
                                        "EXT,DEEPSLEEP OUT",
                                        "ECODE,E12,34",
                                        "12:00:00 INFO engine: warming up"};
    std::string text;
    // Of ten draws, one is a real message, one a long run, two are strings of fragments and the
    // other six are sampled from a pattern. The weight lies there because lines of loose fragments
    // seldom match.
    switch (pick(10)) {
      case 0:  // a real message, perhaps with one byte changed, added or dropped
        text = any(whole);
        mutate(text);
        break;
      case 1: {  // a long run of one piece inside a message
        text = any(starts) + piece();
        const std::string& run = piece();
        // 100 to 3099 copies of the piece, which with the longer pieces comes to tens of thousands
        // of bytes in one line.
        const int repeats = 100 + pick(3000);
        for (int i = 0; i < repeats; ++i) text += run;
        text += piece() + piece();
        break;
      }
      case 2:
      case 3: {
        text = any(starts);
        // 0 to 6 pieces. With 0 the line is the bare start, which ends just where a pattern's
        // remaining text would have to begin.
        const int count = pick(7);
        for (int i = 0; i < count; ++i) text += piece();
        break;
      }
      default: {  // sampled from a pattern
        const std::string& pattern =
            patterns_[static_cast<std::size_t>(pick(static_cast<int>(patterns_.size())))];
        // sampleSequence moves `at` along, so it has to be a variable here although its final
        // value is not used.
        std::size_t at = 0;
        sampleSequence(pattern, at, text);
      }
    }
    return text;
  }

  // A text that the pattern, from `at` up to the end of its current group, matches or nearly
  // matches. Knows the constructs the patterns use: literals and escapes, ".", the classes
  // "[[:digit:]]" and "[^/]", groups with alternatives, and the repeats "*", "+" and "{n,}".
  void sampleSequence(const std::string& pattern, std::size_t& at, std::string& out) {
    // An unescaped ")" or "|" ends the sequence, which is how the recursion for a group stops at
    // the end of the chosen alternative. Escaped ones are not seen here, because skipAtom steps
    // over the backslash and its character together.
    while (at < pattern.size() && pattern[at] != ')' && pattern[at] != '|') {
      // The repeat stands after the atom, so the atom is skipped first to read it and then sampled
      // from this kept position.
      const std::size_t atomBegin = at;
      skipAtom(pattern, at);
      int minimum = 1;
      // -1 stands for no upper limit; 1 remains for an atom without a repeat.
      int maximum = 1;
      if (at < pattern.size() && (pattern[at] == '*' || pattern[at] == '+')) {
        minimum = pattern[at] == '*' ? 0 : 1;
        maximum = -1;
        ++at;
      } else if (at < pattern.size() && pattern[at] == '{') {
        const std::size_t close = pattern.find('}', at);
        // std::stoi stops at the first character that is not a digit, so the text after the brace
        // in "{10,}" gives 10.
        minimum = std::stoi(pattern.substr(at + 1));
        maximum = -1;
        at = close + 1;
      }
      // The count stays close to the minimum, where matches turn into misses. "*" gives 0 to 3
      // copies and "{10,}" gives 10 to 12, but in about one case in seven 9, one too few.
      int count = minimum;
      if (maximum < 0) {
        count = minimum + pick(minimum == 0 ? 4 : 3);
        if (minimum > 0 && chance(15)) count = minimum - 1;
      } else if (chance(3)) {
        count = 0;  // a literal dropped
      }
      for (int i = 0; i < count; ++i) {
        // Each copy is sampled anew, so a repeated "." or class yields different text each time,
        // and a repeated group may take another alternative.
        sampleAtom(pattern, atomBegin, out);
      }
    }
  }

  // Moves `at` past one atom without its repeat. `at` must stand on the first character of the
  // atom, inside the pattern.
  void skipAtom(const std::string& pattern, std::size_t& at) {
    const char c = pattern[at];
    if (c == '\\') {
      at += 2;
    } else if (c == '[') {
      // A named class ends at "]]" and is two characters longer than the found position, other
      // classes end at the first "]". For "[[:digit:]]" at 0 the search finds 9 and `at` becomes
      // 11; for "[^/]" it finds 3 and `at` becomes 4.
      at = pattern.find(pattern.compare(at, 3, "[[:") == 0 ? "]]" : "]", at + 1) +
           (pattern.compare(at, 3, "[[:") == 0 ? 2 : 1);
    } else if (c == '(') {
      int depth = 0;
      // The first pass counts the opening parenthesis itself, so the depth returns to 0 only at
      // its partner, whatever groups lie between. An escaped parenthesis is stepped over and does
      // not count.
      do {
        if (pattern[at] == '\\')
          ++at;
        else if (pattern[at] == '(')
          ++depth;
        else if (pattern[at] == ')')
          --depth;
        ++at;
      } while (depth > 0);
    } else {
      ++at;
    }
  }

  // Takes `at` by value: the caller samples the same atom several times from the same position.
  void sampleAtom(const std::string& pattern, std::size_t at, std::string& out) {
    const char c = pattern[at];
    if (c == '\\') {
      // An escape yields the escaped character itself, "\[" giving "[". In 2 of 100 cases a random
      // byte takes its place and spoils the literal.
      out += chance(2) ? static_cast<char>(pick(256)) : pattern[at + 1];
    } else if (c == '.') {
      // Half the time a whole piece stands in for one character. Under a repeat the line still
      // matches, and flag words and brackets get into the submatches; a single "." gets too much
      // text. The random byte may be a line feed, which splits the line in two.
      if (chance(50))
        out += piece();
      else
        out += static_cast<char>(pick(256));
    } else if (pattern.compare(at, 11, "[[:digit:]]") == 0) {
      out += chance(5) ? 'x' : static_cast<char>('0' + pick(10));
    } else if (pattern.compare(at, 5, "[^/]") == 0) {
      // Now and then the one character that the class excludes. The pieces can hold a slash as
      // well.
      out += chance(5) ? std::string("/") : piece();
    } else if (c == '(') {
      // Steps over the group's opening, three characters for "(?:" and one for a capturing "(".
      // Both kinds are sampled alike.
      std::size_t inner = at + (pattern.compare(at, 3, "(?:") == 0 ? 3 : 1);
      // Choose one alternative; the others are skipped.
      std::vector<std::size_t> alternatives{inner};
      // Runs to the ")" that closes this group and notes where each alternative begins. Bars
      // inside nested groups are passed over, as they have a depth above 0. For "(?:DLM|EXT)" at 0
      // the alternatives begin at 3 and 7.
      for (int depth = 0; pattern[inner] != ')' || depth > 0; ++inner) {
        if (pattern[inner] == '\\')
          ++inner;
        else if (pattern[inner] == '(')
          ++depth;
        else if (pattern[inner] == ')')
          --depth;
        else if (pattern[inner] == '|' && depth == 0)
          alternatives.push_back(inner + 1);
      }
      std::size_t chosen =
          alternatives[static_cast<std::size_t>(pick(static_cast<int>(alternatives.size())))];
      // Writes only the chosen alternative, because sampleSequence stops at the next bar or at the
      // closing parenthesis.
      sampleSequence(pattern, chosen, out);
    } else {
      out += chance(2) ? static_cast<char>(pick(256)) : c;
    }
  }

  void mutate(std::string& text) {
    // An empty text has no position to pick, and pick must not be called with 0.
    if (text.empty()) return;
    const auto at = static_cast<std::size_t>(pick(static_cast<int>(text.size())));
    const char byte = static_cast<char>(pick(256));
    // One case in four leaves the message as it is. An inserted byte goes in front of an existing
    // one, so it does not land after the last byte.
    switch (pick(4)) {
      case 0:
        text[at] = byte;
        break;
      case 1:
        text.insert(at, 1, byte);
        break;
      case 2:
        text.erase(at, 1);
        break;
      default:
        break;
    }
  }

  // Each draw moves this on, so one draw added, removed or reordered changes all the text
  // generated after it, for the same seed.
  std::mt19937 random_;
  std::vector<std::string> patterns_;
  std::vector<std::string> literals_;  // of the pre-tests, read from the patterns
};

// The lines of `message` as parse splits it.
std::vector<std::string_view> linesOf(const std::string& message) {
  // The views point into `message`, which must outlive them and stay unchanged. A call with a
  // temporary string would leave them dangling.
  std::vector<std::string_view> lines;
  const std::string_view text(message);
  std::size_t begin = 0;
  // Each line feed closes one line, and what follows the last is a line too: "a\nb\n" gives "a",
  // "b" and "", and an empty message gives one empty line.
  for (std::size_t end = text.find('\n'); end != std::string_view::npos;
       end = text.find('\n', begin)) {
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  // Taking the rest is valid even when `begin` equals the size, as after a final line feed: substr
  // then returns an empty view.
  lines.push_back(text.substr(begin));
  return lines;
}

// Compares records and traces message by message, then checks the pre-tests on the lines of the
// same message. The counters gathered on the way are tested at the end, so that a corpus which
// hardly matches anything cannot pass for agreement.
TEST(BootromParse, AgreesWithTheReferenceOnRecordsAndTraces) {
  const int messages = 4000 * kiv::testing::testScale();
  CorpusGenerator generator(20240611u);
  RecordCapture capture(2);
  const detail::PreTestTable& preTests = detail::messagePreTests();
  std::vector<testing::PlainPattern> expressions;
  // Filled in map order, the order of the pre-test rows, so that one index names the same pattern
  // in both.
  for (const auto& entry : testing::goldenPatterns()) expressions.emplace_back(entry.second);
  std::size_t lines = 0;
  std::size_t records = 0;
  std::map<MessageType, int> perType;
  std::size_t skipped = 0;            // (line, pattern) pairs a pre-test ruled out
  std::size_t skippedAfterStart = 0;  // ... although the line has the pattern's start
  for (int i = 0; i < messages; ++i) {
    const std::string message = generator.message();
    // Counts line feeds in the finished text and not the calls of the generator, because a random
    // byte can be a line feed too.
    lines += static_cast<std::size_t>(std::count(message.begin(), message.end(), '\n')) + 1;
    capture.clear();
    const std::vector<PlainMessage> fast = plain(Bootrom::parse(message));
    // Copied out before the capture is cleared for the reference, whose traces go to the same
    // capture.
    const std::vector<Trace> fastTraces = traces(capture.records());
    capture.clear();
    const std::vector<PlainMessage> reference = plain(testing::referenceParse(message));
    const std::vector<Trace> referenceTraces = traces(capture.records());
    // The statistics count the reference's records, so they measure the corpus and not the
    // classifier.
    records += reference.size();
    for (const PlainMessage& record : reference) ++perType[record.type];
    ASSERT_EQ(fast, reference) << "message " << ::testing::PrintToString(message);
    ASSERT_EQ(fastTraces, referenceTraces) << "message " << ::testing::PrintToString(message);

    // A pre-test rules out only lines that its pattern cannot match, and the table answers as
    // the plain rows do.
    for (const std::string_view line : linesOf(message)) {
      // Used only for the statistics, to tell lines refused at their start from lines refused by
      // what follows it.
      const detail::PatternSet candidates = preTests.candidates(line);
      for (std::size_t row = 0; row < preTests.size(); ++row) {
        const bool mayMatch = preTests.mayMatch(row, line);
        // Compares the automaton and the rarest-byte search with the plain form of the same test,
        // in both directions: a wrong yes costs only time, but it too would show that the two
        // differ.
        ASSERT_EQ(mayMatch, preTests.row(row).admits(line))
            << "row " << row << ", line " << ::testing::PrintToString(std::string(line));
        // A row that lets the line through promises nothing, as its pattern may still fail to
        // match. Only a refusal has to be proved against the expression.
        if (mayMatch) continue;
        ++skipped;
        if ((candidates & (detail::PatternSet{1} << row)) != 0) ++skippedAfterStart;
        ASSERT_FALSE(expressions[row].matchesWhole(line))
            << "the pre-test of "
            << std::next(testing::goldenPatterns().begin(), static_cast<long>(row))->second
            << " rules out " << ::testing::PrintToString(std::string(line));
      }
    }
  }
  // The corpus must exercise every pattern's matches, not only near misses.
  EXPECT_GT(lines, static_cast<std::size_t>(messages) * 3);
  // Fails when the generator drifts towards noise, as fewer than about one record in ten lines
  // would leave the comparison with little to compare.
  EXPECT_GT(records, lines / 10);
  // perType gains an entry only when the reference reports that type, so equal sizes mean that
  // each pattern matched at least once.
  EXPECT_EQ(perType.size(), testing::goldenPatterns().size());
  // And the pre-tests' near misses: lines with a pattern's start that the rest rules out.
  EXPECT_GT(skippedAfterStart, lines / 10);
  // More than half of all pairs of line and pattern must be ruled out. A table whose rows let
  // everything through would be correct in the checks above but would fail here.
  EXPECT_GT(skipped, lines * testing::goldenPatterns().size() / 2);
}

// The comparison that the fuzzer and the benchmark check parse with: a field that differs in
// any one record, or a record more, fewer or out of order, makes two results differ.
TEST(BootromReference, SameRecordsTellsEveryDifferenceApart) {
  using Records = std::list<Bootrom::Message>;
  // Sets all four fields at once, so that the two base records below show their whole content.
  const auto record = [](MessageType type, std::list<std::string> submatches, bool completed,
                         bool failed) {
    Bootrom::Message message(type);
    message.submatches = std::move(submatches);
    message.completed = completed;
    message.failed = failed;
    return message;
  };
  const Bootrom::Message progress =
      record(MessageType_FileProgress, {"MAIN", "OK 12%"}, true, false);
  const Bootrom::Message reboot = record(MessageType_Rebooting, {}, false, false);
  const Records results = {progress, reboot};
  // Copies the first record, changes one thing in it and keeps the second as it is. Each such case
  // therefore differs from `results` in a single field.
  const auto changed = [&progress, &reboot](auto change) {
    Bootrom::Message first = progress;
    change(first);
    return Records{first, reboot};
  };
  struct Case {
    const char* what;
    Records other;
    bool same;
  };
  // One row for each compared field and one for each way in which the lists can differ. A
  // comparison that forgot a field would call that row the same and fail there by name.
  const std::vector<Case> cases = {
      {"the same records", {progress, reboot}, true},
      {"another type", changed([](Bootrom::Message& m) { m.type = MessageType_UploadingFile; }),
       false},
      {"another submatch", changed([](Bootrom::Message& m) { m.submatches.back() = "OK 13%"; }),
       false},
      {"a submatch more", changed([](Bootrom::Message& m) { m.submatches.emplace_back(); }), false},
      {"not completed", changed([](Bootrom::Message& m) { m.completed = false; }), false},
      {"failed", changed([](Bootrom::Message& m) { m.failed = true; }), false},
      {"a record fewer", {progress}, false},
      {"a record more", {progress, reboot, reboot}, false},
      {"in another order", {reboot, progress}, false},
      {"none", {}, false},
  };
  for (const Case& test : cases) {
    // Asked both ways round because sameRecords walks its left list and steps through the right
    // one alongside: a missing length check could go unnoticed in one direction.
    EXPECT_EQ(testing::sameRecords(results, test.other), test.same) << test.what;
    EXPECT_EQ(testing::sameRecords(test.other, results), test.same) << test.what;
  }
  EXPECT_TRUE(testing::sameRecords({}, {}));
  // Written out by hand: 8 and 9 are the values of MessageType_FileProgress and
  // MessageType_Rebooting, and the flags print as 1 and 0.
  EXPECT_EQ(testing::describeRecords(results),
            "  type 8 completed 1 failed 0 submatches 2\n"
            "  type 9 completed 0 failed 0 submatches 0\n");
}

// --- The per-line core ---------------------------------------------------------------------

// classifyLine is what parse does for each line of its text: the same records and the same
// trace records, without parse's record of the whole message. The lines are views into the
// message, so a line does not end where its bytes end.
TEST(BootromClassifyLine, GivesParsesRecordsAndTracesOfEachLine) {
  // Fewer messages than in the comparison with the reference, since here each line is classified
  // twice on its own.
  const int messages = 1000 * kiv::testing::testScale();
  CorpusGenerator generator(20240612u);
  RecordCapture capture(2);
  std::size_t records = 0;
  for (int i = 0; i < messages; ++i) {
    const std::string message = generator.message();
    for (const std::string_view line : linesOf(message)) {
      capture.clear();
      const std::vector<PlainMessage> core = plain(classifyLine(line));
      const std::vector<Trace> coreTraces = traces(capture.records());
      capture.clear();
      // A line from linesOf holds no line feed, so parse sees exactly this one line and its result
      // can be compared directly.
      const std::vector<PlainMessage> parsed = plain(Bootrom::parse(std::string(line)));
      std::vector<Trace> parseTraces = traces(capture.records());
      // Must hold before the erase below, which needs a first element. parse announces the message
      // even when no pattern matches.
      ASSERT_FALSE(parseTraces.empty());
      parseTraces.erase(parseTraces.begin());  // [message=...]
      ASSERT_EQ(core, parsed) << "line " << ::testing::PrintToString(std::string(line));
      ASSERT_EQ(coreTraces, parseTraces) << "line " << ::testing::PrintToString(std::string(line));
      records += core.size();
    }
  }
  // Asks for more than one record to every two messages, so that the equality is not shown on
  // empty results alone.
  EXPECT_GT(records, static_cast<std::size_t>(messages) / 2);
}

// Every byte of the view is the line's, a carriage return or a line feed too, and none after
// it: the types are those whose pattern matches the whole view.
TEST(BootromClassifyLine, TakesTheViewWholeAsTheLine) {
  // The deep-sleep message is its first 16 bytes and the "X" the 17th. A matcher that read past
  // the end of the view would see the "X" and miss the match.
  const std::string text = "DLM,DEEPSLEEP INX";
  // The views point into `text` and into string literals, which outlive them. The one with NULs
  // gives its length of 9, since without it the view would end at the first NUL.
  const std::string_view views[] = {
      std::string_view(text).substr(0, 16),  // "DLM,DEEPSLEEP IN" inside a longer text
      std::string_view(text),
      "DLM,DEEPSLEEP IN\r",
      "EXT,DEEPSLEEP OUT\nEXT,DEEPSLEEP IN",
      "DLM,[a] b\nc",
      "DLM,[a\n] b\r\n",
      "ECODE,E1,2\n",
      "DLM,[BOOTROM] Writing... Don't cut power\nDLM,[MAIN] OK",
      std::string_view("DLM,[\0] \0", 9),
      "",
  };
  std::vector<testing::PlainPattern> expressions;
  for (const auto& entry : testing::goldenPatterns()) expressions.emplace_back(entry.second);
  for (const std::string_view line : views) {
    SCOPED_TRACE(::testing::PrintToString(std::string(line)));
    std::vector<MessageType> expected;
    auto expression = expressions.begin();
    for (const auto& entry : testing::goldenPatterns()) {
      // The increment inside the condition keeps the expression in step with the map entry,
      // whether or not it matches.
      if ((expression++)->matchesWhole(line)) expected.push_back(entry.first);
    }
    std::vector<MessageType> types;
    for (const Bootrom::Message& record : classifyLine(line)) types.push_back(record.type);
    EXPECT_EQ(types, expected);
  }
  // Fixed expectations for the first two views: the 16 bytes are deep sleep, and the same text
  // with its "X" is nothing. They hold independently of the expressions matched above.
  EXPECT_EQ(plain(classifyLine(views[0])),
            std::vector<PlainMessage>{PlainMessage(MessageType_DeepSleepEnter)});
  EXPECT_TRUE(classifyLine(views[1]).empty());
}

// The lines of the fuzzer's seed files.
std::vector<std::string> seedLines() {
  // Collected in the order in which the directory is listed, which is unspecified, so callers must
  // not depend on it.
  std::vector<std::string> lines;
  const std::filesystem::path seeds(BOOTROM_FUZZ_SEEDS_DIR);
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    // Binary, so that no platform translates line ends and a carriage return stays part of its
    // line.
    std::ifstream file(entry.path(), std::ios::binary);
    // An EXPECT, because GoogleTest's ASSERT macros cannot be used in a function that returns a
    // value. A file that did not open adds no lines, and the test is already marked as failed.
    EXPECT_TRUE(file.is_open()) << entry.path();
    // A line feed at the end of a file adds no empty line here, unlike in linesOf.
    for (std::string line; std::getline(file, line);) lines.push_back(line);
  }
  return lines;
}

// A line may begin only with a byte that the patterns begin with (each begins with DLM, EXT
// or ECODE), and every line of the generated corpus and of the fuzzer's seeds that a pattern
// matches, by Boost.Regex alone, begins with one the classifier allows: the lines it skips by
// their first byte are lines no pattern matches.
TEST(BootromLineClassifier, SkipsByTheFirstByteOnlyLinesNoPatternMatches) {
  // Goes through all 256 values, so the high bytes, negative where char is signed, are asked about
  // as well.
  for (int byte = 0; byte < 256; ++byte) {
    EXPECT_EQ(LineClassifier::mayBegin(static_cast<char>(byte)), byte == 'D' || byte == 'E')
        << byte;
  }
  std::vector<std::string> lines = seedLines();
  // A seeds directory that is empty or wrong would otherwise leave only the generated lines, and
  // nobody would notice.
  EXPECT_GT(lines.size(), 10u);
  CorpusGenerator generator(20240614u);
  for (int i = 0; i < 1000 * kiv::testing::testScale(); ++i) {
    const std::string message = generator.message();
    // Copied into strings, because the views end with `message` at the close of each round.
    for (const std::string_view line : linesOf(message)) lines.emplace_back(line);
  }
  std::vector<testing::PlainPattern> expressions;
  for (const auto& entry : testing::goldenPatterns()) expressions.emplace_back(entry.second);
  std::size_t matched = 0;
  for (const std::string& line : lines) {
    const bool anyMatch = std::any_of(
        expressions.begin(), expressions.end(),
        [&](const testing::PlainPattern& pattern) { return pattern.matchesWhole(line); });
    if (!anyMatch) continue;
    ++matched;
    // Has to come before line[0] is read, and it states a rule as well: no pattern matches an
    // empty line, so the classifier may skip one that has no first byte.
    ASSERT_FALSE(line.empty());
    ASSERT_TRUE(LineClassifier::mayBegin(line[0])) << ::testing::PrintToString(line);
  }
  EXPECT_GT(matched, lines.size() / 8);  // about a quarter of them
}

// A LineClassifier gives classifyLine's records and types, line after line with the same
// matcher memory (long lines and short ones in turn, so that kept room never shows through),
// and writes no detail records; it stops where classifyLine throws.
TEST(BootromLineClassifier, GivesClassifyLinesRecordsAndTypesWithoutDetailRecords) {
  const int messages = 1000 * kiv::testing::testScale();
  CorpusGenerator generator(20240613u);
  RecordCapture capture(2);
  // One object for the whole corpus, made outside the loops, so that whatever it keeps from one
  // line is still there for the next.
  LineClassifier classifier;
  std::size_t records = 0;
  for (int i = 0; i < messages; ++i) {
    const std::string message = generator.message();
    for (const std::string_view line : linesOf(message)) {
      SCOPED_TRACE(::testing::PrintToString(std::string(line)));
      const std::vector<PlainMessage> expected = plain(classifyLine(line));
      // Drops the detail records that classifyLine has just written at level 2. From here on,
      // anything captured comes from the LineClassifier.
      capture.clear();
      std::vector<PlainMessage> viewed;
      // The callback captures nothing and gets its target through the void pointer. It copies the
      // submatches, given as a pointer and a count, into strings during the call, so nothing in
      // `viewed` refers to the view.
      classifier.forEachRecord(
          line,
          [](const RecordView& record, void* out) {
            static_cast<std::vector<PlainMessage>*>(out)->push_back(
                PlainMessage{record.type,
                             {record.submatches, record.submatches + record.submatchCount},
                             record.completed,
                             record.failed});
          },
          &viewed);
      ASSERT_EQ(viewed, expected);
      // The expected set has one bit for each type, at the position of its value:
      // MessageType_FileProgress is 8 and sets bit 8, which is 256.
      MessageTypeSet types = 0;
      for (const PlainMessage& record : expected) types |= MessageTypeSet{1} << record.type;
      ASSERT_EQ(classifier.types(line), types);
      // Placed after both forEachRecord and types, so it covers the two of them.
      EXPECT_TRUE(capture.records().empty());
      records += expected.size();
    }
  }
  // Keeps the test from passing on a corpus in which both sides report almost nothing.
  EXPECT_GT(records, static_cast<std::size_t>(messages) / 2);
}

}  // namespace
}  // namespace kiv::dvcprx::tuif
