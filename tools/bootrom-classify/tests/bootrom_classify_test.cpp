// Runs the built bootrom-classify (found beside this test program) on files written in the
// test's own folder and checks its output, its errors and its exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "bootrom.h"
#include "child_process.h"
#include "json_lines.h"
#include "message_text.h"
#include "program_folder.h"
#include "temporary_folder.h"
#include "text_escape.h"

#if !defined(BOOTROM_CLASSIFY_FILE_NAME) || !defined(BOOTROM_CLASSIFY_VERSION)
#error "the build passes the tool's file name and the project's version"
#endif

// The sanitizers reserve more address space than a memory limit leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOOL_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
// Clang reports its sanitizers through __has_feature, GCC through the macros tested first. The
// query needs an #if of its own: a preprocessor without __has_feature cannot parse the call, even
// behind a defined() in the same condition.
#define TOOL_UNDER_SANITIZER 1
#endif
#endif

namespace {

using kiv::dvcprx::tuif::Bootrom;
using kiv::dvcprx::tuif::MessageType;
using kiv::testing::ChildInput;
using kiv::testing::ChildOptions;
using kiv::testing::ChildOutput;
using kiv::testing::ChildResult;
using kiv::testing::linesOf;
using ::testing::HasSubstr;

// The literal comes back with its quotes, so callers put it straight after a colon or a comma and
// add none themselves.
std::string jsonText(const std::string& text) {
  std::string literal;
  kiv::tools::appendJsonString(literal, text);
  return literal;
}

// The decoded text that a JSON string of `raw` must read back as.
std::string decodedJsonOf(const std::string& raw) {
  // An invalid byte does not survive the trip through JSON unchanged, so parsed output has to be
  // compared with this text and not with `raw`. For valid UTF-8 the two are the same.
  return std::string(kiv::testing::parseJson(jsonText(raw)).as_string());
}

std::string toolPath() { return kiv::testing::besideProgram(BOOTROM_CLASSIFY_FILE_NAME); }

// One record as the tool writes it.
std::string record(const std::string& file, int line, MessageType type,
                   const std::vector<std::string>& submatches, bool completed, bool failed) {
  // An empty `texts` means that no item was added yet, because jsonText gives at least the two
  // quotes. The submatches "" and "a" therefore become `"","a"`, with the comma in its place
  // although the first text is empty.
  std::string texts;
  for (const std::string& text : submatches) texts += (texts.empty() ? "" : ",") + jsonText(text);
  // Tests compare this byte for byte with the tool's output, so the order of the keys, the absence
  // of blanks and the final line feed are all part of the check. The line feed also lets records
  // be joined with a plain +.
  return "{\"file\":" + jsonText(file) + ",\"line\":" + std::to_string(line) +
         ",\"type\":" + std::to_string(static_cast<int>(type)) + ",\"typeName\":\"" +
         kiv::dvcprx::tuif::messageTypeNames.at(type) + "\",\"submatches\":[" + texts +
         "],\"completed\":" + (completed ? "true" : "false") +
         ",\"failed\":" + (failed ? "true" : "false") + "}\n";
}

// GoogleTest makes a new object of this class for each test, so `folder` is not shared between
// tests and two of them can both write a "console.log". run is static because it needs nothing of
// that object.
class BootromClassifyTest : public ::testing::Test {
 protected:
  // A file of this test's own.
  std::string file(const std::string& name, const std::string& content) const {
    return folder.write(name, content);
  }

