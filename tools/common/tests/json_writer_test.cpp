/*
 * Runs chains of writer calls and compares the string they append to with the expected JSON. The
 * writer tracks open containers and pending keys itself, so the tests check that commas and colons
 * appear without being asked for, and that a call which would break the structure throws
 * std::logic_error. Other cases cover several top-level values from one writer and the limit on
 * nesting.
 */
#include "json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace kiv::tools {
namespace {

TEST(JsonWriterTest, WritesValuesWithTheirSeparators) {
  struct Case {
    const char* what;
    std::function<void(JsonWriter&)> write;
    const char* json;
  };
  const Case cases[] = {
      {"an empty object", [](JsonWriter& w) { w.beginObject().endObject(); }, "{}"},
      {"an empty array", [](JsonWriter& w) { w.beginArray().endArray(); }, "[]"},
      {"members in the order written",
       [](JsonWriter& w) {
         w.beginObject()
             .key("type")
             .string("flag")
             .key("on")
             .boolean(true)
             .key("off")
             .boolean(false)
             .key("none")
             .null()
             .endObject();
       },
       R"({"type":"flag","on":true,"off":false,"none":null})"},
      {"numbers",
       [](JsonWriter& w) {
         // The two extremes need separate methods: the largest uint64 does not fit in an int64,
         // and the smallest int64 is negative. The literal keeps its trailing zeros, which a
         // number converted from a double would not be sure to do.
         w.beginArray()
             .integer(0)
             .integer(-3)
             .integer(std::numeric_limits<std::int64_t>::min())
             .unsignedInteger(4000000000u)
             .unsignedInteger(std::numeric_limits<std::uint64_t>::max())
             .literal("1.500")
             .endArray();
       },
       "[0,-3,-9223372036854775808,4000000000,18446744073709551615,1.500]"},
      {"keys and strings quoted",
       [](JsonWriter& w) { w.beginObject().key("a\"b").string("c\nd\x7f").endObject(); },
       R"({"a\"b":"c\nd\u007f"})"},
      {"nested",
       [](JsonWriter& w) {
         // After an inner container closes, the outer one must remember that it already has an
         // element. That is what puts the commas in [{"n":1},{},[]] and the one before "delay".
         w.beginObject()
             .key("list")
             .beginArray()
             .beginObject()
             .key("n")
             .integer(1)
             .endObject()
             .beginObject()
             .endObject()
             .beginArray()
             .endArray()
             .endArray()
             .key("delay")
             .beginObject()
             .key("samples")
             .integer(0)
             .endObject()
             .endObject();
       },
       R"({"list":[{"n":1},{},[]],"delay":{"samples":0}})"},
      {"a string alone", [](JsonWriter& w) { w.string("x"); }, R"("x")"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    // Text already in the string must survive, which shows that the writer appends and does not
    // clear its target.
    std::string out = "prefix ";
    JsonWriter writer(out);
    row.write(writer);
    EXPECT_EQ(out, std::string("prefix ") + row.json);
    // Depth 0 means that each begin in the row was matched by an end.
    EXPECT_EQ(writer.depth(), 0u);
  }
}

TEST(JsonWriterTest, OneWriterWritesOneValueAfterAnother) {
  std::string out;
  JsonWriter writer(out);
  for (int line = 1; line <= 2; ++line) {
    writer.beginObject().key("line").integer(line).endObject();
    // The newline goes straight into the string between two values. The writer must neither put a
    // comma before the second object nor lose its place because the string grew.
    out += '\n';
  }
  EXPECT_EQ(out, "{\"line\":1}\n{\"line\":2}\n");
}

TEST(JsonWriterTest, RefusesWhatIsNotJson) {
  struct Case {
    const char* what;
    std::function<void(JsonWriter&)> write;
  };
  const Case cases[] = {
      {"an end without a begin", [](JsonWriter& w) { w.endObject(); }},
      {"an array ended as an object", [](JsonWriter& w) { w.beginArray().endObject(); }},
      {"an object ended as an array", [](JsonWriter& w) { w.beginObject().endArray(); }},
      {"a key outside an object", [](JsonWriter& w) { w.key("a"); }},
      {"a key in an array", [](JsonWriter& w) { w.beginArray().key("a"); }},
      {"a key after a key", [](JsonWriter& w) { w.beginObject().key("a").key("b"); }},
      {"a key without its value", [](JsonWriter& w) { w.beginObject().key("a").endObject(); }},
      {"a value without a key", [](JsonWriter& w) { w.beginObject().integer(1); }},
      {"too deep",
       [](JsonWriter& w) {
         // The loop includes level 64, so it makes 65 begins, one more than the limit.
         for (int level = 0; level <= 64; ++level) w.beginArray();
       }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    std::string out;
    // A fresh writer per row, so the state left by a refused call cannot affect the next row.
    JsonWriter writer(out);
    // A throw from any call of the chain satisfies this, so the calls leading up to the refused
    // one should be valid by themselves.
    EXPECT_THROW(row.write(writer), std::logic_error);
  }
  // 64 levels are fine.
  std::string out;
  JsonWriter writer(out);
  // Exactly 64 begins, the deepest nesting accepted; a limit that is off by one fails here or in
  // the "too deep" row.
  for (int level = 0; level < 64; ++level) writer.beginArray();
  for (int level = 0; level < 64; ++level) writer.endArray();
  EXPECT_EQ(out, std::string(64, '[') + std::string(64, ']'));
}

}  // namespace
}  // namespace kiv::tools
