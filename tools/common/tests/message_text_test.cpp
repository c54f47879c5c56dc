#include "message_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::tools {
namespace {

// Each row: a text, the most characters shown, and the text as a message quotes it.
TEST(MessageTextTest, EscapesAndCutsBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t maxCharacters;
    std::string quoted;
  };
  const std::string eighty(80, 'a');
  const Case cases[] = {
      {"", 80, ""},
      {"console.log", 80, "console.log"},
      {eighty, 80, eighty},
      {eighty + "b", 80, eighty + "..."},
      // Escaped as JSON escapes: quote, backslash, controls, DEL and bytes that are not UTF-8.
      {"say \"hi\" C:\\log", 80, R"(say \"hi\" C:\\log)"},
      {"\x1b[31mred\r\n", 80, R"(\u001b[31mred\r\n)"},
      {"\x7f\xff", 80, R"(\u007f\u00ff)"},
      // An escape shows as its characters and is never cut in two.
      {"abc\x1b", 9, R"(abc\u001b)"},
      {"abc\x1b", 8, "abc..."},
      {"abc\n", 4, "abc..."},
      {"abc\n", 5, R"(abc\n)"},
      // A UTF-8 character counts one and is never cut in two.
      {"caf\xc3\xa9s", 4, "caf\xc3\xa9..."},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 2,
       "\xf0\x9f\x98\x80\xf0\x9f\x98\x80..."},
      {"ab", 0, "..."},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(messageText(row.text, row.maxCharacters), row.quoted)
        << "max " << row.maxCharacters << ", text " << row.text;
  }
}

// Only a prefix of a long text is read: what is shown is the same as for the whole text, also
// when the prefix ends inside a UTF-8 sequence.
TEST(MessageTextTest, LongTextsShowTheirStart) {
  std::string emoji;
  for (int i = 0; i < 200000; ++i) emoji += "\xf0\x9f\x98\x80";
  std::string shown;
  for (int i = 0; i < 80; ++i) shown += "\xf0\x9f\x98\x80";
  EXPECT_EQ(messageText(emoji), shown + "...");

  const std::string megabyte(1 << 20, '\x01');
  std::string controls;
  for (int i = 0; i < 13; ++i) controls += "\\u0001";  // 78 characters; a 14th would not fit
  EXPECT_EQ(messageText(megabyte), controls + "...");
}

// A file name shown whole, escaped; quoted texts cut as messageText cuts them.
TEST(MessageTextTest, EscapedAndQuotedTexts) {
  const std::string long_(100, 'x');
  EXPECT_EQ(escapedText("a\nb\x7f\xff" + long_), "a\\nb\\u007f\\u00ff" + long_);
  EXPECT_EQ(quotedText("--\x1b"), "'--\\u001b'");
  EXPECT_EQ(quotedText(long_), "'" + std::string(80, 'x') + "...'");
}

TEST(MessageTextTest, EqualIgnoringCaseComparesAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Online", "online", true}, {"ONLINE", "online", true},   {"", "", true},
      {"Online", "Onlin", false}, {"Online", "Onlinex", false}, {"\xc3\xa9", "\xc3\x89", false},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(equalIgnoringCase(row.a, row.b), row.equal) << row.a << " / " << row.b;
  }
}

}  // namespace
}  // namespace kiv::tools