  // Runs the tool with `arguments` and `input` as its standard input.
  static ChildResult run(const std::vector<std::string>& arguments,
                         const ChildInput& input = ChildInput::empty()) {
    // Only the input differs from the defaults. Tests that need another output, a signal or a
    // deadline fill a ChildOptions themselves and call runChild directly.
    ChildOptions options;
    options.input = input;
    return kiv::testing::runChild(toolPath(), arguments, options);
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
            "{\"file\":" + name +
                ",\"line\":2,\"type\":5,\"typeName\":\"MessageType_WritingBootrom\","
                "\"submatches\":[],\"completed\":false,\"failed\":false}\n"
                "{\"file\":" +
                name +
                ",\"line\":2,\"type\":8,\"typeName\":\"MessageType_FileProgress\","
                "\"submatches\":[\"BOOTROM\",\"Writing... Don't cut power\"],\"completed\":false,"
                "\"failed\":false}\n"
                "{\"file\":" +
                name +
                ",\"line\":3,\"type\":7,"
                "\"typeName\":\"MessageType_UploadingFileFailed\","
                "\"submatches\":[\"fw.bin\",\"NG\"],\"completed\":false,\"failed\":true}\n"
                "{\"file\":" +
                name +
                ",\"line\":5,\"type\":0,\"typeName\":\"MessageType_BootromError\","
                "\"submatches\":[\"12\",\"34\"],\"completed\":false,\"failed\":false}\n"
                "{\"file\":" +
                name +
                ",\"line\":6,\"type\":12,\"typeName\":\"MessageType_DeepSleepEnter\","
                "\"submatches\":[],\"completed\":false,\"failed\":false}\n");
}

TEST_F(BootromClassifyTest, ReadsStandardInputWhenNoFileIsGiven) {
  const std::string log = "DLM,[MAIN] OK\n";
  const std::string logFile = file("input.log", log);
  struct Case {
    std::vector<std::string> arguments;
    ChildInput input;
  };
  // No argument, "-" with bytes and "-" with a file as standard input must all give the same
  // record. Its file is "-" even when a named file feeds the stream, since the tool reports the
  // argument and not what is behind the descriptor.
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

// A console log with boot-ROM messages among other lines, carriage returns (also before line
// feeds), NUL, control and invalid bytes, and lines longer than the tool's read buffer.
std::string generatedLog(std::uint32_t seed, int lines) {
  static const char* const messages[] = {"DLM,[MAIN] Writing 45%",
                                         "EXT,[fw\xff.bin /Upload] NG!",
                                         "DLM,[BOOTROM] Writing... Don't cut power",
                                         "ECODE,E7,8",
                                         "EXT,DEEPSLEEP OUT",
                                         "DLM,--- Download Mode ---",
                                         "EXT,+++ REBOOT +++",
                                         "DLM,[\x01\x7f\"\\] \xc3\xa9\xed\xa0\x80 OK\r",
                                         "12:00 INFO ready",
                                         "",
                                         "\r",
                                         "EXT,DEEPSLEEP IN\r",
                                         "DLM,[a] b\r\r",
                                         "DLM,[\xef\xbb\xbf] \r"};
  std::mt19937 random(seed);
  std::string log;
  for (int line = 0; line < lines; ++line) {
    if (line > 0) log += '\n';
    const int kind = std::uniform_int_distribution<int>(0, 40)(random);
    if (kind == 0) {
      log += "DLM,[LONG] " + std::string(100000, 'x') + " OK\r";
    } else if (kind == 1) {
      log += std::string(70000, '\0') + "DLM,[] ";
    } else if (kind < 5) {
      for (int i = 0; i < 30; ++i) log += static_cast<char>(random() & 0xff);
    } else {
      log += messages[random() % (sizeof messages / sizeof messages[0])];
    }
  }
  return log;
}

// What the tool must write for `content`: parse's records of each line as the tool hands it
// over (without a leading byte-order mark and, unless kept, the carriage return that ends
// it), numbered from 1.
struct Expected {
  long long line;
  // The line as parse saw it, after the byte-order mark and perhaps a carriage return were taken
  // off. It is what the "text" member must hold under --text.
  std::string text;
  Bootrom::Message record;
};

// `content` is taken by value because the byte-order mark is cut from it. This is a second, simple
// implementation of the tool's line splitting that works on the whole text at once, so it has no
// buffer boundaries to get wrong.
std::vector<Expected> expectedRecords(std::string content, bool keepCarriageReturn) {
  // On content shorter than three bytes compare looks at what there is and finds it unequal, so
  // short and empty inputs need no check of their own.
  if (content.compare(0, 3, "\xef\xbb\xbf") == 0) content.erase(0, 3);
  std::vector<Expected> expected;
  std::size_t begin = 0;
  long long number = 0;
  // A line feed ends a line and does not begin another: "a\n" is one line, "a\n\nb" is three and
  // empty content is none. With <= in place of < a final line feed would count an extra empty
  // line.
  while (begin < content.size()) {
    std::size_t end = content.find('\n', begin);
    // A last line without a line feed reaches to the end of the content. `begin` then becomes size
    // + 1, which ends the loop.
    if (end == std::string::npos) end = content.size();
    ++number;
    std::string line = content.substr(begin, end - begin);
    // At most one carriage return goes. Of "DLM,[a] b\r\r" the first one stays and is part of what
    // parse gets.
    if (!keepCarriageReturn && !line.empty() && line.back() == '\r') line.pop_back();
    for (const Bootrom::Message& record : Bootrom::parse(line)) {
      expected.push_back(Expected{number, line, record});
    }
    begin = end + 1;
  }
  return expected;
}

// The expected records come from calling parse in this process. The test therefore says nothing
// about whether parse is right; it checks that the tool hands over the right lines, numbers them,
// keeps their order and writes the records without loss.
TEST_F(BootromClassifyTest, GivesParsesRecordsForEveryLineAsItHandsItOver) {
  const std::string first = generatedLog(1, 1500);
  // The mark at the front must be dropped for the second file as well as for a first one. The
  // added line end closes the last generated line, which the first file leaves open.
  const std::string second = "\xef\xbb\xbf" + generatedLog(2, 1500) + "\r\n";
  const std::string firstFile = file("first.log", first);
  const std::string secondFile = file("second.log", second);
  struct Case {
    std::vector<std::string> options;
    bool keepCarriageReturn;
    bool text;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"--keep-cr", "--text"}, true, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(::testing::PrintToString(row.options));
    std::vector<std::string> arguments = row.options;
    arguments.insert(arguments.end(), {firstFile, secondFile});
    const ChildResult result = run(arguments);
    ASSERT_EQ(result.exitCode, 0) << result;

    // The records of the first file come before those of the second, in the order of the
    // arguments, and line numbers start again at 1 for each file.
    std::vector<std::pair<std::string, Expected>> expected;
    for (const auto& [name, content] :
         {std::pair{firstFile, first}, std::pair{secondFile, second}}) {
      for (Expected& want : expectedRecords(content, row.keepCarriageReturn)) {
        expected.emplace_back(name, want);
      }
    }
    const std::vector<boost::json::object> records = kiv::testing::parseJsonLines(result.out);
    // The loop below walks both lists with one index, so a difference in length has to stop the
    // test here.
    ASSERT_EQ(records.size(), expected.size());
    // A floor under the generated data: if the logs or parse came to give next to nothing, the
    // comparison would otherwise pass on an almost empty list.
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
      // The sizes must agree before the loop, because `text` moves forward once for each item of
      // the JSON array and would run past its end.
      ASSERT_EQ(submatches.size(), want.record.submatches.size());
      auto text = want.record.submatches.begin();
      for (const boost::json::value& item : submatches) {
        EXPECT_EQ(item.as_string(), decodedJsonOf(*text++));
      }
      EXPECT_EQ(object.at("completed").as_bool(), want.record.completed);
      EXPECT_EQ(object.at("failed").as_bool(), want.record.failed);
      if (row.text) {
        EXPECT_EQ(object.at("text").as_string(), decodedJsonOf(want.text));
      } else {
        // Without --text the member must be missing altogether; an empty one would not do.
        EXPECT_FALSE(object.contains("text"));
      }
    }
  }
}

