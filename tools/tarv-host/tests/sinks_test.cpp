/*
 * Checks the two printed forms of a Record. TextSink shows only its sentences, each line stamped
 * with the time; JsonSink shows its type, time and fields on one line and leaves the sentences
 * out. render returns the text, while print sends it to the stream, flushes, and on failure
 * returns false and keeps an errno value for error().
 */
#include "sinks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <sstream>
#include <string>

namespace kiv::host {
namespace {

// Covers the awkward cases at once: a time that rounds to 1234.568, quotes and a line feed to
// escape, empty and nested values, and a blank last sentence. ofLiteral puts its text in unquoted,
// so "50000" comes out as a number.
Record sampleRecord() {
  Record record("summary", 1234.5678);
  record.fields.add("events", std::size_t{2})
      .add("name", "a \"b\"\n")
      .add("observers", Value::listOf({Value::objectOf(Fields().add("heard", 0)), Value::listOf({}),
                                       Value::ofBoolean(false)}))
      .add("delay", Value::objectOf(Fields().add("samples", std::size_t{0})))
      .add("rate", Value::ofLiteral("50000"));
  record.say("summary: first").say("  second").say("");
  return record;
}

// The time is padded to ten characters; 12345678.900 needs twelve and widens the stamp instead of
// being cut.
TEST(SinksTest, TheTextFormStampsEveryLineOfTheSentence) {
  EXPECT_EQ(TextSink(std::cout).render(sampleRecord()),
            "[  1234.568 ms] summary: first\n"
            "[  1234.568 ms]   second\n"
            "[  1234.568 ms] \n");
  // Wider than the stamp's field: all digits kept.
  EXPECT_EQ(TextSink(std::cout).render(Record("end", 12345678.9).say("done")),
            "[12345678.900 ms] done\n");
  EXPECT_EQ(TextSink(std::cout).render(Record("error", 1)), "");  // no sentence: not shown
}

TEST(SinksTest, TheJsonFormIsTheTypeTheTimeAndTheFieldsOnOneLine) {
  EXPECT_EQ(JsonSink(std::cout).render(sampleRecord()),
            R"({"type":"summary","time_ms":1234.568,"events":2,"name":"a \"b\"\n",)"
            R"("observers":[{"heard":0},[],false],"delay":{"samples":0},"rate":50000})"
            "\n");
  EXPECT_EQ(JsonSink(std::cout).render(Record("error", 1)), R"({"type":"error","time_ms":1.000})"
                                                            "\n");
}

TEST(SinksTest, PrintWritesTheRecordAndFlushesIt) {
  // A stream buffer that counts its flushes.
  class CountingBuffer : public std::stringbuf {
   public:
    int syncs = 0;

   protected:
    // Flushing an ostream calls sync on its buffer, so each print that writes should add exactly
    // one.
    int sync() override {
      ++syncs;
      return std::stringbuf::sync();
    }
  };
  CountingBuffer buffer;
  std::ostream out(&buffer);
  JsonSink sink(out);
  EXPECT_TRUE(sink.print(Record("unload", 2)));
  EXPECT_EQ(buffer.str(), "{\"type\":\"unload\",\"time_ms\":2.000}\n");
  EXPECT_EQ(buffer.syncs, 1);
  TextSink text(out);
  EXPECT_TRUE(text.print(Record("unload", 2).say("tarv-host: module library unloaded")));
  EXPECT_EQ(buffer.syncs, 2);
  EXPECT_TRUE(text.print(Record("error", 3)));  // nothing to show: nothing written
  EXPECT_EQ(buffer.syncs, 2);
  EXPECT_EQ(text.error(), 0);
}

TEST(SinksTest, AStreamThatFailsIsTold) {
  std::ostream broken(nullptr);  // a stream without a buffer fails every write
  JsonSink sink(broken);
  EXPECT_FALSE(sink.print(Record("unload", 2)));
  // The stream tells only that it failed, not why, and that is reported as EIO.
  EXPECT_EQ(sink.error(), EIO);
  EXPECT_EQ(writeAndFlush(broken, "x"), EIO);
  std::ostringstream fine;
  EXPECT_EQ(writeAndFlush(fine, "x"), 0);
  EXPECT_EQ(fine.str(), "x");
  EXPECT_EQ(writeFailureMessage(ENOSPC),
            "tarv-host: cannot write the output: No space left on device");
  EXPECT_EQ(writeFailureMessage(EPIPE), "");  // a reader that has gone wants nothing more
}

}  // namespace
}  // namespace kiv::host
