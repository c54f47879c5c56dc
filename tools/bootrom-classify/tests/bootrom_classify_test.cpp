// Runs the built bootrom-classify (found beside this test program) on files written here and
// checks its output, its errors and its exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "bootrom.h"
#include "text_escape.h"

#if !defined(BOOTROM_CLASSIFY_FILE_NAME)
#error "the build passes the tool's file name"
#endif

namespace {

using ::testing::HasSubstr;
using kiv::dvcprx::tuif::Bootrom;

// --- A strict JSON reader, to prove the output is valid JSON in UTF-8 ------------------------

struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's decoded UTF-8, or a number's digits
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  const Json& operator[](const std::string& name) const {
    for (const auto& member : members) {
      if (member.first == name) return member.second;
    }
    static const Json missing;
    return missing;
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The one value the text holds; false (with `error`) when the text is not valid JSON.
  bool read(Json& value, std::string& error) {
    if (!parseValue(value) || (skipBlanks(), at_ != text_.size())) {
      error = "invalid JSON at byte " + std::to_string(at_) + ": " + failure_;
      return false;
    }
    return true;
  }

 private:
  bool fail(const char* why) {
    if (failure_.empty()) failure_ = why;
    return false;
  }
  void skipBlanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                  text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return fail("bad literal");
    at_ += word.size();
    return true;
  }
  unsigned char byte(std::size_t index) const {
    return static_cast<unsigned char>(text_[index]);
  }

  bool parseValue(Json& value) {
    skipBlanks();
    if (at_ >= text_.size()) return fail("value expected");
    const char c = text_[at_];
    if (c == '{') return parseObject(value);
    if (c == '[') return parseArray(value);
    if (c == '"') {
      value.kind = Json::Kind::String;
      return parseString(value.text);
    }
    if (c == 't' || c == 'f') {
      value.kind = Json::Kind::Bool;
      value.boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') return literal("null");
    return parseNumber(value);
  }

  bool parseNumber(Json& value) {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') return fail("bad number");
    if (text_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    }
    value.kind = Json::Kind::Number;
    value.text = std::string(text_.substr(start, at_ - start));
    return true;
  }

  bool parseArray(Json& value) {
    value.kind = Json::Kind::Array;
    ++at_;
    skipBlanks();
    if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
    for (;;) {
      Json item;
      if (!parseValue(item)) return false;
      value.items.push_back(std::move(item));
      skipBlanks();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
      } else if (at_ < text_.size() && text_[at_] == ']') {
        return ++at_, true;
      } else {
        return fail("',' or ']' expected");
      }
    }
  }

  bool parseObject(Json& value) {
    value.kind = Json::Kind::Object;
    ++at_;
    skipBlanks();
    if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
    for (;;) {
      skipBlanks();
      std::string name;
      if (at_ >= text_.size() || text_[at_] != '"' || !parseString(name)) {
        return fail("member name expected");
      }
      skipBlanks();
      if (at_ >= text_.size() || text_[at_] != ':') return fail("':' expected");
      ++at_;
      Json member;
      if (!parseValue(member)) return false;
      value.members.emplace_back(std::move(name), std::move(member));
      skipBlanks();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
      } else if (at_ < text_.size() && text_[at_] == '}') {
        return ++at_, true;
      } else {
        return fail("',' or '}' expected");
      }
    }
  }

  static void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }

  bool hex4(std::uint32_t& code) {
    if (text_.size() - at_ < 4) return fail("short \\u escape");
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      code <<= 4;
      if (c >= '0' && c <= '9') code |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') code |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') code |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail("bad \\u escape");
    }
    return true;
  }

  // Raw bytes must be valid UTF-8 without control characters.
  bool parseString(std::string& out) {
    ++at_;
    for (;;) {
      if (at_ >= text_.size()) return fail("unterminated string");
      const unsigned char c = byte(at_);
      if (c == '"') return ++at_, true;
      if (c < 0x20) return fail("raw control character in a string");
      if (c == '\\') {
        if (++at_ >= text_.size()) return fail("unterminated escape");
        const char e = text_[at_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            std::uint32_t code = 0;
            if (!hex4(code)) return false;
            if (code >= 0xd800 && code <= 0xdbff) {
              std::uint32_t low = 0;
              if (!literal("\\u") || !hex4(low) || low < 0xdc00 || low > 0xdfff) {
                return fail("lone surrogate escape");
              }
              code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
            } else if (code >= 0xdc00 && code <= 0xdfff) {
              return fail("lone surrogate escape");
            }
            appendUtf8(out, code);
            break;
          }
          default: return fail("bad escape");
        }
        continue;
      }
      std::size_t length = 1;
      std::uint32_t code = c;
      if (c >= 0x80) {
        if (c >= 0xc2 && c <= 0xdf) length = 2, code = c & 0x1f;
        else if (c >= 0xe0 && c <= 0xef) length = 3, code = c & 0x0f;
        else if (c >= 0xf0 && c <= 0xf4) length = 4, code = c & 0x07;
        else return fail("invalid UTF-8 lead byte");
        if (text_.size() - at_ < length) return fail("cut UTF-8 sequence");
        for (std::size_t i = 1; i < length; ++i) {
          if ((byte(at_ + i) & 0xc0) != 0x80) return fail("bad UTF-8 continuation");
          code = (code << 6) | (byte(at_ + i) & 0x3f);
        }
        const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
          return fail("overlong, surrogate or too large UTF-8");
        }
      }
      out.append(text_.data() + at_, length);
      at_ += length;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string failure_;
};