// The output, the messages and the exit status are the same for any number of threads, on
// inputs of several chunks with lines that cross the chunks' ends, a byte-order mark and
// carriage returns, an input that cannot be opened between two that can, standard input (a
// pipe, read in many small chunks), and a line longer than several chunks. Regular files are
// read by the workers in ranges where lines need no numbers, in order otherwise.
TEST_F(BootromClassifyTest, TheOutputIsTheSameForAnyNumberOfThreads) {
  const auto shortLines = [](int count) {
    std::string lines;
    for (int line = 0; line < count; ++line) {
      lines += line % 7 == 0 ? "DLM,[MAIN] Writing " + std::to_string(line % 101) + "%\r\n"
                             : "12:00:00 INFO engine job " + std::to_string(line) + "\n";
    }
    return lines;
  };
  const std::string first =
      file("first.log", "\xef\xbb\xbf" + shortLines(20000) + generatedLog(3, 150));
  const std::string second = file("second.log", generatedLog(4, 60) + shortLines(100));
  // A line of 5 MB after the first chunks: a regular file read in ranges is read on in order
  // from there.
  const std::string third =
      file("third.log", shortLines(60000) + "DLM,[LONG] " + std::string(5 * 1024 * 1024, 'y') +
                            " OK\n" + shortLines(3000) + "DLM,DEEPSLEEP IN");
  const std::string missing = folder.file("missing.log");
  const std::string input = shortLines(30000);
  const std::vector<std::vector<std::string>> modes = {
      {"--text"},
      {"--summary", "--keep-cr"},
      {"--count", "--type", "FileProgress"},
      {"-m", "1000", "-H", "--count"},
  };
  for (const std::vector<std::string>& mode : modes) {
    std::vector<std::string> arguments = mode;
    arguments.insert(arguments.end(), {first, missing, "-", second, third});
    ChildResult one;
    for (const char* threads : {"1", "3", "8"}) {
      SCOPED_TRACE(::testing::PrintToString(mode) + ", " + threads + " threads");
      std::vector<std::string> withThreads = {"--threads", threads};
      withThreads.insert(withThreads.end(), arguments.begin(), arguments.end());
      const ChildResult result = run(withThreads, ChildInput::bytes(input));
      EXPECT_EQ(result.exitCode, 2) << result;  // the missing file
      if (std::string(threads) == "1") {
        ASSERT_FALSE(result.out.empty());
        EXPECT_THAT(result.errors, HasSubstr("cannot open"));
        one = result;
        continue;
      }
      EXPECT_EQ(result.errors, one.errors);
      EXPECT_TRUE(result.out == one.out)
          << "the outputs differ, " << result.out.size() << " and " << one.out.size() << " bytes";
    }
  }
}

TEST_F(BootromClassifyTest, AnyBytesGiveValidJson) {
  std::string log;
  for (int byte = 0; byte < 256; ++byte) {
    // A line feed would split its own line in two.
    if (byte == '\n') continue;
    log += "DLM,[";
    log += static_cast<char>(byte);
    log += "] ";
    log += static_cast<char>(byte);
    // The complement gives each line a second byte, mostly from the other half of the range. For
    // byte 245 it is 10, a line feed, which leaves an empty line behind that gives no record. For
    // byte 242 it is 13, a carriage return at the end of the line, which the tool takes off.
    log += static_cast<char>(255 - byte);
    log += "\n";
  }
  // The bracket holds a valid four-byte character and then F4 90 80 80, which would be U+110000,
  // just past the last code point U+10FFFF. The text is E2 82, the start of a three-byte character
  // that the end of the input cuts off.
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
  // The first four bytes are the valid character, unchanged. Each of the other four was replaced
  // on its own: F4 reads back as U+00F4, which is C3 B4 in UTF-8, 90 as C2 90 and 80 as C2 80.
  EXPECT_EQ(last[0].as_string(), "\xf0\x9f\x98\x80\xc3\xb4\xc2\x90\xc2\x80\xc2\x80");
  EXPECT_EQ(last[1].as_string(), "\xc3\xa2\xc2\x82");
  // Parsing hides how a character was spelled, since an escape and the character itself read back
  // alike. Only the raw output shows that the escaped form was used.
  EXPECT_THAT(linesOf(result.out).back(), HasSubstr(R"(\u00f4\u0090\u0080\u0080)"));
}

// The summary's object for `counts` (type, count), in this order.
std::string summary(int files, int lines, const std::vector<std::pair<MessageType, int>>& counts) {
  std::string types;
  int records = 0;
  for (const auto& [type, count] : counts) {
    if (!types.empty()) types += ',';
    types += "{\"type\":" + std::to_string(static_cast<int>(type)) + ",\"typeName\":\"" +
             kiv::dvcprx::tuif::messageTypeNames.at(type) +
             "\",\"count\":" + std::to_string(count) + "}";
    records += count;
  }
  return "{\"files\":" + std::to_string(files) + ",\"lines\":" + std::to_string(lines) +
         ",\"records\":" + std::to_string(records) + ",\"types\":[" + types + "]}\n";
}

TEST_F(BootromClassifyTest, SummaryCountsTheRecordsOfEachType) {
  const std::string first =
      file("first.log", "DLM,[MAIN] OK\nEXT,[BOOTROM] Writing... Don't cut power\n");
  const std::string second = file("second.log", "noise\nDLM,DEEPSLEEP IN\nDLM,[a] b");
  const ChildResult result = run({"--summary", first, second});
  EXPECT_EQ(result.exitCode, 0) << result;
  std::vector<std::pair<MessageType, int>> counts;
  for (const auto& [type, pattern] : kiv::dvcprx::tuif::messagePatterns) {
    const int count = type == kiv::dvcprx::tuif::MessageType_FileProgress     ? 3
                      : type == kiv::dvcprx::tuif::MessageType_WritingBootrom ? 1
                      : type == kiv::dvcprx::tuif::MessageType_DeepSleepEnter ? 1
                                                                              : 0;
    counts.emplace_back(type, count);
  }
  EXPECT_EQ(result.out, summary(2, 5, counts));
}

