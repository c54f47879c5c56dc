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

// Indices into checkStressRun's results, in its order.
enum Check { kPreparePass, kSameValues, kNoRepeats, kLastValue, kOneWorker };

struct Case {
  const char* what;
  std::vector<std::string> logs;
  bool lastEventValue;
  std::vector<int> failing;
};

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
      {"a pass that does not repeat the value heard before", {"101|01", "1|01"}, true,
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
        checkStressRun(logs(row.logs), row.lastEventValue, hostThreads());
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
  const auto results = checkStressRun(logs({"0|1", "0|110"}), false, hostThreads());
  EXPECT_EQ(results[kNoRepeats].detail, "observer-2 heard on twice in a row (calls 2 and 3)");
  EXPECT_EQ(results[kSameValues].detail,
            "from the prepare step on observer-2 heard 4 values, observer-1 heard 2");
}

TEST_F(StressChecksTest, CallsOnAHostThreadOrOnTwoThreadsFail) {
  std::vector<ObserverLog> onHost = logs({"0|10", "0|10"});
  onHost[1].heard[2].thread = std::this_thread::get_id();
  const auto hostResults = checkStressRun(onHost, false, hostThreads());
  EXPECT_FALSE(hostResults[kOneWorker].passed);
  EXPECT_THAT(hostResults[kOneWorker].detail, HasSubstr("observer-2's call 3 came on a thread of the host"));

  kiv::testing::Latch release;
  std::thread otherWorker([&release] { release.wait(); });
  std::vector<ObserverLog> split = logs({"0|10", "0|10"});
  split[0].heard[1].thread = otherWorker.get_id();
  const auto splitResults = checkStressRun(split, false, hostThreads());
  release.open();
  otherWorker.join();
  EXPECT_FALSE(splitResults[kOneWorker].passed);
  EXPECT_THAT(splitResults[kOneWorker].detail, HasSubstr("observer-1's call 2 came on another thread"));

  EXPECT_TRUE(checkStressRun(logs({"0|10"}), false, hostThreads())[kOneWorker].passed);
}

}  // namespace
}  // namespace kiv::host
