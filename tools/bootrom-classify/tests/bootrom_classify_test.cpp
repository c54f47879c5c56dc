// Runs the built bootrom-classify (found beside this test program) on files written in the
// test's own folder and checks its output, its errors and its exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bootrom.h"
#include "child_process.h"
#include "json_lines.h"
#include "program_folder.h"
#include "temporary_folder.h"
#include "text_escape.h"

#if !defined(BOOTROM_CLASSIFY_FILE_NAME)
#error "the build passes the tool's file name"
#endif

namespace {

using ::testing::HasSubstr;
using kiv::dvcprx::tuif::Bootrom;
using kiv::testing::ChildInput;
using kiv::testing::ChildOptions;
using kiv::testing::ChildResult;
using kiv::testing::linesOf;

std::string jsonText(const std::string& text) {
  std::string literal;
  kiv::tools::appendJsonString(literal, text);
  return literal;
}

// The decoded text that a JSON string of `raw` must read back as.
std::string decodedJsonOf(const std::string& raw) {
  return std::string(kiv::testing::parseJson(jsonText(raw)).as_string());
}

class BootromClassifyTest : public ::testing::Test {
 protected:
  // A file of this test's own.
  std::string file(const std::string& name, const std::string& content) const {
    return folder.write(name, content);
  }

  // Runs the tool with `arguments` and `input` as its standard input.
  static ChildResult run(const std::vector<std::string>& arguments,
                         const ChildInput& input = ChildInput::empty()) {
    ChildOptions options;
    options.input = input;
    return kiv::testing::runChild(kiv::testing::besideProgram(BOOTROM_CLASSIFY_FILE_NAME),
                                  arguments, options);
  }