// --type keeps the records of the types given, by number or name, in every output form; the
// exit status says whether any record is left.
TEST_F(BootromClassifyTest, TypesKeepOnlyTheirRecords) {
  const std::string log = file("console.log",
                               "DLM,[BOOTROM] Writing... Don't cut power\n"
                               "DLM,DEEPSLEEP IN\n"
                               "EXT,[fw.bin /Upload] NG!\n"
                               "DLM,[MAIN] OK\n");
  using namespace kiv::dvcprx::tuif;
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
    int exitCode;
  };
  const Case cases[] = {
      {{"--count"}, "5\n", 0},
      {{"--count", "--type", "8"}, "2\n", 0},
      {{"--count", "--type=FileProgress", "--type", "messagetype_deepsleepenter"}, "3\n", 0},
      {{"--count", "--type", "MessageType_UploadingFileFailed", "--type", "7"}, "1\n", 0},
      {{"--count", "--type", "13"}, "0\n", 1},
      {{"--type", "12", "--type", "WritingBootrom"},
       record(log, 1, MessageType_WritingBootrom, {}, false, false) +
           record(log, 2, MessageType_DeepSleepEnter, {}, false, false),
       0},
      {{"--type", "DeepSleepLeave"}, "", 1},
      {{"--summary", "--type", "12", "--type", "0"},
       summary(1, 4, {{MessageType_BootromError, 0}, {MessageType_DeepSleepEnter, 1}}),
       0},
      {{"--summary", "--type", "13"}, summary(1, 4, {{MessageType_DeepSleepLeave, 0}}), 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(::testing::PrintToString(row.arguments));
    std::vector<std::string> arguments = row.arguments;
    arguments.push_back(log);
    const ChildResult result = run(arguments);
    EXPECT_EQ(result.exitCode, row.exitCode) << result;
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.errors, "");
  }
}

TEST_F(BootromClassifyTest, DoubleDashEndsTheOptions) {
  const std::string log = file("good.log", "EXT,+++ REBOOT +++\n");
  const ChildResult result = run({"--", log, "--help"});
  EXPECT_EQ(result.exitCode, 2) << result;
  EXPECT_EQ(kiv::testing::withLinuxLineEnds(result.errors),
            "bootrom-classify: cannot open '--help': " + std::string(std::strerror(ENOENT)) + "\n");
  EXPECT_EQ(result.out, record(log, 1, MessageType::MessageType_Rebooting, {}, false, false));
}

// How a run must end: by an exit code, or by a signal (POSIX).
struct Ending {
  // When a signal ends the run the exit code is -1, and when the run exits the signal is 0. Both
  // fields are compared, so one kind of ending cannot pass for the other.
  int exitCode;
  int signal;
};

Ending exitsWith(int code) { return {code, 0}; }

// A reader of the output that went away: SIGPIPE, or on Windows, which has no signals, code 2;
// never a message.
Ending brokenPipe() {
#if defined(_WIN32)
  return {2, 0};
#else
  return {-1, SIGPIPE};
#endif
}

// The text has plain line feeds, so what the tool wrote must go through withLinuxLineEnds before
// it is compared.
std::string usageError(const std::string& message) {
  return "bootrom-classify: " + message + "\nTry 'bootrom-classify --help'.\n";
}

std::string writeError(int error) {
  return "bootrom-classify: cannot write the output: " + std::string(std::strerror(error)) + "\n";
}

