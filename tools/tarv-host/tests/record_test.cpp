/*
 * Checks the building blocks of an output record: the millisecond format, and the ordered Fields
 * list with its typed values. Scalars are kept as ready-made text plus a kind, while lists and
 * objects keep their contents in nested members.
 */
#include "record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>

namespace kiv::host {
namespace {

TEST(RecordTest, MillisecondsToTheMicrosecond) {
  EXPECT_EQ(formatMs(0), "0.000");
  // Rounded, not cut off, at the third decimal.
  EXPECT_EQ(formatMs(12.3456), "12.346");
  EXPECT_EQ(formatMs(1234567.25), "1234567.250");
}

TEST(RecordTest, FieldsKeepTheirOrderAndKind) {
  Fields fields;
  // A string literal converts to bool more readily than to std::string, so without an overload of
  // its own this value would become the literal true.
  fields.add("text", "a")
      .add("string", std::string("b"))
      .add("on", true)
      .add("n", -3)
      .add("big", std::int64_t{-5000000000})
      .add("count", std::size_t{4000000000u})
      .addMs("ms", 1.5)
      .add("list", Value::listOf({Value::ofInteger(1)}))
      .add("object", Value::objectOf(Fields().add("k", false)));
  const auto& entries = fields.entries();
  struct Expected {
    const char* key;
    Value::Kind kind;
    const char* text;
  };
  const Expected expected[] = {
      {"text", Value::Kind::Text, "a"},
      {"string", Value::Kind::Text, "b"},
      {"on", Value::Kind::Literal, "true"},
      {"n", Value::Kind::Literal, "-3"},
      {"big", Value::Kind::Literal, "-5000000000"},
      {"count", Value::Kind::Literal, "4000000000"},
      {"ms", Value::Kind::Literal, "1.500"},
      {"list", Value::Kind::List, ""},
      {"object", Value::Kind::Object, ""},
  };
  // Stops here on a mismatch, as the loop indexes both sequences by the same i.
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(entries[i].key, expected[i].key);
    EXPECT_EQ(entries[i].value.kind, expected[i].kind);
    // Empty for the list and the object, whose contents are checked below.
    EXPECT_EQ(entries[i].value.text, expected[i].text);
  }
  ASSERT_EQ(entries[7].value.items.size(), 1u);
  EXPECT_EQ(entries[7].value.items[0].text, "1");
  ASSERT_EQ(entries[8].value.fields.entries().size(), 1u);
  EXPECT_EQ(entries[8].value.fields.entries()[0].key, "k");
  EXPECT_EQ(entries[8].value.fields.entries()[0].value.text, "false");
}

}  // namespace
}  // namespace kiv::host
