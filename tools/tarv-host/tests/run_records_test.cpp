/*
 * Checks how the records of a run, one JSON object per line, are read and judged. Literal texts go
 * through readRunRecords, and the RunRecords that come back are asked for their members by name
 * and kind. A text that is no list of records, or an accessor whose member is missing or of
 * another kind, throws a RunError, whose line and reason the tests compare word for word. The last
 * test hands the parsed records on to whatTheRunLacks, which sets the counts in a summary against
 * the records found.
 */
#include "run_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv::host {
namespace {

// The three records end in CR LF, in LF and in nothing, so one text covers each way a line can
// end. Numbers count from 1.
TEST(RunRecordsTest, EachLineIsARecordWithItsNumberAlsoWithWindowsLineEnds) {
  const std::vector<RunRecord> records = readRunRecords(
      "{\"type\":\"start\",\"time_ms\":0.5,\"run\":\"x\"}\r\n"
      "{\"type\":\"event\",\"time_ms\":2,\"index\":7,\"value\":-3,\"name\":\"Online\"}\n"
      "{\"type\":\"end\",\"time_ms\":3.25,\"success\":true}");  // no last line feed
  // ASSERT and not EXPECT, because the indices below would run past the end of a shorter vector.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].type(), "start");
  EXPECT_EQ(records[0].line(), 1u);
  EXPECT_DOUBLE_EQ(records[0].timeMs(), 0.5);
  EXPECT_EQ(records[0].text("run"), "x");
  EXPECT_EQ(records[1].count("index"), 7u);
  // number() also takes a member written without a fraction, so the same 'index' can be read as a
  // count or as a double.
  EXPECT_DOUBLE_EQ(records[1].number("index"), 7);
  EXPECT_EQ(records[1].integer("value"), -3);
  EXPECT_EQ(records[1].optionalText("name"), "Online");
  // A missing member gives nullopt here, where text() throws. Optional covers absence alone:
  // optionalNumber still throws for a member of another kind, as a row of a later table shows.
  EXPECT_EQ(records[1].optionalText("text"), std::nullopt);
  EXPECT_EQ(records[1].line(), 2u);
  EXPECT_TRUE(records[2].boolean("success"));
  EXPECT_EQ(records[2].optionalBoolean("missing"), std::nullopt);
  EXPECT_EQ(records[2].line(), 3u);
}

struct BadText {
  const char* what;
  std::string text;
  // Expected line of the error, from 1. 0 means that the fault belongs to the whole file, and
  // formatRunError then prints no number.
  std::size_t line;
  std::string reason;
};

TEST(RunRecordsTest, ALineThatIsNoRecordIsNamedByItsNumber) {
  const std::string good = "{\"type\":\"start\",\"time_ms\":0}\n";
  const BadText cases[] = {
      {"empty input", "", 0, "no records: the file is empty"},
      {"a line cut short", good + "{\"type\":\"step\",\"time_ms\":1,\"st", 2,
       "not a JSON object: incomplete JSON"},
      {"not JSON", good + good + "step initModule\n", 3, "not a JSON object: syntax error"},
      {"an empty line", good + "\n" + good, 2, "an empty line, where a JSON object was expected"},
      {"a value that is no object", "[1,2]\n", 1, "a JSON value that is not an object"},
      {"two values on a line", good.substr(0, good.size() - 1) + " {}\n", 1,
       "not a JSON object: extra data"},
      {"no type", "{\"time_ms\":1}\n", 1, "a record without a 'type' text"},
      {"a type that is no text", "{\"type\":3,\"time_ms\":1}\n", 1,
       "a record without a 'type' text"},
      {"no time", "{\"type\":\"step\"}\n", 1, "'step' record without a 'time_ms' number"},
      {"a time that is a text", "{\"type\":\"step\",\"time_ms\":\"1\"}\n", 1,
       "'step' record without a 'time_ms' number"},
      {"bytes that are not UTF-8", "{\"type\":\"a\xff\",\"time_ms\":1}\n", 1,
       "not a JSON object: syntax error"},
  };
  for (const BadText& row : cases) {
    SCOPED_TRACE(row.what);
    try {
      readRunRecords(row.text);
      // Reached only if the reader accepted the text; without it such a row would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
      EXPECT_EQ(error.line(), row.line);
      EXPECT_EQ(std::string(error.what()), row.reason);
    }
  }
}

// The type holds a quote, ev"ent, to show that reasons print it escaped as in JSON: 'ev\"ent'. The
// escapes double up because the JSON sits in a C++ literal.
TEST(RunRecordsTest, AMissingOrMistypedMemberIsNamedWithItsRecordsType) {
  // 'big' is 2^64 - 1: above 2^53, so count() refuses it, and above 2^63 - 1, the largest signed
  // 64-bit number, so integer() does too.
  const std::vector<RunRecord> records = readRunRecords(
      "{\"type\":\"start\",\"time_ms\":0}\n"
      "{\"type\":\"ev\\\"ent\",\"time_ms\":1,\"index\":-1,\"thread\":5,\"big\":"
      "18446744073709551615,"
      "\"ok\":\"yes\",\"frac\":1.5,\"bins\":[3,0,7],\"mixed\":[1,-2]}\n");
  const RunRecord& record = records[1];
  struct Case {
    // Holds the accessor call back until the loop runs it inside its try; called while the table
    // is built, the first throw would end the test.
    std::function<void()> read;
    std::string reason;
  };
  // Absent members are told as "without", present ones of the wrong kind as "whose ... is not". In
  // 'mixed' the single -2 is enough to refuse the whole list, though 1 is a valid count.
  const Case cases[] = {
      {[&] { record.text("observer"); }, R"('ev\"ent' record without the text 'observer')"},
      {[&] { record.text("thread"); }, R"('ev\"ent' record whose 'thread' is not a text)"},
      {[&] { record.count("index"); },
       R"('ev\"ent' record whose 'index' is not a whole number from 0 to 2^53)"},
      {[&] { record.count("big"); },
       R"('ev\"ent' record whose 'big' is not a whole number from 0 to 2^53)"},
      {[&] { record.count("frac"); },
       R"('ev\"ent' record whose 'frac' is not a whole number from 0 to 2^53)"},
      {[&] { record.integer("big"); },
       R"('ev\"ent' record whose 'big' is not a whole number of 64 bits)"},
      {[&] { record.boolean("ok"); }, R"('ev\"ent' record whose 'ok' is not true or false)"},
      {[&] { record.number("ok"); }, R"('ev\"ent' record whose 'ok' is not a number)"},
      {[&] { record.optionalNumber("ok"); }, R"('ev\"ent' record whose 'ok' is not a number)"},
      {[&] { record.number("missing"); }, R"('ev\"ent' record without the number 'missing')"},
      {[&] { record.counts("index"); },
       R"('ev\"ent' record whose 'index' is not a list of whole numbers from 0 to 2^53)"},
      {[&] { record.counts("mixed"); },
       R"('ev\"ent' record whose 'mixed' is not a list of whole numbers from 0 to 2^53)"},
      {[&] { record.counts("none"); }, R"('ev\"ent' record without the list of counts 'none')"},
  };
  EXPECT_EQ(record.counts("bins"), (std::vector<std::uint64_t>{3, 0, 7}));
  for (const Case& row : cases) {
    SCOPED_TRACE(row.reason);
    try {
      row.read();
      ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
      EXPECT_EQ(error.line(), 2u);
      EXPECT_EQ(std::string(error.what()), row.reason);
    }
  }
  EXPECT_EQ(formatRunError("run.jsonl", RunError(2, "bad")), "run.jsonl:2: bad");
  EXPECT_EQ(formatRunError("run.jsonl", RunError(0, "empty")), "run.jsonl: empty");
}

TEST(RunRecordsTest, AByteOrderMarkBeforeTheFirstLineIsSkippedAndNoOtherIs) {
  const std::vector<RunRecord> records = readRunRecords(
      "\xef\xbb\xbf{\"type\":\"start\",\"time_ms\":0}\n{\"type\":\"end\",\"time_ms\":1}\n");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type(), "start");
  EXPECT_EQ(records[0].line(), 1u);
  try {
    readRunRecords(
        "{\"type\":\"start\",\"time_ms\":0}\n\xef\xbb\xbf{\"type\":\"end\",\"time_ms\":1}\n");
    ADD_FAILURE() << "a mark on the second line was taken";
  } catch (const RunError& error) {
    EXPECT_EQ(error.line(), 2u);
  }
}