// Every way a run can go wrong, and the line handling that used to lose records without a
// word: arguments, input, where the output goes, and what the run must write on each stream
// and how it must end. A bad argument classifies nothing.
TEST_F(BootromClassifyTest, EachCaseEndsWithItsOutputMessageAndStatus) {
  const std::string good = file("good.log", "EXT,+++ REBOOT +++\n");
  const std::string goodRecord =
      record(good, 1, MessageType::MessageType_Rebooting, {}, false, false);
  const std::string quiet = file("quiet.log", "12:00 INFO ready\n");
  // A file name as the lines of --count and -l show it (on Windows with its backslashes
  // doubled).
  const auto shown = [](const std::string& name) { return kiv::tools::escapedText(name); };
  // A record on line 2 and two on line 4.
  const std::string twoRecords =
      file("two.log", "x\nDLM,[MAIN] OK\ny\nDLM,[BOOTROM] Writing... Don't cut power\n");
  const std::string firstOfTwo =
      record(twoRecords, 2, MessageType::MessageType_FileProgress, {"MAIN", "OK"}, true, false);
  const std::string missing = folder.file("missing.log");
  const std::string notFound = std::strerror(ENOENT);
#if defined(_WIN32)
  const std::string badName = std::strerror(EINVAL);  // Windows names hold no control character
#else
  const std::string badName = notFound;
#endif
  const std::string longName(200, 'n');
  // Many records, far more than a pipe holds.
  std::string manyLines;
  std::string manyRecords;
  for (int line = 1; line <= 20000; ++line) {
    manyLines += "DLM,DEEPSLEEP IN\n";
    manyRecords += record("-", line, MessageType::MessageType_DeepSleepEnter, {}, false, false);
  }

  struct Case {
    std::string what;
    std::vector<std::string> arguments;
    ChildInput input;
    ChildOutput output;
    std::string out;
    std::string errors;
    Ending ending;
  };
  const ChildOutput captured = ChildOutput::capture();
  std::vector<Case> cases = {
    // Bad arguments.
    {"unknown option",
     {"--bogus", good},
     {},
     captured,
     "",
     usageError("unknown option '--bogus'"),
     exitsWith(2)},
    {"unknown short option",
     {good, "-s"},
     {},
     captured,
     "",
     usageError("unknown option '-s'"),
     exitsWith(2)},
    {"option escaped",
     {"--\x1b[2J"},
     {},
     captured,
     "",
     usageError(R"(unknown option '--\u001b[2J')"),
     exitsWith(2)},
    {"option cut",
     {"--" + longName},
     {},
     captured,
     "",
     usageError("unknown option '--" + longName.substr(0, 78) + "...'"),
     exitsWith(2)},
    {"empty file name",
     {""},
     {},
     captured,
     "",
     usageError("empty file name (- is standard input)"),
     exitsWith(2)},
    {"type without value",
     {good, "--type"},
     {},
     captured,
     "",
     usageError("option --type needs a value"),
     exitsWith(2)},
    {"type 4",
     {"--type", "4", good},
     {},
     captured,
     "",
     usageError("bad value '4' for --type (a message type's number or name: see --help)"),
     exitsWith(2)},
    {"type 14",
     {"--type", "14", good},
     {},
     captured,
     "",
     usageError("bad value '14' for --type (a message type's number or name: see --help)"),
     exitsWith(2)},
    {"type unknown",
     {"--type=Reboot", good},
     {},
     captured,
     "",
     usageError("bad value 'Reboot' for --type (a message type's number or name: see --help)"),
     exitsWith(2)},
    {"flag with value",
     {"--summary=yes", good},
     {},
     captured,
     "",
     usageError("option --summary takes no value"),
     exitsWith(2)},
    {"summary and count",
     {"--count", "--summary", good},
     {},
     captured,
     "",
     usageError("options --summary and --count exclude each other"),
     exitsWith(2)},
    {"text and count",
     {"--text", "--count", good},
     {},
     captured,
     "",
     usageError("options --text and --count exclude each other"),
     exitsWith(2)},
    {"threads without value",
     {good, "--threads"},
     {},
     captured,
     "",
     usageError("option --threads needs a value"),
     exitsWith(2)},
    {"threads 0",
     {"--threads", "0", good},
     {},
     captured,
     "",
     usageError("bad value '0' for --threads (a number from 1 to 64)"),
     exitsWith(2)},
    {"threads 65",
     {"--threads=65", good},
     {},
     captured,
     "",
     usageError("bad value '65' for --threads (a number from 1 to 64)"),
     exitsWith(2)},
    {"threads not a number",
     {"--threads", "-2", good},
     {},
     captured,
     "",
     usageError("bad value '-2' for --threads (a number from 1 to 64)"),
     exitsWith(2)},
    {"threads empty",
     {"--threads=", good},
     {},
     captured,
     "",
     usageError("bad value '' for --threads (a number from 1 to 64)"),
     exitsWith(2)},
    {"max count not a number",
     {"-m", "x", good},
     {},
     captured,
     "",
     usageError("bad value 'x' for -m (a number of records, 0 or more)"),
     exitsWith(2)},
    {"max count without value",
     {good, "--max-count"},
     {},
     captured,
     "",
     usageError("option --max-count needs a value"),
     exitsWith(2)},
    {"files with records and count",
     {"-c", "-l", good},
     {},
     captured,
     "",
     usageError("options --count and --files-with-records exclude each other"),
     exitsWith(2)},
    {"text and files with records",
     {"--text", "-l", good},
     {},
     captured,
     "",
     usageError("options --text and --files-with-records exclude each other"),
     exitsWith(2)},
    {"unknown letter among flags",
     {"-cqs", good},
     {},
     captured,
     "",
     usageError("unknown option '-s' in '-cqs'"),
     exitsWith(2)},

    // Inputs that cannot be opened; the others are still classified.
    {"missing file",
     {good, missing, good},
     {},
     captured,
     goodRecord + goodRecord,
     "bootrom-classify: cannot open '" + kiv::tools::messageText(missing) + "': " + notFound + "\n",
     exitsWith(2)},
    {"file name escaped",
     {"no\x1b[31mfile"},
     {},
     captured,
     "",
     "bootrom-classify: cannot open 'no\\u001b[31mfile': " + badName + "\n",
     exitsWith(2)},
    {"file name cut",
     {longName},
     {},
     captured,
     "",
     "bootrom-classify: cannot open '" + longName.substr(0, 80) + "...': " + notFound + "\n",
     exitsWith(2)},
  // A folder opens and fails when read on Linux; Windows does not open it.
#if defined(_WIN32)
    {"folder",
     {folder.path(), good},
     {},
     captured,
     goodRecord,
     "bootrom-classify: cannot open '" + kiv::tools::messageText(folder.path()) +
         "': " + std::strerror(EACCES) + "\n",
     exitsWith(2)},
#else
    {"folder",
     {folder.path(), good},
     {},
     captured,
     goodRecord,
     "bootrom-classify: cannot read '" + kiv::tools::messageText(folder.path()) +
         "': " + std::strerror(EISDIR) + "\n",
     exitsWith(2)},
#endif

    // Found records or none, as grep.
    {"no input", {}, {}, captured, "", "", exitsWith(1)},
    {"no record", {quiet}, {}, captured, "", "", exitsWith(1)},
    {"no record counted", {"--count", quiet}, {}, captured, "0\n", "", exitsWith(1)},
    // --count as grep -c: one input its number alone, several a line FILE:N each (none for
    // an input that cannot be read); -H and --no-filename choose.
    {"a record counted in each file",
     {"--count", quiet, good},
     {},
     captured,
     shown(quiet) + ":0\n" + shown(good) + ":1\n",
     "",
     exitsWith(0)},
    {"count named for one file",
     {"-c", "-H", good},
     {},
     captured,
     shown(good) + ":1\n",
     "",
     exitsWith(0)},
    {"count unnamed for several files",
     {"-c", "--no-filename", quiet, "-", good},
     ChildInput::bytes("DLM,DEEPSLEEP IN\nDLM,DEEPSLEEP IN\n"),
     captured,
     "0\n2\n1\n",
     "",
     exitsWith(0)},
    {"count without a line for a missing file",
     {"-cH", missing, good},
     {},
     captured,
     shown(good) + ":1\n",
     "bootrom-classify: cannot open '" + kiv::tools::messageText(missing) + "': " + notFound + "\n",
     exitsWith(2)},
    // -q: the exit status alone, at the first record (the input stays open), also after an
    // input that cannot be read, as with grep.
    {"quiet", {"-q", good}, {}, captured, "", "", exitsWith(0)},
    {"quiet, no record", {"--quiet", quiet}, {}, captured, "", "", exitsWith(1)},
    {"quiet stops at the first record",
     {"-q"},
     ChildInput::bytes("x\nDLM,DEEPSLEEP IN\n", true),
     captured,
     "",
     "",
     exitsWith(0)},
    {"quiet after a missing file",
     {"-q", missing, good},
     {},
     captured,
     "",
     "bootrom-classify: cannot open '" + kiv::tools::messageText(missing) + "': " + notFound + "\n",
     exitsWith(0)},
    {"quiet summary", {"-q", "--summary", good}, {}, captured, "", "", exitsWith(0)},
    // -l: the name of each input with a record, read up to its first record.
    {"files with records",
     {"-l", quiet, good, "-", twoRecords},
     ChildInput::bytes("DLM,DEEPSLEEP IN\n"),
     captured,
     shown(good) + "\n-\n" + shown(twoRecords) + "\n",
     "",
     exitsWith(0)},
    {"files with records stop at the first",
     {"--files-with-records", "-"},
     ChildInput::bytes("DLM,DEEPSLEEP IN\n", true),
     captured,
     "-\n",
     "",
     exitsWith(0)},
    {"files with records, none", {"-l", quiet}, {}, captured, "", "", exitsWith(1)},
    // -m: at most NUM records of each input, which is read no further.
    {"max count",
     {"-m", "1", twoRecords, good},
     {},
     captured,
     firstOfTwo + goodRecord,
     "",
     exitsWith(0)},
    {"max count within a line",
     {"-m1"},
     ChildInput::bytes("DLM,[BOOTROM] Writing... Don't cut power\n"),
     captured,
     record("-", 1, MessageType::MessageType_WritingBootrom, {}, false, false),
     "",
     exitsWith(0)},
    {"max count stops reading",
     {"--max-count=2"},
     ChildInput::bytes("DLM,DEEPSLEEP IN\nx\nDLM,DEEPSLEEP IN\n", true),
     captured,
     record("-", 1, MessageType::MessageType_DeepSleepEnter, {}, false, false) +
         record("-", 3, MessageType::MessageType_DeepSleepEnter, {}, false, false),
     "",
     exitsWith(0)},
    {"max count counted",
     {"-c", "-m", "1", twoRecords, good},
     {},
     captured,
     shown(twoRecords) + ":1\n" + shown(good) + ":1\n",
     "",
     exitsWith(0)},
    {"max count summed up",
     {"--summary", "--type", "8", "-m", "1", twoRecords},
     {},
     captured,
     summary(1, 2, {{MessageType::MessageType_FileProgress, 1}}),
     "",
     exitsWith(0)},
    {"max count 0", {"-m", "0", good}, {}, captured, "", "", exitsWith(1)},

    // Windows line ends and byte-order marks.
    {"CRLF",
     {},
     ChildInput::bytes("DLM,DEEPSLEEP IN\r\nDLM,[MAIN] OK\r\n"),
     captured,
     record("-", 1, MessageType::MessageType_DeepSleepEnter, {}, false, false) +
         record("-", 2, MessageType::MessageType_FileProgress, {"MAIN", "OK"}, true, false),
     "",
     exitsWith(0)},
    {"CR at the end",
     {},
     ChildInput::bytes("DLM,[a] b\r"),
     captured,
     record("-", 1, MessageType::MessageType_FileProgress, {"a", "b"}, false, false),
     "",
     exitsWith(0)},
    {"CRLF kept",
     {"--keep-cr"},
     ChildInput::bytes("DLM,DEEPSLEEP IN\r\nDLM,[MAIN] OK\r\n"),
     captured,
     record("-", 2, MessageType::MessageType_FileProgress, {"MAIN", "OK\r"}, true, false),
     "",
     exitsWith(0)},
    {"CRLF kept, nothing found",
     {"--keep-cr"},
     ChildInput::bytes("DLM,DEEPSLEEP IN\r\n"),
     captured,
     "",
     "",
     exitsWith(1)},
    {"BOM",
     {},
     ChildInput::bytes("\xef\xbb\xbf"
                       "DLM,DEEPSLEEP IN\n"),
     captured,
     record("-", 1, MessageType::MessageType_DeepSleepEnter, {}, false, false),
     "",
     exitsWith(0)},
    {"BOM and CRLF kept",
     {"--keep-cr"},
     ChildInput::bytes("\xef\xbb\xbf"
                       "DLM,DEEPSLEEP IN\r\n"),
     captured,
     "",
     "",
     exitsWith(1)},
    {"BOM of each file",
     {"-", good},
     ChildInput::bytes("\xef\xbb\xbf"
                       "EXT,DEEPSLEEP OUT"),
     captured,
     record("-", 1, MessageType::MessageType_DeepSleepLeave, {}, false, false) + goodRecord,
     "",
     exitsWith(0)},
    {"BOM after the start",
     {},
     ChildInput::bytes("\n\xef\xbb\xbf"
                       "DLM,DEEPSLEEP IN\n"),
     captured,
     "",
     "",
     exitsWith(1)},
    {"BOM alone",
     {"--summary", "--type", "12"},
     ChildInput::bytes("\xef\xbb\xbf"),
     captured,
     summary(1, 0, {{MessageType::MessageType_DeepSleepEnter, 0}}),
     "",
     exitsWith(1)},

    // A reader that goes away part of the way through.
    {"pipe closed after 1000 bytes",
     {},
     ChildInput::bytes(manyLines),
     ChildOutput::pipeClosedAfter(1000),
     manyRecords.substr(0, 1000),
     "",
     brokenPipe()},
  };

  // Output that cannot be written, in every mode.
  struct Mode {
    std::string name;
    std::vector<std::string> arguments;
  };
  const Mode modes[] = {
      {"records", {good}},          {"text", {"--text", good}}, {"summary", {"--summary", good}},
      {"count", {"--count", good}}, {"help", {"--help"}},       {"version", {"--version"}},
  };
  for (const Mode& mode : modes) {
#if !defined(_WIN32)  // Windows has no device that is always full
    cases.push_back({mode.name + " to a full device",
                     mode.arguments,
                     {},
                     ChildOutput::full(),
                     "",
                     writeError(ENOSPC),
                     exitsWith(2)});
#endif
    cases.push_back({mode.name + " to a closed output",
                     mode.arguments,
                     {},
                     ChildOutput::closed(),
                     "",
                     writeError(EBADF),
                     exitsWith(2)});
    cases.push_back({mode.name + " to a closed pipe",
                     mode.arguments,
                     {},
                     ChildOutput::pipeClosedAfter(0),
                     "",
                     "",
                     brokenPipe()});
  }

  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    ChildOptions options;
    options.input = row.input;
    options.output = row.output;
    const ChildResult result = kiv::testing::runChild(toolPath(), row.arguments, options);
    EXPECT_FALSE(result.timedOut) << result;
    EXPECT_EQ(result.exitCode, row.ending.exitCode) << result;
    EXPECT_EQ(result.signal, row.ending.signal) << result;
    EXPECT_EQ(kiv::testing::withLinuxLineEnds(result.errors), row.errors);
    EXPECT_EQ(result.out, row.out);
  }
}

