/*
 * Exercises the diagnostics library through its C entry points and control functions, checking
 * level gating, record contents, escaping, the stop on a fatal record, and sinks called from
 * several threads. A record is built by one call, which returns a heap buffer, and handed to the
 * matching log call, which passes it to the sink, writes it to standard error and frees it. So
 * each built message goes to exactly one log call. Trace level and sink are process-wide state, so
 * each test sets up what it relies on. Fatal records abort, so they run inside death tests.
 */
#include "dml_dus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dus_control.h"
#include "fatal_report.h"
#include "tarv_testing.h"

namespace {

using kiv::dml::Record;
using kiv::testing::RecordCapture;

TEST(TraceEnabled, IsOnUpToTheSetLevel) {
  RecordCapture capture(2);
  // Level 0 is off whatever the setting, since a level must be above zero as well as within the
  // limit.
  EXPECT_EQ(trace_enabled(0), 0);
  EXPECT_NE(trace_enabled(1), 0);
  EXPECT_NE(trace_enabled(2), 0);
  EXPECT_EQ(trace_enabled(3), 0);
  kiv::dml::setTraceLevel(0);
  EXPECT_EQ(trace_enabled(1), 0);
}

TEST(TraceRecord, CarriesOriginComponentAndFormattedMessage) {
  RecordCapture capture(1);
  dus_trc_log("src/a.cpp", 42, "ns::Class::op", "TARV", dus_trc_msg("[value=%d,%s]", 7, "x"));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, Record::Kind::Trace);
  EXPECT_EQ(records[0].file, "src/a.cpp");
  EXPECT_EQ(records[0].line, 42);
  EXPECT_EQ(records[0].function, "ns::Class::op");
  EXPECT_EQ(records[0].component, "TARV");
  EXPECT_EQ(records[0].text, "[value=7,x]");
}

TEST(TraceRecord, AnArgumentIsNeverUsedAsAFormat) {
  RecordCapture capture(1);
  // The conversions sit in the argument, so they must come through as plain text; a second
  // formatting pass would act on %n.
  dus_trc_log("f", 1, "fn", "TOVAK", dus_trc_msg("[message=%s]", "%s%n%d"));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].text, "[message=%s%n%d]");
}

TEST(FormatRecord, KeepsEveryRecordOnOneLine) {
  // The text is eight characters with the backslash last. The literal is split after \x01 because
  // d is a hex digit and would otherwise join the escape.
  const Record record{Record::Kind::Trace,
                      false,
                      "f.cpp",
                      3,
                      "fn",
                      "TOVAK",
                      std::string("a\nb\rc\x01"
                                  "d\\",
                                  8)};
  EXPECT_EQ(kiv::dml::formatRecord(record), "TRC TOVAK f.cpp:3 fn: a\\nb\\rc\\x01d\\\\");
}

TEST(ErrorRecord, NonFatalRecordIsWrittenAndReturns) {
  RecordCapture capture;
  // Severity 2 gives the prefix "error 11504: ". The log call tells fatal records by their prefix
  // alone, so this one returns instead of aborting.
  dus_sds_log("f.cpp", 9, "fn", "TARV", dus_sds_fatal(2, 11504, "%s", "odd"));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].fatal);
  EXPECT_EQ(records[0].text, "error 11504: odd");
}

TEST(ErrorRecordDeathTest, FatalRecordIsWrittenThenStopsTheProcess) {
  EXPECT_DEATH(dus_sds_log("f.cpp", 9, "ns::fn", "TARV", dus_sds_fatal(1, 11504, "Bad %d", 5)),
               kiv::testing::IsFatalReport("TARV", "f.cpp", "ns::fn", "Bad 5"));
}