Json parseJson(const std::string& text) {
  Json value;
  std::string error;
  EXPECT_TRUE(JsonReader(text).read(value, error)) << error << " in " << text;
  return value;
}

// The decoded text that a JSON string of `raw` must read back as.
std::string decodedJsonOf(const std::string& raw) {
  std::string literal;
  kiv::tools::appendJsonString(literal, raw);
  return parseJson(literal).text;
}

// --- Running the tool ------------------------------------------------------------------------

std::string toolPath() {
#if defined(_WIN32)
  char self[MAX_PATH];
  const DWORD size = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string path(self, size);
  const std::size_t slash = path.find_last_of("\\/");
#else
  char self[4096];
  const ssize_t size = readlink("/proc/self/exe", self, sizeof self);
  std::string path(self, size > 0 ? static_cast<std::size_t>(size) : 0);
  const std::size_t slash = path.find_last_of('/');
#endif
  return path.substr(0, slash == std::string::npos ? 0 : slash + 1) + BOOTROM_CLASSIFY_FILE_NAME;
}

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(file.good()) << path;
}

class BootromClassifyTest : public ::testing::Test {
 protected:
  // A file of this test's own in the temporary folder.
  std::string path(const std::string& name) const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return ::testing::TempDir() + "bootrom_classify_" + info->name() + "_" + name;
  }

  std::string file(const std::string& name, const std::string& content) const {
    const std::string file = path(name);
    writeFile(file, content);
    return file;
  }

  // Runs the tool with `arguments` (already quoted where needed), standard input from `input`
  // when given.
  ToolRun run(const std::string& arguments, const std::string& input = "") const {
    const std::string out = path("stdout");
    const std::string err = path("stderr");
    std::string command = inQuotes(toolPath()) + " " + arguments;
    if (!input.empty()) command += " < " + inQuotes(input);
    command += " > " + inQuotes(out) + " 2> " + inQuotes(err);
#if defined(_WIN32)
    command = "\"" + command + "\"";  // cmd.exe takes off the outer quotes
#endif
    ToolRun result;
    const int status = std::system(command.c_str());
#if defined(_WIN32)
    result.status = status;
#else
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
  }
};