// Running out of memory for a line ends the run with a message naming the file and the line,
// and code 2; the records made before it are written whole. Not under the sanitizers, which
// cannot start under a memory limit, nor on Windows, which has no such limit for a program.
TEST_F(BootromClassifyTest, RunningOutOfMemoryNamesTheLine) {
#if defined(_WIN32)
  GTEST_SKIP() << "no memory limit is set for a Windows program here (no ulimit)";
#elif defined(TOOL_UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizers reserve more address space than the memory limit leaves";
#else
  // 60 MB of address space, and a second line of 256 MB: the line's buffer gives out at
  // 32 MB, in a few hundredths of a second.
  const char* const script =
      "ulimit -v 60000 && { printf 'DLM,[MAIN] OK\\n'; head -c 268435456 /dev/zero; } | "
      "\"$0\" \"$@\"";
  struct Case {
    std::vector<std::string> options;
    std::string out;
  };
  std::vector<std::pair<MessageType, int>> counts;
  for (const auto& [type, pattern] : kiv::dvcprx::tuif::messagePatterns) {
    counts.emplace_back(type, type == MessageType::MessageType_FileProgress ? 1 : 0);
  }
  const Case cases[] = {
      {{}, record("-", 1, MessageType::MessageType_FileProgress, {"MAIN", "OK"}, true, false)},
      {{"--summary"}, summary(0, 1, counts)},
      {{"--count"}, "1\n"},
  };
  for (const Case& row : cases) {
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(::testing::PrintToString(row.options) + ", " + threads + " threads");
      std::vector<std::string> arguments{"-c", script, toolPath(), "--threads", threads};
      arguments.insert(arguments.end(), row.options.begin(), row.options.end());
      const ChildResult result = kiv::testing::runChild("/bin/sh", arguments);
      EXPECT_EQ(result.exitCode, 2) << result;
      EXPECT_THAT(result.errors, ::testing::MatchesRegex("bootrom-classify: -:2: out of memory for "
                                                         "a line of [0-9]+ bytes or more\n"));
      EXPECT_EQ(result.out, row.out);
    }
  }
