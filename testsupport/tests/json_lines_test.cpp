/*
 * Feeds literal texts to the JSON readers and checks both the values that come back and the
 * std::runtime_error thrown for anything outside strict JSON.
 */
#include "json_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kiv::testing {
namespace {

using ::testing::HasSubstr;

TEST(JsonLines, ReadsOneObjectPerLine) {
  const auto objects = parseJsonLines(
      "{\"type\":\"step\",\"n\":3,\"on\":true}\n"
      "{\"text\":\"caf\xc3\xa9 \\u00ff \\ud83d\\ude00\",\"list\":[1,-2]}\n"
      "{}");
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0].at("type").as_string(), "step");
  EXPECT_EQ(objects[0].at("n").as_int64(), 3);
  EXPECT_TRUE(objects[0].at("on").as_bool());
  EXPECT_EQ(objects[1].at("text").as_string(), "caf\xc3\xa9 \xc3\xbf \xf0\x9f\x98\x80");
  EXPECT_EQ(objects[1].at("list").as_array().at(1).as_int64(), -2);
  EXPECT_TRUE(objects[2].empty());
  EXPECT_TRUE(parseJsonLines("").empty());
  EXPECT_EQ(parseJsonLines("{}\n").size(), 1u);
}

TEST(JsonLines, RefusesWhatIsNotStrictJson) {
  struct Case {
    std::string text;
    const char* why;
  };
  // Some rows begin with a good line, so one bad line must refuse the whole text rather than yield
  // the objects before it.
  const Case cases[] = {
      {"{\"a\":1}\n{\"a\":", "cut short"},
      {"{\"a\":1}\n\n{}", "an empty line"},
      {"{}\n[1]", "not an object"},
      {"{\"a\":\"\x01\"}", "a raw control character"},
      {"{\"a\":\"\xff\"}", "invalid UTF-8"},
      {"{\"a\":\"\xed\xa0\x80\"}", "an encoded surrogate"},
      {"{\"a\":\"\\ud800\"}", "a lone surrogate escape"},
      {"{\"a\":1,}", "a trailing comma"},
      {"{\"a\":1} x", "text after the value"},
      {"{\"a\":1} // note", "a comment"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.why);
    EXPECT_THROW(parseJsonLines(row.text), std::runtime_error);
  }
  try {
    parseJsonLines("{}\n{}\n{\"a\":tru}\n");
    FAIL() << "read a bad literal";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("line 3: not JSON ("));
    EXPECT_THAT(error.what(), HasSubstr("{\"a\":tru}"));
  }
  // parseJson takes one value of any kind, with blanks around it, but not a second value.
  EXPECT_EQ(parseJson(" [1, 2] ").as_array().size(), 2u);
  EXPECT_THROW(parseJson("[1] [2]"), std::runtime_error);
}

}  // namespace
}  // namespace kiv::testing
