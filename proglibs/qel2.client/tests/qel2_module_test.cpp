#include "qel2_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle.h"

namespace {

using kiv::iface::qel2::IModule;
using kiv::iface::qel2::Step;

// A module that confirms its init step later, from another thread.
class DeferredInitModule : public kiv::iface::qel2::Module {
 public:
  explicit DeferredInitModule(const std::string& name) : Module(name) {}
  // Leaves out the base's immediate confirmation, so the step stays open until confirmInitLater.
  void initModule() override {}
  void confirmInitLater() {
    // Joining here means that the confirmation is recorded when the method returns, yet under the
    // id of a thread other than the caller's.
    std::thread([this] { confirmInitModule(); }).join();
  }
};

TEST(GetModule, FindsTheOldestLiveModuleOfThatName) {
  // Null here and again after the scope shows that the lookup follows the modules' lifetimes.
  EXPECT_EQ(kiv::iface::qel2::Module::GetModule("QEL2_TEST_A"), nullptr);
  {
    kiv::iface::qel2::Module first("QEL2_TEST_A");
    kiv::iface::qel2::Module other("QEL2_TEST_B");
    {
      kiv::iface::qel2::Module second("QEL2_TEST_A");
      // Both modules named QEL2_TEST_A are alive at this point, so the answer shows the order of
      // preference and not merely a match.
      EXPECT_EQ(kiv::iface::qel2::Module::GetModule("QEL2_TEST_A"), &first);
    }
    EXPECT_EQ(kiv::iface::qel2::Module::GetModule("QEL2_TEST_B"), &other);
    // Names differing only in case do not match.
    EXPECT_EQ(kiv::iface::qel2::Module::GetModule("qel2_test_a"), nullptr);
  }
  EXPECT_EQ(kiv::iface::qel2::Module::GetModule("QEL2_TEST_A"), nullptr);
}

TEST(Lifecycle, EveryStepOfThePlainBaseConfirmsItself) {
  kiv::iface::qel2::Module module("QEL2_TEST_PLAIN");
  for (const Step step : kiv::iface::qel2::kLifecycleOrder) {
    EXPECT_TRUE(kiv::iface::qel2::runStep(module, step, std::chrono::seconds(1)))
        << kiv::iface::qel2::stepName(step);
    // Exactly 1 shows that the base confirms once per call and that no other step's confirmation
    // was booked here.
    EXPECT_EQ(kiv::iface::qel2::confirmationCount(module, step), 1u);
    // The base confirms inside the call, hence on the test's own thread.
    EXPECT_EQ(kiv::iface::qel2::lastConfirmationThread(module, step), std::this_thread::get_id());
  }
}

TEST(Lifecycle, AConfirmationFromAnotherThreadIsAcceptedLater) {
  DeferredInitModule module("QEL2_TEST_DEFERRED");
  EXPECT_FALSE(kiv::iface::qel2::runStep(module, Step::Init, std::chrono::milliseconds(10)));
  module.confirmInitLater();
  EXPECT_TRUE(
      kiv::iface::qel2::waitForConfirmations(module, Step::Init, 1, std::chrono::seconds(1)));
  EXPECT_NE(kiv::iface::qel2::lastConfirmationThread(module, Step::Init),
            std::this_thread::get_id());
}

// A module that never confirms its connect step.
class SilentConnectModule : public kiv::iface::qel2::Module {
 public:
  explicit SilentConnectModule(const std::string& name) : Module(name) {}
  void connectModule() override {}
};

// Writes down what runSteps tells, one line per report.
class StepLog : public kiv::iface::qel2::StepObserver {
 public:
  // Each step adds a "call" line here and an outcome line in stepEnded, so the log shows order as
  // well as result.
  void stepCalled(Step step) override {
    lines.push_back(std::string("call ") + kiv::iface::qel2::stepName(step));
  }
  void stepEnded(Step step, bool confirmed) override {
    lines.push_back(std::string(kiv::iface::qel2::stepName(step)) +
                    (confirmed ? " confirmed" : " not confirmed"));
  }
  std::vector<std::string> lines;
};

TEST(Lifecycle, RunStepsRunsItsRangeInOrderAndStopsAtTheFirstStepNotConfirmed) {
  struct Row {
    Step first;
    Step last;
    bool silentConnect;
    bool result;
    std::vector<std::string> told;
  };
  const Row rows[] = {
      {Step::Register,
       Step::Register,
       false,
       true,
       {"call registerModule", "registerModule confirmed"}},
      {Step::Register,
       Step::RecoverInternal,
       false,
       true,
       {"call registerModule", "registerModule confirmed", "call connectModule",
        "connectModule confirmed", "call recoverInternalModule",
        "recoverInternalModule confirmed"}},
      {Step::InfraStop,
       Step::Terminate,
       false,
       true,
       {"call infraStopModule", "infraStopModule confirmed", "call disconnectModule",
        "disconnectModule confirmed", "call terminateModule", "terminateModule confirmed"}},
      {Step::InfraRegister,
       Step::Terminate,
       true,
       false,  // nothing after connect is called
       {"call infraRegisterModule", "infraRegisterModule confirmed", "call registerModule",
        "registerModule confirmed", "call connectModule", "connectModule not confirmed"}},
      {Step::Connect,
       Step::Connect,
       true,
       false,
       {"call connectModule", "connectModule not confirmed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(kiv::iface::qel2::stepName(row.first)) + " to " +
                 kiv::iface::qel2::stepName(row.last));
    std::unique_ptr<kiv::iface::qel2::Module> module =
        row.silentConnect ? std::make_unique<SilentConnectModule>("QEL2_TEST_RANGE")
                          : std::make_unique<kiv::iface::qel2::Module>("QEL2_TEST_RANGE");
    StepLog log;
    EXPECT_EQ(kiv::iface::qel2::runSteps(*module, row.first, row.last,
                                         std::chrono::milliseconds(10), &log),
              row.result);
    EXPECT_EQ(log.lines, row.told);
    // Steps outside the range are not run.
    for (const Step step : kiv::iface::qel2::kLifecycleOrder) {
      const std::string confirmed = std::string(kiv::iface::qel2::stepName(step)) + " confirmed";
      const bool told = std::find(log.lines.begin(), log.lines.end(), confirmed) != log.lines.end();
      EXPECT_EQ(kiv::iface::qel2::confirmationCount(*module, step), told ? 1u : 0u) << confirmed;
    }
  }
}

TEST(Lifecycle, RunStepsWithoutAnObserverRunsTheWholeOrder) {
  kiv::iface::qel2::Module module("QEL2_TEST_WHOLE");
  EXPECT_TRUE(
      kiv::iface::qel2::runSteps(module, Step::Init, Step::Terminate, std::chrono::seconds(1)));
  for (const Step step : kiv::iface::qel2::kLifecycleOrder) {
    EXPECT_EQ(kiv::iface::qel2::confirmationCount(module, step), 1u)
        << kiv::iface::qel2::stepName(step);
  }
}

TEST(Lifecycle, RunStepsRefusesARangeThatRunsBackwards) {
  kiv::iface::qel2::Module module("QEL2_TEST_BACKWARDS");
  StepLog log;
  EXPECT_THROW(kiv::iface::qel2::runSteps(module, Step::Connect, Step::Register,
                                          std::chrono::seconds(1), &log),
               std::invalid_argument);
  // An empty log and zero counts show that the range is checked before the first step, not
  // discovered halfway.
  EXPECT_TRUE(log.lines.empty());
  for (const Step step : kiv::iface::qel2::kLifecycleOrder) {
    EXPECT_EQ(kiv::iface::qel2::confirmationCount(module, step), 0u);
  }
}

TEST(Lifecycle, StepNamesFollowTheFrameworkOrder) {
  const char* const expected[] = {"initModule",
                                  "infraRegisterModule",
                                  "registerModule",
                                  "connectModule",
                                  "recoverInternalModule",
                                  "recoverSynchronizeModule",
                                  "recoverCleanupModule",
                                  "startupExternalModule",
                                  "prepareModule",
                                  "startModule",
                                  "stopModule",
                                  "infraStopModule",
                                  "disconnectModule",
                                  "terminateModule"};
  for (std::size_t i = 0; i < kiv::iface::qel2::kLifecycleOrder.size(); ++i) {
    EXPECT_STREQ(kiv::iface::qel2::stepName(kiv::iface::qel2::kLifecycleOrder[i]), expected[i]);
  }
}

}  // namespace
