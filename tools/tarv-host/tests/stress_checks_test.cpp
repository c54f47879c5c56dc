#include "stress_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tarv_testing.h"

namespace kiv::host {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A log written as the values heard, '1' on and '0' off, with a '|' where the module confirmed
// its prepare step: "100|10" heard on, off, then off at the prepare step, then on and off.
ObserverLog parseLog(const std::string& name, const std::string& text, std::thread::id thread) {
  ObserverLog log{name, {}};
  bool confirmed = false;
  double at = 0;
  for (const char c : text) {
    if (c == '|') {
      confirmed = true;
      continue;
    }
    log.heard.push_back({at += 1, c == '1', confirmed, thread});
  }
  return log;
}

// Indices into the checker's results, in its order.
enum Check { kPreparePass, kSameValues, kNoRepeats, kLastValue, kOneWorker };

struct Case {
  const char* what;
  std::vector<std::string> logs;
  bool lastEventValue;
  std::vector<int> failing;
};

// What a checker says of `logs` fed to it as the module's worker calls the observers: every
// call before the prepare step's confirmation first, then from it on one pass over the
// observers per value, each observer's n-th value after the confirmation in the n-th pass.
std::vector<CheckResult> checkLogs(const std::vector<ObserverLog>& logs, bool lastEventValue,
                                   const std::vector<std::thread::id>& hostThreads) {
  std::vector<std::string> names;
  for (const ObserverLog& log : logs) names.push_back(log.name);
  StressChecker checker(names);
  for (const std::thread::id thread : hostThreads) checker.addHostThread(thread);
  std::vector<std::size_t> next(logs.size(), 0);
  for (std::size_t i = 0; i < logs.size(); ++i) {
    for (; next[i] < logs[i].heard.size() && !logs[i].heard[next[i]].prepareConfirmed; ++next[i]) {
      const FlagCall& call = logs[i].heard[next[i]];
      checker.heard(i, call.value, false, call.thread, call.atMs);
    }
  }
  for (bool more = true; more;) {
    more = false;
    for (std::size_t i = 0; i < logs.size(); ++i) {
      if (next[i] == logs[i].heard.size()) continue;
      const FlagCall& call = logs[i].heard[next[i]++];
      checker.heard(i, call.value, call.prepareConfirmed, call.thread, call.atMs);
      more = true;
    }
  }
  return checker.results(lastEventValue);
}

class StressChecksTest : public ::testing::Test {
 protected:
  // A thread that stands for the module's worker, alive for the whole test so its id is its
  // own.
  void SetUp() override {
    worker_ = std::thread([this] { release_.wait(); });
  }
  void TearDown() override {
    release_.open();
    worker_.join();
  }

  std::vector<ObserverLog> logs(const std::vector<std::string>& texts) const {
    std::vector<ObserverLog> result;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      result.push_back(parseLog("observer-" + std::to_string(i + 1), texts[i], worker_.get_id()));
    }
    return result;
  }

  std::vector<std::thread::id> hostThreads() const { return {std::this_thread::get_id()}; }

  kiv::testing::Latch release_;
  std::thread worker_;
};

TEST_F(StressChecksTest, EachFaultFailsItsOwnCheck) {
  const Case cases[] = {
      {"a clean run", {"100|10", "00|10", "0|10"}, false, {}},
      {"events only after the prepare step", {"0|1010", "0|1010"}, false, {}},
      {"no pass at the prepare step", {"100|10", "|010"}, false, {kPreparePass}},
      {"a pass that does not repeat the value heard before",
       {"101|01", "1|01"},
       true,
       {kPreparePass}},
      {"a change missed after the prepare step", {"0|101", "0|1"}, true, {kSameValues}},
      {"passes that disagree", {"1|01", "0|10"}, true, {kSameValues, kLastValue}},
      {"a repeat after the prepare step", {"0|11"}, true, {kNoRepeats}},
      {"a repeat before the prepare step", {"1100|1"}, true, {kNoRepeats}},
      {"the last event not heard", {"0|1", "0|1"}, false, {kLastValue}},
      {"nothing heard at all", {""}, true, {kPreparePass, kLastValue}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    const std::vector<CheckResult> results =
        checkLogs(logs(row.logs), row.lastEventValue, hostThreads());
    ASSERT_EQ(results.size(), 5u);
    std::vector<int> failing;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!results[i].passed) {
        failing.push_back(static_cast<int>(i));
        EXPECT_FALSE(results[i].detail.empty()) << results[i].name;
      }
    }
    EXPECT_THAT(failing, ElementsAreArray(row.failing));
  }
}