std::string jsonText(const std::string& text) {
  std::string literal;
  kiv::tools::appendJsonString(literal, text);
  return literal;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

// --- Tests -----------------------------------------------------------------------------------

TEST_F(BootromClassifyTest, WritesOneJsonObjectPerRecord) {
  const std::string log = file("console.log",
                               "12:00:00 INFO engine ready\n"
                               "DLM,[BOOTROM] Writing... Don't cut power\n"
                               "EXT,[fw.bin /Upload] NG!\r\n"
                               "\n"
                               "ECODE,E12,34\n"
                               "DLM,DEEPSLEEP IN");
  const ToolRun result = run(inQuotes(log));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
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
  const std::string log = file("input.log", "DLM,[MAIN] OK\n");
  for (const char* arguments : {"", "-"}) {
    const ToolRun result = run(arguments, log);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "{\"file\":\"-\",\"line\":1,\"type\":8,\"typeName\":\"MessageType_FileProgress\","
              "\"submatches\":[\"MAIN\",\"OK\"],\"completed\":true,\"failed\":false}\n")
        << "arguments '" << arguments << "'";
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
  const ToolRun result = run(inQuotes(firstFile) + " " + inQuotes(secondFile));
  ASSERT_EQ(result.status, 0) << result.err;

  std::vector<std::pair<std::string, Expected>> expected;
  for (const auto& [name, content] : {std::pair{firstFile, first}, std::pair{secondFile, second}}) {
    for (Expected& record : expectedRecords(content)) expected.emplace_back(name, record);
  }
  const std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), expected.size());
  ASSERT_GT(expected.size(), 1000u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("output line " + std::to_string(i + 1));
    const Json object = parseJson(lines[i]);
    const auto& [name, want] = expected[i];
    EXPECT_EQ(object["file"].text, decodedJsonOf(name));
    EXPECT_EQ(object["line"].text, std::to_string(want.line));
    EXPECT_EQ(object["type"].text, std::to_string(static_cast<int>(want.record.type)));
    EXPECT_EQ(object["typeName"].text, kiv::dvcprx::tuif::messageTypeNames.at(want.record.type));
    ASSERT_EQ(object["submatches"].items.size(), want.record.submatches.size());
    auto text = want.record.submatches.begin();
    for (const Json& item : object["submatches"].items) {
      EXPECT_EQ(item.text, decodedJsonOf(*text++));
    }
    EXPECT_EQ(object["completed"].boolean, want.record.completed);
    EXPECT_EQ(object["failed"].boolean, want.record.failed);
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
  const ToolRun result = run(inQuotes(file("bytes.log", log)));
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> lines = linesOf(result.out);
  // A record for every line but the one whose bracket holds a slash (255 lines, without the
  // line feed's), and one for the last line.
  ASSERT_EQ(lines.size(), 255u);
  for (const std::string& line : lines) {
    std::string error;
    Json value;
    EXPECT_TRUE(JsonReader(line).read(value, error)) << error << " in " << line;
  }
  // An invalid byte reads back as the character of its value; valid UTF-8 stays as it is.
  const Json last = parseJson(lines.back());
  ASSERT_EQ(last["submatches"].items.size(), 2u);
  EXPECT_EQ(last["submatches"].items[0].text, "\xf0\x9f\x98\x80\xc3\xb4\xc2\x90\xc2\x80\xc2\x80");
  EXPECT_EQ(last["submatches"].items[1].text, "\xc3\xa2\xc2\x82");
  EXPECT_THAT(lines.back(), HasSubstr(R"(\u00f4\u0090\u0080\u0080)"));
}

TEST_F(BootromClassifyTest, SummaryCountsTheRecordsOfEachType) {
  const std::string first = file("first.log", "DLM,[MAIN] OK\nEXT,[BOOTROM] Writing... Don't cut power\n");
  const std::string second = file("second.log", "noise\nDLM,DEEPSLEEP IN\nDLM,[a] b");
  const ToolRun result = run("--summary " + inQuotes(first) + " " + inQuotes(second));
  EXPECT_EQ(result.status, 0) << result.err;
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
  const std::string missing = path("missing.log");
  const ToolRun result = run(inQuotes(good) + " " + inQuotes(missing) + " " + inQuotes(good));
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("bootrom-classify: cannot open '" + missing + "'"));
  EXPECT_EQ(linesOf(result.out).size(), 2u) << result.out;
}

TEST_F(BootromClassifyTest, UnreadableInputIsReported) {
  // A folder opens on some systems and fails when read, and fails to open on others.
  std::string folder = ::testing::TempDir();
  // Without its closing separator, which would escape the closing quote on Windows.
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  const ToolRun result = run(inQuotes(folder));
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("'" + folder + "'"));
  EXPECT_EQ(result.out, "");
}

TEST_F(BootromClassifyTest, BadArgumentsAreNamedAndNothingIsClassified) {
  const std::string good = file("good.log", "EXT,+++ REBOOT +++\n");
  struct Case {
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {"--bogus " + inQuotes(good), "bootrom-classify: unknown option '--bogus'"},
      {inQuotes(good) + " -s", "bootrom-classify: unknown option '-s'"},
      {"\"\"", "bootrom-classify: empty file name ''"},
  };
  for (const Case& row : cases) {
    const ToolRun result = run(row.arguments);
    EXPECT_EQ(result.status, 2) << row.arguments;
    EXPECT_THAT(result.err, HasSubstr(row.message));
    EXPECT_THAT(result.err, HasSubstr("--help"));
    EXPECT_EQ(result.out, "") << row.arguments;
  }
}

TEST_F(BootromClassifyTest, DoubleDashEndsTheOptions) {
  const std::string log = file("good.log", "EXT,+++ REBOOT +++\n");
  const ToolRun result = run("-- " + inQuotes(log) + " --help");
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("bootrom-classify: cannot open '--help'"));
  EXPECT_THAT(result.out, HasSubstr("\"type\":9,"));
}

TEST_F(BootromClassifyTest, HelpDocumentsUsageOutputAndEscaping) {
  const ToolRun result = run("--help");
  EXPECT_EQ(result.status, 0);
  for (const char* text : {"Usage: bootrom-classify [--summary] [FILE...]", "--summary", "--help",
                           "standard input", "\\u00XX", "Exit status", "\"typeName\""}) {
    EXPECT_THAT(result.out, HasSubstr(text));
  }
}

}  // namespace
