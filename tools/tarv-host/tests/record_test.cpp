#include "record.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kiv::host {
namespace {

TEST(RecordTest, MillisecondsToTheMicrosecond) {
  EXPECT_EQ(formatMs(0), "0.000");
  EXPECT_EQ(formatMs(12.3456), "12.346");
  EXPECT_EQ(formatMs(1234567.25), "1234567.250");
}

TEST(RecordTest, FieldsKeepTheirOrderAndKind) {
  Fields fields;
  fields.add("text", "a").add("string", std::string("b")).add("on", true).add("n", -3)
      .add("big", std::int64_t{-5000000000}).add("count", std::size_t{4000000000u})
      .addMs("ms", 1.5).add("list", Value::listOf({Value::ofInteger(1)}))
      .add("object", Value::objectOf(Fields().add("k", false)));
  const auto& entries = fields.entries();
  struct Expected {
    const char* key;
    Value::Kind kind;
  };
  const Expected expected[] = {
      {"text", Value::Kind::Text},     {"string", Value::Kind::Text},
      {"on", Value::Kind::Boolean},    {"n", Value::Kind::Integer},
      {"big", Value::Kind::Integer},   {"count", Value::Kind::Unsigned},
      {"ms", Value::Kind::Number},     {"list", Value::Kind::List},
      {"object", Value::Kind::Object},
  };
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].key, expected[i].key);
    EXPECT_EQ(entries[i].value.kind, expected[i].kind) << expected[i].key;
  }
  EXPECT_EQ(entries[0].value.text, "a");
  EXPECT_EQ(entries[1].value.text, "b");
  EXPECT_TRUE(entries[2].value.boolean);
  EXPECT_EQ(entries[3].value.integer, -3);
  EXPECT_EQ(entries[4].value.integer, -5000000000);
  EXPECT_EQ(entries[5].value.unsignedInteger, 4000000000u);
  EXPECT_EQ(entries[6].value.text, "1.500");
  ASSERT_EQ(entries[7].value.items.size(), 1u);
  EXPECT_EQ(entries[7].value.items[0].integer, 1);
  ASSERT_EQ(entries[8].value.fields.entries().size(), 1u);
  EXPECT_EQ(entries[8].value.fields.entries()[0].key, "k");
}

}  // namespace
}  // namespace kiv::host