  const kiv::testing::TemporaryFolder folder;
};

// --- Tests -----------------------------------------------------------------------------------

TEST_F(BootromClassifyTest, WritesOneJsonObjectPerRecord) {
  const std::string log = file("console.log",
                               "12:00:00 INFO engine ready\n"
                               "DLM,[BOOTROM] Writing... Don't cut power\n"
                               "EXT,[fw.bin /Upload] NG!\r\n"
                               "\n"
                               "ECODE,E12,34\n"
                               "DLM,DEEPSLEEP IN");
  const ChildResult result = run({log});
  EXPECT_EQ(result.exitCode, 0) << result;
  EXPECT_EQ(result.errors, "");
  const std::string name = jsonText(log);
  EXPECT_EQ(result.out,
            "{\"file\":" + name + ",\"line\":2,\"type\":5,\"typeName\":\"MessageType_WritingBootrom\","
            "\"submatches\":[],\"completed\":false,\"failed\":false}\n"
            "{\"file\":" + name + ",\"line\":2,\"type\":8,\"typeName\":\"MessageType_FileProgress\","
            "\"submatches\":[\"BOOTROM\",\"Writing... Don't cut power\"],\"completed\":false,"
            "\"failed\":false}\n"
            "{\"file\":" + name + ",\"line\":3,\"type\":7,"
            "\"typeName\":\"MessageType_UploadingFileFailed\","
            "\"submatches\":[\"fw.bin\",\"NG\"],\"completed\":false,\"failed\":true}\n"
            "{\"file\":" + name + ",\"line\":5,\"type\":0,\"typeName\":\"MessageType_BootromError\","
            "\"submatches\":[\"12\",\"34\"],\"completed\":false,\"failed\":false}\n"
            "{\"file\":" + name + ",\"line\":6,\"type\":12,\"typeName\":\"MessageType_DeepSleepEnter\","
            "\"submatches\":[],\"completed\":false,\"failed\":false}\n");
}

TEST_F(BootromClassifyTest, ReadsStandardInputWhenNoFileIsGiven) {
  const std::string log = "DLM,[MAIN] OK\n";
  const std::string logFile = file("input.log", log);
  struct Case {
    std::vector<std::string> arguments;
    ChildInput input;
  };
  const Case cases[] = {
      {{}, ChildInput::bytes(log)},
      {{"-"}, ChildInput::bytes(log)},
      {{"-"}, ChildInput::file(logFile)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(::testing::PrintToString(row.arguments));
    const ChildResult result = run(row.arguments, row.input);
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out,
              "{\"file\":\"-\",\"line\":1,\"type\":8,\"typeName\":\"MessageType_FileProgress\","
              "\"submatches\":[\"MAIN\",\"OK\"],\"completed\":true,\"failed\":false}\n");
  }
}

// A console log with boot-ROM messages among other lines, carriage returns, NUL, control and
// invalid bytes, and lines longer than the tool's read buffer.
std::string generatedLog(std::uint32_t seed, int lines) {
  static const char* const messages[] = {
      "DLM,[MAIN] Writing 45%", "EXT,[fw\xff.bin /Upload] NG!", "DLM,[BOOTROM] Writing... Don't cut power",
      "ECODE,E7,8", "EXT,DEEPSLEEP OUT", "DLM,--- Download Mode ---", "EXT,+++ REBOOT +++",
      "DLM,[\x01\x7f\"\\] \xc3\xa9\xed\xa0\x80 OK\r", "12:00 INFO ready", "", "\r"};
  std::mt19937 random(seed);
  std::string log;
  for (int line = 0; line < lines; ++line) {
    if (line > 0) log += '\n';
    const int kind = std::uniform_int_distribution<int>(0, 40)(random);
    if (kind == 0) {
      log += "DLM,[LONG] " + std::string(200000, 'x') + " OK";
    } else if (kind == 1) {
      log += std::string(100000, '\0') + "DLM,[] ";
    } else if (kind < 5) {
      for (int i = 0; i < 30; ++i) log += static_cast<char>(random() & 0xff);
    } else {
      log += messages[random() % (sizeof messages / sizeof messages[0])];
    }
  }
  return log;
}

// What the tool must write for `content`: parse's records of each line, numbered from 1.
struct Expected {
  long long line;
  Bootrom::Message record;
};

std::vector<Expected> expectedRecords(const std::string& content) {
  std::vector<Expected> expected;
  std::size_t begin = 0;
  long long number = 0;
  while (begin <= content.size()) {
    std::size_t end = content.find('\n', begin);
    if (end == std::string::npos) end = content.size();
    ++number;
    for (const Bootrom::Message& record : Bootrom::parse(content.substr(begin, end - begin))) {
      expected.push_back(Expected{number, record});
    }
    begin = end + 1;
  }
  return expected;
}

TEST_F(BootromClassifyTest, GivesParsesRecordsForEveryLineOfEveryFile) {
  const std::string first = generatedLog(1, 1500);
  const std::string second = generatedLog(2, 1500) + "\n";
  const std::string firstFile = file("first.log", first);
  const std::string secondFile = file("second.log", second);
  const ChildResult result = run({firstFile, secondFile});
  ASSERT_EQ(result.exitCode, 0) << result;

  std::vector<std::pair<std::string, Expected>> expected;
  for (const auto& [name, content] : {std::pair{firstFile, first}, std::pair{secondFile, second}}) {
    for (Expected& record : expectedRecords(content)) expected.emplace_back(name, record);
  }
  const std::vector<boost::json::object> records = kiv::testing::parseJsonLines(result.out);
  ASSERT_EQ(records.size(), expected.size());
  ASSERT_GT(expected.size(), 1000u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE("output line " + std::to_string(i + 1));
    const boost::json::object& object = records[i];
    const auto& [name, want] = expected[i];
    EXPECT_EQ(object.at("file").as_string(), decodedJsonOf(name));
    EXPECT_EQ(object.at("line").as_int64(), want.line);
    EXPECT_EQ(object.at("type").as_int64(), static_cast<int>(want.record.type));
    EXPECT_EQ(object.at("typeName").as_string(),
              kiv::dvcprx::tuif::messageTypeNames.at(want.record.type));
    const boost::json::array& submatches = object.at("submatches").as_array();
    ASSERT_EQ(submatches.size(), want.record.submatches.size());
    auto text = want.record.submatches.begin();
    for (const boost::json::value& item : submatches) {
      EXPECT_EQ(item.as_string(), decodedJsonOf(*text++));
    }
    EXPECT_EQ(object.at("completed").as_bool(), want.record.completed);
    EXPECT_EQ(object.at("failed").as_bool(), want.record.failed);
  }
}

TEST_F(BootromClassifyTest, AnyBytesGiveValidJson) {
  std::string log;
  for (int byte = 0; byte < 256; ++byte) {
    if (byte == '\n') continue;
    log += "DLM,[";
    log += static_cast<char>(byte);
    log += "] ";
    log += static_cast<char>(byte);
    log += static_cast<char>(255 - byte);
    log += "\n";
  }
  log += "EXT,[\xf0\x9f\x98\x80\xf4\x90\x80\x80] \xe2\x82";
  const ChildResult result = run({file("bytes.log", log)});
  ASSERT_EQ(result.exitCode, 0) << result;
  // Every line strict JSON (valid UTF-8, no raw control characters).
  const std::vector<boost::json::object> records = kiv::testing::parseJsonLines(result.out);
  // A record for every line but the one whose bracket holds a slash (255 lines, without the
  // line feed's), and one for the last line.
  ASSERT_EQ(records.size(), 255u);
  // An invalid byte reads back as the character of its value; valid UTF-8 stays as it is.
  const boost::json::array& last = records.back().at("submatches").as_array();
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].as_string(), "\xf0\x9f\x98\x80\xc3\xb4\xc2\x90\xc2\x80\xc2\x80");
  EXPECT_EQ(last[1].as_string(), "\xc3\xa2\xc2\x82");
  EXPECT_THAT(linesOf(result.out).back(), HasSubstr(R"(\u00f4\u0090\u0080\u0080)"));
}

