#include "json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::tools {
namespace {

std::string json(const std::string& text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(AppendJsonString, EscapesWhatJsonNeedsAndShowsInvalidBytes) {
  struct Case {
    // A std::string rather than a char pointer, so that the row with a leading NUL keeps its four
    // bytes.
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"DLM,[MAIN] OK", R"("DLM,[MAIN] OK")"},
      {"say \"hi\" \\ /", R"("say \"hi\" \\ /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},  // U+FFFF, U+10FFFF
      {"\xff\xfe", R"("\u00ff\u00fe")"},
      {"\x80" "a", R"("\u0080a")"},                  // stray continuation byte
      {"\xc3", R"("\u00c3")"},                       // sequence cut off by the end
      {"\xc3" "a", R"("\u00c3a")"},                  // sequence cut off by a character
      {"\xe2\x82", R"("\u00e2\u0082")"},
      {"\xc0\xaf", R"("\u00c0\u00af")"},             // overlong "/"
      {"\xe0\x80\xaf", R"("\u00e0\u0080\u00af")"},   // overlong, three bytes
      {"\xf0\x80\x80\xaf", R"("\u00f0\u0080\u0080\u00af")"},
      {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},   // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\u00f8\u0088\u0080\u0080\u0080")"},
      {"\xe2\x82\xac\xff\xe2\x82\xac", "\"\xe2\x82\xac\\u00ff\xe2\x82\xac\""},
  };
  for (const Case& row : cases) {
    // PrintToString keeps control and invalid bytes readable in a failure message.
    EXPECT_EQ(json(row.text), row.expected) << ::testing::PrintToString(row.text);
  }
}

TEST(AppendJsonString, AppendsToWhatIsThere) {
  std::string out = "[";
  appendJsonString(out, "a");
  out += ',';
  appendJsonString(out, "b");
  EXPECT_EQ(out, R"(["a","b")");
}

}  // namespace
}  // namespace kiv::tools