struct LackCase {
  const char* what;
  std::string lines;  // the records between the start and the end
  bool succeeded;
  // The exact sentence expected, or nullopt if nothing is lacking.
  std::optional<std::string> lack;
};

TEST(RunRecordsTest, WhatARunLacksIsMeasuredAgainstItsSummary) {
  const std::string event = "{\"type\":\"event\",\"time_ms\":1}\n";
  const std::string flag = "{\"type\":\"flag\",\"time_ms\":1}\n";
  // The notifications a summary counts are the sum of its observers' 'heard' values: summary(2, 1,
  // 2) asks for 2 event records and 1 + 2 = 3 flag records.
  const auto summary = [](int events, int heardA, int heardB) {
    return "{\"type\":\"summary\",\"time_ms\":2,\"events\":" + std::to_string(events) +
           ",\"observers\":[{\"name\":\"a\",\"heard\":" + std::to_string(heardA) +
           "},{\"name\":\"b\",\"heard\":" + std::to_string(heardB) + "}]}\n";
  };
  const std::string stress = "{\"type\":\"stress\",\"time_ms\":0}\n";
  const std::string leftOut =
      "{\"type\":\"left_out\",\"time_ms\":1,\"events\":5,\"notifications\":7}\n";
  // A 'stress' record raises the expected events by one: summary(5, 4, 4) then asks for 5 + 1 = 6
  // events and 4 + 4 = 8 notifications. The 'left_out' record makes up the difference to what is
  // in the file: 1 + 5 events and 1 + 7 notifications.
  const LackCase cases[] = {
      {"all there", event + event + flag + flag + flag + summary(2, 1, 2), true, std::nullopt},
      {"no events", flag + flag + flag + summary(2, 1, 2), true,
       "its summary counts 2 events and 3 notifications, the file holds 0 and 3"},
      {"no notifications", event + event + summary(2, 1, 2), true,
       "its summary counts 2 events and 3 notifications, the file holds 2 and 0"},
      {"more than counted", event + event + event + flag + flag + flag + summary(2, 1, 2), true,
       "its summary counts 2 events and 3 notifications, the file holds 3 and 3"},
      {"a stress run counts its last event too", stress + event + event + flag + summary(1, 0, 1),
       true, std::nullopt},
      {"with what its window left out", stress + event + flag + leftOut + summary(5, 4, 4), true,
       std::nullopt},
      {"a stress run without its window", stress + summary(5, 4, 4), true,
       "its summary counts 6 events and 8 notifications, the file holds 0 and 0"},
      {"a failed run has no summary to tell", event, false, std::nullopt},
      {"a successful run without its summary", event, true,
       "a successful run without its 'summary' record"},
  };
  for (const LackCase& row : cases) {
    SCOPED_TRACE(row.what);
    // The end record's 'success' decides whether a missing summary counts as a lack: the same
    // single event is fine in a failed run and reported in a successful one.
    const std::string text =
        "{\"type\":\"start\",\"time_ms\":0}\n" + row.lines +
        "{\"type\":\"end\",\"time_ms\":3,\"success\":" + (row.succeeded ? "true" : "false") + "}\n";
    EXPECT_EQ(whatTheRunLacks(readRunRecords(text)), row.lack);
  }
}

}  // namespace
}  // namespace kiv::host
