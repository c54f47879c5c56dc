#include "output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "tarv_testing.h"

namespace kiv::host {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Escape {
  std::string text;
  const char* json;
};

TEST(OutputTest, JsonQuoteEscapesWhatJsonRequiresAndKeepsValidUtf8) {
  const Escape cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\file", R"("C:\\dir\\file")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},                                   // DEL needs no escape
      {"/", R"("/")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                     // two-byte sequence
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},                   // three bytes
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},           // four bytes
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},           // U+10FFFF, the last one
      {"\xc3", R"("\u00c3")"},                                // lead byte at the end
      {"\xc3(", R"("\u00c3(")"},                              // lead byte without its follower
      {"\xc0\xaf", R"("\u00c0\u00af")"},                      // overlong '/'
      {"\xe0\x80\xaf", R"("\u00e0\u0080\u00af")"},            // overlong three-byte form
      {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},            // a surrogate half
      {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // beyond U+10FFFF
      {"\xe2\x82", R"("\u00e2\u0082")"},                      // cut short
      {"\xff\xfe", R"("\u00ff\u00fe")"},
      {"\x80", R"("\u0080")"},                                // a stray follower
  };
  for (const Escape& row : cases) {
    SCOPED_TRACE(::testing::PrintToString(row.text));
    EXPECT_EQ(jsonQuote(row.text), row.json);
  }
}

TEST(OutputTest, JsonLineKeepsTheFieldsInOrder) {
  JsonLine line;
  line.add("type", "flag").add("n", 3).add("big", std::size_t{4000000000u}).add("on", true)
      .addMs("ms", 1.5).addRaw("list", "[1,2]").add("text", std::string("a\"b"));
  EXPECT_EQ(line.str(),
            R"({"type":"flag","n":3,"big":4000000000,"on":true,"ms":1.500,"list":[1,2],"text":"a\"b"})");
  EXPECT_EQ(JsonLine().str(), "{}");
}

TEST(OutputTest, MillisecondsToTheMicrosecond) {
  EXPECT_EQ(formatMs(0), "0.000");
  EXPECT_EQ(formatMs(12.3456), "12.346");
  EXPECT_EQ(formatMs(1234567.25), "1234567.250");
}

TEST(OutputTest, ThreadsAreNamedByTheHostElseByTheSystemElseByNumber) {
  ThreadNames names;
  names.nameCurrent("main");
  EXPECT_EQ(names.current(), "main");
  EXPECT_EQ(names.of(std::this_thread::get_id()), "main");

  // Three threads alive at once, so that their ids differ.
  kiv::testing::Latch release;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ids;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&release] { release.wait(); });
    ids.push_back(threads.back().get_id());
  }
  EXPECT_EQ(names.learn(ids[0], "worker"), "worker");
  EXPECT_EQ(names.learn(ids[1], "worker"), "worker#2");  // one system name, two threads
  EXPECT_EQ(names.learn(ids[0], "other"), "worker");     // a name once given stays
  EXPECT_EQ(names.of(ids[2]), "thread-1");
  EXPECT_EQ(names.of(ids[2]), "thread-1");
  release.open();
  for (std::thread& thread : threads) thread.join();
}

class OutputFormatTest : public ::testing::Test {
 protected:
  std::ostringstream out;
  std::ostringstream errors;
};

TEST_F(OutputFormatTest, TextLinesReadAsSentences) {
  Output output(out, errors, Output::Format::Text);
  output.eventSent(5, kiv::tuifi::Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Online),
                   1.25);
  output.flagHeard("panel", true, "TARV_MAINTENANC", false, 0.0626, 1.5);
  output.flagHeard("panel", false, "TARV_MAINTENANC", true, std::nullopt, 2);
  EXPECT_EQ(out.str(),
            "[     1.250 ms] line 5: event notifyConnectionMode Online (1)\n"
            "[     1.500 ms]   panel heard on, on thread TARV_MAINTENANC, 0.063 ms after the event\n"
            "[     2.000 ms]   panel heard off, on thread TARV_MAINTENANC, at the prepare step\n");
  EXPECT_EQ(errors.str(), "");
}

TEST_F(OutputFormatTest, JsonLinesCarryTheSameFacts) {
  Output output(out, errors, Output::Format::Json);
  output.eventSent(7, kiv::tuifi::Event::startupEvent6(4711, "tray \"2\"\n"), 1.25);
  output.flagHeard("panel", true, "TARV_MAINTENANC", false, 0.0626, 1.5);
  EXPECT_EQ(out.str(),
            R"({"type":"event","time_ms":1.250,"line":7,"event":"notifyStartupEvent6","value":4711,"text":"tray \"2\"\n"})"
            "\n"
            R"({"type":"flag","time_ms":1.500,"observer":"panel","value":true,"thread":"TARV_MAINTENANC","prepare":false,"delay_ms":0.063})"
            "\n");
}

TEST_F(OutputFormatTest, ErrorsGoToTheErrorStreamAndInJsonAlsoToTheLines) {
  {
    Output text(out, errors, Output::Format::Text);
    text.error("step prepareModule was not confirmed");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(errors.str(), "tarv-host: error: step prepareModule was not confirmed\n");
  }
  errors.str("");
  Output json(out, errors, Output::Format::Json);
  json.error("bad \"thing\"");
  EXPECT_THAT(out.str(), HasSubstr(R"("type":"error")"));
  EXPECT_THAT(out.str(), HasSubstr(R"("message":"bad \"thing\"")"));
  EXPECT_EQ(errors.str(), "tarv-host: error: bad \"thing\"\n");
}

TEST_F(OutputFormatTest, ASummaryMarksThePrepareStepsPass) {
  Output output(out, errors, Output::Format::Text);
  output.summary(3, 1, {{"panel", {false, true, false}, 0}, {"late", {false}, std::nullopt}},
                 DelaySummary{2, 0.5, 0.75});
  EXPECT_THAT(out.str(), HasSubstr("summary: 3 events sent (1 of them start-up events"));
  EXPECT_THAT(out.str(), HasSubstr("summary: panel heard 3 values (2 changes): off (prepare) on off\n"));
  EXPECT_THAT(out.str(), HasSubstr("summary: late heard 1 value (1 change): off\n"));
  EXPECT_THAT(out.str(), HasSubstr("median 0.500 ms, worst 0.750 ms over 2 calls"));
  // Only the observer that was there at the prepare step has a pass marked.
  EXPECT_EQ(out.str().find("(prepare)"), out.str().rfind("(prepare)"));
}

}  // namespace
}  // namespace kiv::host