#endif
}

// SIGINT and SIGTERM end the run by the signal once the record being written is whole, also
// while a read waits for input that does not come.
TEST_F(BootromClassifyTest, ASignalEndsTheRunAtARecordBoundary) {
#if defined(_WIN32)
  GTEST_SKIP() << "nothing sends SIGINT or SIGTERM to a Windows program from outside";
#else
  std::string manyLines;
  for (int line = 0; line < 100000; ++line) manyLines += "DLM,[MAIN] Writing 45%\n";
  const std::string oneRecord =
      record("-", 1, MessageType::MessageType_FileProgress, {"MAIN", "OK"}, true, false);
  struct Case {
    std::string what;
    int signal;
    std::string input;
    std::size_t signalAfterBytes;
  };
  const Case cases[] = {
      {"SIGTERM while writing", SIGTERM, manyLines, 100000},
      {"SIGINT while writing", SIGINT, manyLines, 100000},
      {"SIGTERM while reading", SIGTERM, "DLM,[MAIN] OK\n", oneRecord.size()},
      {"SIGINT while reading", SIGINT, "DLM,[MAIN] OK\n", oneRecord.size()},
  };
  for (const Case& row : cases) {
    // On one thread the main thread classifies and writes; on more, a thread of their own.
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(row.what + ", " + threads + " threads");
      ChildOptions options;
      // The input stays open: the run cannot end by itself.
      options.input = ChildInput::bytes(row.input, true);
      options.signal = row.signal;
      options.signalAfterBytes = row.signalAfterBytes;
      options.deadline = std::chrono::seconds(10);
      const ChildResult result =
          kiv::testing::runChild(toolPath(), {"--threads", threads}, options);
      ASSERT_EQ(result.signal, row.signal) << result;
      EXPECT_EQ(result.errors, "");
      ASSERT_FALSE(result.out.empty());
      EXPECT_EQ(result.out.back(), '\n');
      const std::vector<boost::json::object> records = kiv::testing::parseJsonLines(result.out);
      if (row.input.size() == manyLines.size()) {
        EXPECT_LT(records.size(), 100000u) << "the run was not cut short";
        EXPECT_EQ(records.back().at("line").as_int64(), static_cast<std::int64_t>(records.size()));
      } else {
        EXPECT_EQ(result.out, oneRecord);
      }
    }
  }
#endif
}