TEST_F(StressChecksTest, DetailsNameTheObserverAndTheCalls) {
  const auto results = checkLogs(logs({"0|1", "0|110"}), false, hostThreads());
  EXPECT_EQ(results[kNoRepeats].detail, "observer-2 heard on twice in a row (calls 2 and 3)");
  EXPECT_EQ(results[kSameValues].detail,
            "from the prepare step on observer-2 heard 4 values, observer-1 heard 2");
}

TEST_F(StressChecksTest, CallsOnAHostThreadOrOnTwoThreadsFail) {
  std::vector<ObserverLog> onHost = logs({"0|10", "0|10"});
  onHost[1].heard[2].thread = std::this_thread::get_id();
  const auto hostResults = checkLogs(onHost, false, hostThreads());
  EXPECT_FALSE(hostResults[kOneWorker].passed);
  EXPECT_THAT(hostResults[kOneWorker].detail,
              HasSubstr("observer-2's call 3 came on a thread of the host"));

  kiv::testing::Latch release;
  std::thread otherWorker([&release] { release.wait(); });
  std::vector<ObserverLog> split = logs({"0|10", "0|10"});
  split[0].heard[1].thread = otherWorker.get_id();
  const auto splitResults = checkLogs(split, false, hostThreads());
  release.open();
  otherWorker.join();
  EXPECT_FALSE(splitResults[kOneWorker].passed);
  EXPECT_THAT(splitResults[kOneWorker].detail,
              HasSubstr("observer-1's call 2 came on another thread"));

  EXPECT_TRUE(checkLogs(logs({"0|10"}), false, hostThreads())[kOneWorker].passed);
}

TEST_F(StressChecksTest, AnObserverOutOfStepWithTheOthersFails) {
  // The second observer misses a pass and then hears one more: the same number in the end.
  StressChecker checker({"observer-1", "observer-2"});
  const std::thread::id worker = worker_.get_id();
  checker.heard(0, false, false, worker, 1);  // the prepare step's pass
  checker.heard(1, false, false, worker, 1);
  for (const bool value : {true, false, true}) checker.heard(0, value, true, worker, 2);
  for (const bool value : {true, false, true}) checker.heard(1, value, true, worker, 3);
  const auto results = checker.results(true);
  EXPECT_FALSE(results[kSameValues].passed);
  EXPECT_EQ(results[kSameValues].detail,
            "from the prepare step on observer-2 and observer-1 heard their values out of step");
}

TEST_F(StressChecksTest, WhatTheObserversHeardIsSummedUpAndEachChangeLoggedOnce) {
  StressChecker checker({"observer-1", "observer-2"});
  const std::thread::id worker = worker_.get_id();
  checker.heard(0, true, false, worker, 1);  // a change before the second subscribed
  checker.heard(0, true, false, worker, 2);  // the prepare step's pass, repeating it
  checker.heard(1, true, false, worker, 2.1);
  checker.heard(0, false, true, worker, 3);  // a change both hear
  checker.heard(1, false, true, worker, 3.1);
  const std::vector<ObserverSummary> summaries = checker.summaries();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].count, 3u);
  EXPECT_EQ(summaries[0].prepareAt, 1u);
  EXPECT_EQ(summaries[0].last, false);
  EXPECT_TRUE(summaries[0].values.empty());  // none kept
  EXPECT_EQ(summaries[1].count, 2u);
  EXPECT_EQ(summaries[1].prepareAt, 0u);
  // One entry per pass, at the time its first observer heard it; the pass is the last before
  // the confirmation.
  const std::vector<FlagCall> changes = checker.changes();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(checker.changeCount(), 3u);
  EXPECT_EQ(changes[0].atMs, 1);
  EXPECT_EQ(changes[1].atMs, 2);
  EXPECT_EQ(changes[2].atMs, 3);
  EXPECT_EQ(changes[2].value, false);
  EXPECT_EQ(preparePassIndex(changes), 1u);
  for (const CheckResult& result : checker.results(false)) {
    EXPECT_TRUE(result.passed) << result.name << ": " << result.detail;
  }
}

}  // namespace
}  // namespace kiv::host
