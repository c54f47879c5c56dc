#include "text_escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kiv::tools {
namespace {

// U+FFFD, what markup gets for a character it cannot carry.
#define REPLACED "\xef\xbf\xbd"

std::string markup(const std::string& text) {
  std::string out;
  appendMarkupText(out, text);
  return out;
}

// One rule for both escapes: each row shows a text, its JSON string and its markup text.
TEST(TextEscapeTest, JsonAndMarkupOfAnyBytes) {
  struct Case {
    std::string text;
    std::string json;
    std::string markup;
  };
  const Case cases[] = {
      {"", R"("")", ""},
      {"DLM,[MAIN] OK", R"("DLM,[MAIN] OK")", "DLM,[MAIN] OK"},
      {"say \"hi\" \\ /", R"("say \"hi\" \\ /")", "say &quot;hi&quot; \\ /"},
      {"C:\\dir\\file", R"("C:\\dir\\file")", "C:\\dir\\file"},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")",
       "&lt;a href=&#39;x&#39;&gt;&amp;amp;&lt;/a&gt;"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", REPLACED REPLACED "&#10;&#13;&#9;"},
      {std::string("nul\0end", 7), R"("nul\u0000end")", "nul" REPLACED "end"},
      {"\x01\x1f\x20\x7e\x7f", R"("\u0001\u001f ~\u007f")", REPLACED REPLACED " ~" REPLACED},
      // Valid UTF-8 passes, from the first two-byte character to U+10FFFF.
      {"\xc2\xa0 caf\xc3\xa9 \xdf\xbf", "\"\xc2\xa0 caf\xc3\xa9 \xdf\xbf\"",
       "\xc2\xa0 caf\xc3\xa9 \xdf\xbf"},
      {"\xe2\x82\xac \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbd",  // U+20AC, U+D7FF, U+E000, U+FFFD
       "\"\xe2\x82\xac \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbd\"",
       "\xe2\x82\xac \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbd", "\"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbd\"",
       "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbd"},
      // Controls from U+0080 to U+009F and the noncharacters are valid UTF-8 that JSON keeps
      // and markup refuses; their neighbours pass.
      {"\xc2\x80\xc2\x85\xc2\x9f", "\"\xc2\x80\xc2\x85\xc2\x9f\"", REPLACED REPLACED REPLACED},
      {"\xef\xb7\x8f\xef\xb7\x90\xef\xb7\xaf\xef\xb7\xb0",  // U+FDCF, U+FDD0, U+FDEF, U+FDF0
       "\"\xef\xb7\x8f\xef\xb7\x90\xef\xb7\xaf\xef\xb7\xb0\"",
       "\xef\xb7\x8f" REPLACED REPLACED "\xef\xb7\xb0"},
      {"\xef\xbf\xbe\xef\xbf\xbf", "\"\xef\xbf\xbe\xef\xbf\xbf\"", REPLACED REPLACED},  // U+FFFE/F
      {"\xf0\x9f\xbf\xbf\xf4\x8f\xbf\xbf",
       "\"\xf0\x9f\xbf\xbf\xf4\x8f\xbf\xbf\"",  // U+1FFFF, U+10FFFF
       REPLACED REPLACED},
      // A byte that is not UTF-8 is the character of its value.
      {"\xff\xfe", R"("\u00ff\u00fe")", "&#xff;&#xfe;"},
      {"\xa0", R"("\u00a0")", "&#xa0;"},
      {"\x80"
       "a",
       R"("\u0080a")", REPLACED "a"},  // a stray continuation byte
      {"\x85\x9f", R"("\u0085\u009f")", REPLACED REPLACED},
      {"\xc3", R"("\u00c3")", "&#xc3;"},  // a sequence cut off by the end
      {"\xc3"
       "a",
       R"("\u00c3a")", "&#xc3;a"},  // ... by a character
      {"\xc3(", R"("\u00c3(")", "&#xc3;("},
      {"\xe2\x82", R"("\u00e2\u0082")", "&#xe2;" REPLACED},
      {"\xc0\xaf", R"("\u00c0\u00af")", "&#xc0;&#xaf;"},                        // overlong "/"
      {"\xe0\x80\xaf", R"("\u00e0\u0080\u00af")", "&#xe0;" REPLACED "&#xaf;"},  // three bytes
      {"\xf0\x80\x80\xaf", R"("\u00f0\u0080\u0080\u00af")", "&#xf0;" REPLACED REPLACED "&#xaf;"},
      {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")", "&#xed;&#xa0;" REPLACED},  // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")",                  // above U+10FFFF
       "&#xf4;" REPLACED REPLACED REPLACED},
      {"\xf8\x88\x80\x80\x80", R"("\u00f8\u0088\u0080\u0080\u0080")",
       "&#xf8;" REPLACED REPLACED REPLACED REPLACED},
      {"\xe2\x82\xac\xff\xe2\x82\xac", "\"\xe2\x82\xac\\u00ff\xe2\x82\xac\"",
       "\xe2\x82\xac&#xff;\xe2\x82\xac"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(::testing::PrintToString(row.text));
    EXPECT_EQ(jsonString(row.text), row.json);
    EXPECT_EQ(markup(row.text), row.markup);
  }
}

// Every byte on its own (never valid UTF-8 above 0x7f).
TEST(TextEscapeTest, EveryByteAlone) {
  for (int value = 0; value < 256; ++value) {
    const std::string text(1, static_cast<char>(value));
    SCOPED_TRACE(value);
    char escape[16];
    std::snprintf(escape, sizeof escape, "\"\\u%04x\"", static_cast<unsigned>(value));
    const bool shortEscape = text == "\b" || text == "\f" || text == "\n" || text == "\r" ||
                             text == "\t" || text == "\"" || text == "\\";
    if (!shortEscape) {  // those are in the table above
      const bool printable = value >= 0x20 && value < 0x7f;
      EXPECT_EQ(jsonString(text), printable ? "\"" + text + "\"" : std::string(escape));
    }
    const bool special = text == "&" || text == "<" || text == ">" || text == "\"" || text == "'" ||
                         text == "\t" || text == "\n" || text == "\r";
    if (special) continue;  // in the table above
    if (value < 0x20 || (value >= 0x7f && value <= 0x9f)) {
      EXPECT_EQ(markup(text), REPLACED);
    } else if (value < 0x7f) {
      EXPECT_EQ(markup(text), text);
    } else {
      std::snprintf(escape, sizeof escape, "&#x%02x;", static_cast<unsigned>(value));
      EXPECT_EQ(markup(text), escape);
    }
  }
}

TEST(TextEscapeTest, AppendsToWhatIsThere) {
  std::string out = "[";
  appendJsonString(out, "a");
  out += ',';
  appendJsonString(out, "b");
  EXPECT_EQ(out, R"(["a","b")");
  std::string page = "<p title=\"";
  appendMarkupText(page, "x&y");
  EXPECT_EQ(page, "<p title=\"x&amp;y");
}

#undef REPLACED

}  // namespace
}  // namespace kiv::tools