TEST(TraceRecord, ConcurrentWritersLoseNothing) {
  RecordCapture capture(1);
  constexpr int kThreads = 8;
  const int perThread = 200 * kiv::testing::testScale();
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([perThread] {
      for (int i = 0; i < perThread; ++i) {
        dus_trc_log("f", i, "fn", "TARV", dus_trc_msg("%d", i));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // At scale 1 this expects 8 * 200 = 1600 records; the joins above make the count final.
  EXPECT_EQ(capture.records().size(), static_cast<std::size_t>(kThreads * perThread));
}

// A sink that blocks inside one thread's record, as a test may make it to hold that thread
// where it is.
TEST(RecordSink, ASinkThatBlocksHoldsUpItsOwnThreadOnly) {
  RecordCapture capture(1);
  kiv::testing::Latch holding;
  kiv::testing::Latch release;
  std::atomic<bool> replacedBeforeRelease{false};
  std::atomic<bool> replaced{false};
  std::mutex othersMutex;
  std::vector<std::string> others;  // under othersMutex
  // The sink refers to this test's locals, so it has to be replaced before they go out of scope.
  kiv::dml::setRecordSink([&](const Record& record) {
    if (record.text == "hold") {
      holding.open();
      release.wait();
      replacedBeforeRelease = replaced.load();
      return;
    }
    // Needed because sinks run outside the library's lock and may be entered by several threads at
    // once.
    std::lock_guard<std::mutex> lock(othersMutex);
    others.push_back(record.text);
  });
  std::thread held([] { dus_trc_log("f", 1, "fn", "TARV", dus_trc_msg("hold")); });
  // Without this wait the next records could be logged before the other thread is inside the sink,
  // proving nothing.
  ASSERT_TRUE(holding.wait());

  // Records of other threads go through meanwhile.
  dus_trc_log("f", 2, "fn", "TARV", dus_trc_msg("meanwhile"));
  dus_sds_log("f", 3, "fn", "TARV", dus_sds_fatal(2, 11504, "%s", "not fatal"));
  {
    std::lock_guard<std::mutex> lock(othersMutex);
    // The order is fixed: both records came from this thread, and the sink runs before each log
    // call returns.
    EXPECT_EQ(others, (std::vector<std::string>{"meanwhile", "error 11504: not fatal"}));
  }

  // Replacing the sink waits for the call still running on the held thread: whatever the old
  // sink refers to may go once setRecordSink has returned.
  auto replacing = std::async(std::launch::async, [&] {
    kiv::dml::setRecordSink(nullptr);
    // Set only after setRecordSink returns, so the held sink call would read true if the
    // replacement had not waited for it.
    replaced = true;
  });
  EXPECT_EQ(replacing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.open();
  ASSERT_EQ(replacing.wait_for(kiv::testing::kHangDeadline), std::future_status::ready);
  held.join();
  EXPECT_FALSE(replacedBeforeRelease);
}

TEST(ErrorRecordDeathTest, AFatalRecordStopsTheProcessWhileAnotherThreadIsInsideTheSink) {
  EXPECT_DEATH(
      {
        kiv::testing::Latch holding;
        // Set up before the hold: a thread stopped with the process while it sets up a
        // condition variable would leave the process's end waiting (under mingw-w64).
        kiv::testing::Latch never;
        never.wait(std::chrono::milliseconds(0));
        kiv::dml::setRecordSink([&](const Record& record) {
          // The fatal record passes through this same sink, so it must return at once for the
          // abort to be reached.
          if (record.text != "hold") return;
          holding.open();
          // Held here until the deadline, then ends the process without the report.
          never.wait();
          // Reached only if the abort never came; the missing report then fails the death test.
          std::_Exit(3);
        });
        std::thread([] { dus_trc_log("f", 1, "fn", "TARV", dus_trc_msg("hold")); }).detach();
        if (!holding.wait()) std::_Exit(3);
        dus_sds_log("f.cpp", 9, "ns::fn", "TARV", dus_sds_fatal(1, 11504, "%s", "Stop"));
      },
      kiv::testing::IsFatalReport("TARV", "f.cpp", "ns::fn", "Stop"));
}

}  // namespace