TEST_F(BootromClassifyTest, SummaryCountsTheRecordsOfEachType) {
  const std::string first = file("first.log", "DLM,[MAIN] OK\nEXT,[BOOTROM] Writing... Don't cut power\n");
  const std::string second = file("second.log", "noise\nDLM,DEEPSLEEP IN\nDLM,[a] b");
  const ChildResult result = run({"--summary", first, second});
  EXPECT_EQ(result.exitCode, 0) << result;
  std::string types;
  for (const auto& [type, pattern] : kiv::dvcprx::tuif::messagePatterns) {
    const int count = type == kiv::dvcprx::tuif::MessageType_FileProgress     ? 3
                      : type == kiv::dvcprx::tuif::MessageType_WritingBootrom ? 1
                      : type == kiv::dvcprx::tuif::MessageType_DeepSleepEnter ? 1
                                                                             : 0;
    if (!types.empty()) types += ',';
    types += "{\"type\":" + std::to_string(static_cast<int>(type)) + ",\"typeName\":\"" +
             kiv::dvcprx::tuif::messageTypeNames.at(type) + "\",\"count\":" +
             std::to_string(count) + "}";
  }
  EXPECT_EQ(result.out, "{\"files\":2,\"lines\":5,\"records\":5,\"types\":[" + types + "]}\n");
}

TEST_F(BootromClassifyTest, MissingFileIsReportedAndTheOthersAreStillClassified) {
  const std::string good = file("good.log", "EXT,+++ REBOOT +++\n");
  const std::string missing = folder.file("missing.log");
  const ChildResult result = run({good, missing, good});
  EXPECT_EQ(result.exitCode, 1) << result;
  EXPECT_THAT(result.errors, HasSubstr("bootrom-classify: cannot open '" + missing + "'"));
  EXPECT_EQ(linesOf(result.out).size(), 2u) << result.out;
}

TEST_F(BootromClassifyTest, UnreadableInputIsReported) {
  // A folder opens on some systems and fails when read, and fails to open on others.
  const ChildResult result = run({folder.path()});
  EXPECT_EQ(result.exitCode, 1) << result;
  EXPECT_THAT(result.errors, HasSubstr("'" + folder.path() + "'"));
  EXPECT_EQ(result.out, "");
}

TEST_F(BootromClassifyTest, BadArgumentsAreNamedAndNothingIsClassified) {
  const std::string good = file("good.log", "EXT,+++ REBOOT +++\n");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus", good}, "bootrom-classify: unknown option '--bogus'"},
      {{good, "-s"}, "bootrom-classify: unknown option '-s'"},
      {{""}, "bootrom-classify: empty file name ''"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.message);
    const ChildResult result = run(row.arguments);
    EXPECT_EQ(result.exitCode, 2) << result;
    EXPECT_THAT(result.errors, HasSubstr(row.message));
    EXPECT_THAT(result.errors, HasSubstr("--help"));
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(BootromClassifyTest, DoubleDashEndsTheOptions) {
  const std::string log = file("good.log", "EXT,+++ REBOOT +++\n");
  const ChildResult result = run({"--", log, "--help"});
  EXPECT_EQ(result.exitCode, 1) << result;
  EXPECT_THAT(result.errors, HasSubstr("bootrom-classify: cannot open '--help'"));
  EXPECT_THAT(result.out, HasSubstr("\"type\":9,"));
}

TEST_F(BootromClassifyTest, HelpDocumentsUsageOutputAndEscaping) {
  const ChildResult result = run({"--help"});
  EXPECT_EQ(result.exitCode, 0) << result;
  for (const char* text : {"Usage: bootrom-classify [--summary] [FILE...]", "--summary", "--help",
                           "standard input", "\\u00XX", "Exit status", "\"typeName\""}) {
    EXPECT_THAT(result.out, HasSubstr(text));
  }
}

}  // namespace