#if !defined(_WIN32) && !defined(TOOL_UNDER_SANITIZER)
// The peak resident memory of the tool run with `arguments` and its output thrown away, in
// KiB, from the kernel's account of the child (wait4). A forked child, not a spawned one: a
// child that shares this process's memory until it starts the tool would count this
// process's peak as its own.
long peakMemoryKiB(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{toolPath()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "cannot start the tool: " << std::strerror(errno);
    return -1;
  }
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return usage.ru_maxrss;
}
#endif

// Output waiting to be written counts against the memory like input: writing records (about
// seven bytes for a byte of input, more with --text) takes at most twice the memory of
// --summary on the same threads. Not under the sanitizers, whose memory is their own.
TEST_F(BootromClassifyTest, WritingRecordsTakesAtMostTwiceTheMemoryOfTheSummary) {
#if defined(_WIN32)
  GTEST_SKIP() << "the peak memory of a child is read from the kernel of Linux";
#elif defined(TOOL_UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizers' own memory hides the tool's";
#else
  // 16 MB of boot-ROM messages: enough chunks for every slot of 8 threads.
  static const char* const messages[] = {"DLM,[MAIN] Writing 45%",
                                         "EXT,[fw.bin /Upload] NG!",
                                         "DLM,[BOOTROM] Writing... Don't cut power",
                                         "ECODE,E7,8",
                                         "EXT,DEEPSLEEP OUT",
                                         "DLM,--- Download Mode ---"};
  // Written in pieces, so that this process stays small beside the tool.
  const std::string log = folder.file("messages.log");
  {
    std::FILE* const out = std::fopen(log.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::string piece;
    for (std::size_t line = 0, written = 0; written < 16 * 1024 * 1024; ++line) {
      piece += messages[line % (sizeof messages / sizeof messages[0])];
      piece += '\n';
      if (piece.size() >= 65536) {
        ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), out), piece.size());
        written += piece.size();
        piece.clear();
      }
    }
    ASSERT_EQ(std::fclose(out), 0);
  }
  struct Case {
    const char* threads;
    std::vector<std::string> mode;
  };
  const Case cases[] = {
      {"1", {}},
      {"8", {}},
      {"8", {"--text"}},
      {"3", {"--text", "--keep-cr"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(::testing::PrintToString(row.mode) + ", " + row.threads + " threads");
    std::vector<std::string> records{"--threads", row.threads};
    records.insert(records.end(), row.mode.begin(), row.mode.end());
    records.push_back(log);
    const long summary = peakMemoryKiB({"--threads", row.threads, "--summary", log});
    const long written = peakMemoryKiB(records);
    ASSERT_GT(summary, 0);
    EXPECT_LE(written, 2 * summary)
        << "records " << written << " KiB, summary " << summary << " KiB";
  }
#endif
}

TEST_F(BootromClassifyTest, HelpAndVersion) {
  const ChildResult help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0) << help;
  EXPECT_EQ(help.errors, "");
  for (const char* text :
       {"Usage: bootrom-classify [OPTION...] [FILE...]", "--type TYPE", "--text", "--summary",
        "--count", "--keep-cr", "--threads N", "-h, --help", "--version", "standard input",
        "byte-order mark", "carriage return", "\\u00XX", "Exit status: 0", "DUS_TRACE_LEVEL=2",
        "\"typeName\"", "  bootrom-classify console.log", "   7 UploadingFileFailed",
        "13 DeepSleepLeave"}) {
    EXPECT_THAT(help.out, HasSubstr(text));
  }
  for (const std::string& line : linesOf(help.out)) {
    EXPECT_LE(line.size(), 80u) << line;
  }
  const ChildResult shortHelp = run({"-h"});
  EXPECT_EQ(shortHelp.exitCode, 0) << shortHelp;
  EXPECT_EQ(shortHelp.out, help.out);

  const ChildResult version = run({"--version"});
  EXPECT_EQ(version.exitCode, 0) << version;
  EXPECT_EQ(version.out, "bootrom-classify " BOOTROM_CLASSIFY_VERSION "\n");
}

// The classifier's detail records, as --help tells, each line's after a line of the tool's
// own that names the file and the line; a line without records has neither.
TEST_F(BootromClassifyTest, TraceLevelTwoWritesTheClassifiersDetails) {
  const std::string log = file("console.log", "noise\nDLM,[MAIN] OK\nEXT,DEEPSLEEP OUT\n");
#if defined(_WIN32)
  _putenv_s("DUS_TRACE_LEVEL", "2");
#else
  setenv("DUS_TRACE_LEVEL", "2", 1);
#endif
  const ChildResult result = run({log});
#if defined(_WIN32)
  _putenv_s("DUS_TRACE_LEVEL", "");
#else
  unsetenv("DUS_TRACE_LEVEL");
#endif
  EXPECT_EQ(result.exitCode, 0) << result;
  // The classifier's records as it writes them: "TRC TOVAK FILE:LINE FUNCTION: TEXT".
  const std::string function = "kiv::dvcprx::tuif::Bootrom::parse: ";
  std::vector<std::string> lines;
  for (const std::string& line : linesOf(kiv::testing::withLinuxLineEnds(result.errors))) {
    const std::size_t text = line.find(function);
    lines.push_back(line.compare(0, 10, "TRC TOVAK ") == 0 && text != std::string::npos
                        ? line.substr(text + function.size())
                        : line);
  }
  const std::string name = kiv::tools::messageText(log);
  EXPECT_THAT(lines, ::testing::ElementsAre("bootrom-classify: detail records of " + name + ":2",
                                            "[MessageType=MessageType_FileProgress]",
                                            "[Submatch[1]=MAIN]", "[Submatch[2]=OK]",
                                            "bootrom-classify: detail records of " + name + ":3",
                                            "[MessageType=MessageType_DeepSleepLeave]"))
      << result.errors;
  EXPECT_EQ(result.out,
            record(log, 2, MessageType::MessageType_FileProgress, {"MAIN", "OK"}, true, false) +
                record(log, 3, MessageType::MessageType_DeepSleepLeave, {}, false, false));
}

}  // namespace
