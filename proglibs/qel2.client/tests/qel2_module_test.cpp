#include "qel2_module.h"

#include <gtest/gtest.h>

#include <thread>

#include "lifecycle.h"

namespace {

using kiv::iface::qel2::IModule;
using kiv::iface::qel2::Step;

// A module that confirms its init step later, from another thread.
class DeferredInitModule : public kiv::iface::qel2::Module {
 public:
  explicit DeferredInitModule(const std::string& name) : Module(name) {}
  void initModule() override {}
  void confirmInitLater() {
    std::thread([this] { confirmInitModule(); }).join();
  }
};

TEST(GetModule, FindsTheOldestLiveModuleOfThatName) {
  EXPECT_EQ(kiv::iface::qel2::Module::GetModule("QEL2_TEST_A"), nullptr);
  {
    kiv::iface::qel2::Module first("QEL2_TEST_A");
    kiv::iface::qel2::Module other("QEL2_TEST_B");
    {
      kiv::iface::qel2::Module second("QEL2_TEST_A");
      EXPECT_EQ(kiv::iface::qel2::Module::GetModule("QEL2_TEST_A"), &first);
    }
    EXPECT_EQ(kiv::iface::qel2::Module::GetModule("QEL2_TEST_B"), &other);
    EXPECT_EQ(kiv::iface::qel2::Module::GetModule("qel2_test_a"), nullptr);
  }
  EXPECT_EQ(kiv::iface::qel2::Module::GetModule("QEL2_TEST_A"), nullptr);
}

TEST(Lifecycle, EveryStepOfThePlainBaseConfirmsItself) {
  kiv::iface::qel2::Module module("QEL2_TEST_PLAIN");
  for (const Step step : kiv::iface::qel2::kLifecycleOrder) {
    EXPECT_TRUE(kiv::iface::qel2::runStep(module, step, std::chrono::seconds(1)))
        << kiv::iface::qel2::stepName(step);
    EXPECT_EQ(kiv::iface::qel2::confirmationCount(module, step), 1u);
    EXPECT_EQ(kiv::iface::qel2::lastConfirmationThread(module, step), std::this_thread::get_id());
  }
}

TEST(Lifecycle, AConfirmationFromAnotherThreadIsAcceptedLater) {
  DeferredInitModule module("QEL2_TEST_DEFERRED");
  EXPECT_FALSE(kiv::iface::qel2::runStep(module, Step::Init, std::chrono::milliseconds(10)));
  module.confirmInitLater();
  EXPECT_TRUE(kiv::iface::qel2::waitForConfirmations(module, Step::Init, 1,
                                                     std::chrono::seconds(1)));
  EXPECT_NE(kiv::iface::qel2::lastConfirmationThread(module, Step::Init),
            std::this_thread::get_id());
}

TEST(Lifecycle, StepNamesFollowTheFrameworkOrder) {
  const char* const expected[] = {
      "initModule",       "infraRegisterModule",      "registerModule",
      "connectModule",    "recoverInternalModule",    "recoverSynchronizeModule",
      "recoverCleanupModule", "startupExternalModule", "prepareModule",
      "startModule",      "stopModule",               "infraStopModule",
      "disconnectModule", "terminateModule"};
  for (std::size_t i = 0; i < kiv::iface::qel2::kLifecycleOrder.size(); ++i) {
    EXPECT_STREQ(kiv::iface::qel2::stepName(kiv::iface::qel2::kLifecycleOrder[i]), expected[i]);
  }
}

}  // namespace
