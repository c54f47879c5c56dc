#include "message_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::tools {
namespace {

TEST(MessageTextTest, QuotedTextsAreEscapedAndCut) {
  struct Case {
    std::string text;
    std::size_t maxCharacters;
    std::string quoted;
  };
  const std::string eighty(80, 'a');
  const Case cases[] = {
      {"", 80, R"("")"},
      {"Sideways", 80, R"("Sideways")"},
      {"say \"hi\"", 80, R"("say \"hi\"")"},
      {"\x1b[2J\r", 80, R"("\u001b[2J\r")"},            // no escape sequence reaches a terminal
      {"mode\xc2\xa0Online", 80, "\"mode\xc2\xa0Online\""},  // valid UTF-8 passes
      {"\xef\xbb\xbfsubscribe", 80, "\"\xef\xbb\xbfsubscribe\""},
      {"\xff", 80, R"("\u00ff")"},
      {eighty, 80, "\"" + eighty + "\""},                // exactly as long as allowed
      {eighty + "b", 80, "\"" + eighty + "...\""},
      {std::string(1 << 20, 'x'), 80, "\"" + std::string(80, 'x') + "...\""},
      // Escapes count their characters and are never split.
      {"abc\x01", 9, R"("abc\u0001")"},
      {"abcd\x01", 9, R"("abcd...")"},
      {"abcdef\n", 8, R"("abcdef\n")"},
      {"abcdefg\n", 8, R"("abcdefg...")"},
      // A character of several bytes counts once and is never split.
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 2, "\"\xe2\x82\xac\xe2\x82\xac...\""},
      {std::string(400, '\x01'), 12, R"("\u0001\u0001...")"},
      // A sequence cut at the end of what is looked at is not shown in pieces.
      {std::string(323, 'a') + "\xe2\x82\xac", 80, "\"" + eighty + "...\""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(::testing::PrintToString(row.text.substr(0, 100)));
    EXPECT_EQ(quotedForMessage(row.text, row.maxCharacters), row.quoted);
  }
}

TEST(MessageTextTest, FileNamesAreEscapedWhole) {
  EXPECT_EQ(escapedForMessage("examples/default.scenario"), "examples/default.scenario");
  EXPECT_EQ(escapedForMessage("a\x1b]0;title\x07.scenario"), R"(a\u001b]0;title\u0007.scenario)");
  EXPECT_EQ(escapedForMessage("C:\\logs\\\"x\".scenario"), R"(C:\\logs\\\"x\".scenario)");
  const std::string longName(300, 'n');
  EXPECT_EQ(escapedForMessage(longName), longName);
}

}  // namespace
}  // namespace kiv::tools
