#include "module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "broker_control.h"
#include "lifecycle.h"
#include "recording_observer.h"
#include "tarv_testing.h"
#include "worker_fixture.h"

namespace kiv::dvcprx::tarv::maintenance {

struct ModuleTestApi {
  static Module::InnerData& data(Module& module) { return module.inner.get(); }
  static std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject(Module& module) {
    return module.activeObject;
  }
};

namespace {

using kiv::iface::qel2::Step;
using kiv::iface::tarvimaintenance::IMaintenanceBroker;
using kiv::testing::Heard;
using kiv::testing::RecordingObserver;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::chrono::seconds kStepTimeout{30};

// Withdraws a registration that a test left behind (a module released without terminate).
struct BrokerCleanup : IMaintenanceBroker {
  using IMaintenanceBroker::UnregisterServer;
};

class ModuleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    kiv::broker_control::setRegistrationListener(nullptr);
    if (module) kiv::iface::qel2::runStep(*module, Step::Terminate, kStepTimeout);
    module.reset();
    BrokerCleanup::UnregisterServer();
  }

  template <typename Work>
  auto onWorker(Work work) -> decltype(work()) {
    return kiv::testing::runOnWorker(*worker, std::move(work));
  }

  void run(std::initializer_list<Step> steps) {
    for (const Step step : steps) {
      ASSERT_TRUE(kiv::iface::qel2::runStep(*module, step, kStepTimeout))
          << kiv::iface::qel2::stepName(step) << " was not confirmed";
    }
  }

  Module::InnerData& data() { return ModuleTestApi::data(*module); }

  std::unique_ptr<Module> module = std::make_unique<Module>();
  std::shared_ptr<kiv::iface::ao::IActiveObject> worker = ModuleTestApi::activeObject(*module);
  std::shared_ptr<std::vector<Heard>> log = std::make_shared<std::vector<Heard>>();
};

TEST_F(ModuleTest, ConstructionPostsAndTracesNothing) {
  kiv::testing::RecordCapture capture(9);
  Module another;
  const auto activeObject = ModuleTestApi::activeObject(another);
  EXPECT_EQ(activeObject->name(), "TARV_MAINTENANCE");
  EXPECT_EQ(activeObject->pendingTasks(), 0u);
  EXPECT_EQ(activeObject->executedTasks(), 0u);
  EXPECT_THAT(capture.records(), IsEmpty());
}

TEST_F(ModuleTest, OverridesReturnBeforeTheirWorkAndConfirmFromTheWorker) {
  const std::thread::id workerThread = onWorker([] { return std::this_thread::get_id(); });
  const Step overridden[] = {Step::Init, Step::Register,   Step::Connect,  Step::Prepare,
                             Step::Stop, Step::Disconnect, Step::Terminate};
  kiv::testing::Latch release;
  worker->post([&release] { release.wait(); });
  for (const Step step : overridden) {
    kiv::iface::qel2::callStep(*module, step);  // must not wait for the held worker
    EXPECT_EQ(kiv::iface::qel2::confirmationCount(*module, step), 0u);
  }
  EXPECT_EQ(IMaintenanceBroker::GetBroker(), nullptr);  // no step's work has run
  release.open();
  for (const Step step : overridden) {
    ASSERT_TRUE(kiv::iface::qel2::waitForConfirmations(*module, step, 1, kStepTimeout));
    EXPECT_EQ(kiv::iface::qel2::lastConfirmationThread(*module, step), workerThread)
        << kiv::iface::qel2::stepName(step);
  }
}

TEST_F(ModuleTest, TheWorkOfAStepIsDoneBeforeItsConfirmation) {
  run({Step::Init});
  EXPECT_EQ(IMaintenanceBroker::GetBroker(), nullptr);
  run({Step::Register});
  EXPECT_NE(IMaintenanceBroker::GetBroker(), nullptr);
  run({Step::Terminate});
  EXPECT_EQ(IMaintenanceBroker::GetBroker(), nullptr);
}

TEST_F(ModuleTest, TracingWritesOneRecordPerOverriddenStep) {
  kiv::testing::RecordCapture capture(1);
  for (const Step step : kiv::iface::qel2::kLifecycleOrder) run({step});
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.component, "TARV");
    EXPECT_EQ(record.kind, kiv::dml::Record::Kind::Trace);
    EXPECT_THAT(record.file, HasSubstr("module.cpp"));
    written.emplace_back(record.function, record.text);
  }
  const std::string prefix = "kiv::dvcprx::tarv::maintenance::Module::";
  std::vector<std::pair<std::string, std::string>> expected;
  for (const char* step : {"initModule", "registerModule", "connectModule", "prepareModule",
                           "stopModule", "disconnectModule", "terminateModule"}) {
    expected.emplace_back(prefix + step, step);
  }
  EXPECT_EQ(written, expected);
}

TEST_F(ModuleTest, TracingOffWritesNothing) {
  kiv::testing::RecordCapture capture(0);
  for (const Step step : kiv::iface::qel2::kLifecycleOrder) run({step});
  EXPECT_THAT(capture.records(), IsEmpty());
}

TEST_F(ModuleTest, InitCreatesThreeObjectsSharingOneState) {
  run({Step::Init});
  onWorker([&] {
    ASSERT_TRUE(data().state && data().server && data().engineClient);
    EXPECT_EQ(data().state.use_count(), 3);  // the module, the Server, the Engine client
    data().server->subscribe(0, std::make_shared<RecordingObserver>("A", log));
  });
  // An engine event through the Engine client reaches an observer subscribed at the Server.
  onWorker([&] { data().engineClient->onConnectionMode(kiv::iface::tuifi::ConnectionMode_Online); });
  EXPECT_THAT(*log, ElementsAre(Heard{"A", true}));
}

TEST_F(ModuleTest, ASecondInitReplacesAllThree) {
  run({Step::Init});
  struct Earlier {
    std::weak_ptr<State> state;
    std::weak_ptr<Server> server;
    std::weak_ptr<EngineClient> engineClient;
  };
  const Earlier earlier = onWorker([&] {
    return Earlier{data().state, data().server, data().engineClient};
  });
  run({Step::Init});
  EXPECT_TRUE(earlier.state.expired());
  EXPECT_TRUE(earlier.server.expired());
  EXPECT_TRUE(earlier.engineClient.expired());
  onWorker([&] { EXPECT_EQ(data().state.use_count(), 3); });
}

TEST_F(ModuleTest, TerminateUnregistersAfterTheEngineClientWentAndBeforeServerAndState) {
  run({Step::Init, Step::Register, Step::Connect});
  struct Objects {
    std::weak_ptr<State> state;
    std::weak_ptr<Server> server;
    std::weak_ptr<EngineClient> engineClient;
  };
  const Objects objects = onWorker([&] {
    return Objects{data().state, data().server, data().engineClient};
  });
  std::vector<std::string> seenAtUnregister;
  kiv::broker_control::setRegistrationListener([&](bool registered) {
    if (registered) return;
    seenAtUnregister.push_back(objects.engineClient.expired() ? "engine client gone"
                                                              : "engine client alive");
    seenAtUnregister.push_back(objects.server.expired() ? "server gone" : "server alive");
    seenAtUnregister.push_back(objects.state.expired() ? "state gone" : "state alive");
  });
  run({Step::Disconnect, Step::Terminate});
  EXPECT_THAT(seenAtUnregister,
              ElementsAre("engine client gone", "server alive", "state alive"));
  EXPECT_TRUE(objects.server.expired());
  EXPECT_TRUE(objects.state.expired());
  onWorker([&] {
    EXPECT_EQ(data().state, nullptr);
    EXPECT_EQ(data().server, nullptr);
    EXPECT_EQ(data().engineClient, nullptr);
  });
}

TEST_F(ModuleTest, ReleasingTheModuleWithoutTerminateUnregistersNothing) {
  run({Step::Init, Step::Register, Step::Connect});
  const std::weak_ptr<EngineClient> engineClient = onWorker([&] {
    return std::weak_ptr<EngineClient>(data().engineClient);
  });
  int unregistrations = 0;
  kiv::broker_control::setRegistrationListener([&](bool registered) {
    if (!registered) ++unregistrations;
  });
  module.reset();
  EXPECT_EQ(unregistrations, 0);
  EXPECT_TRUE(engineClient.expired());
  // The broker still holds the Server, and the Server its State.
  EXPECT_NE(IMaintenanceBroker::GetBroker(), nullptr);
}

TEST_F(ModuleTest, PrepareTellsSubscribersTheCurrentFlagAndStopDropsThem) {
  run({Step::Init, Step::Register});
  run({Step::Prepare});  // nobody subscribed: nobody called
  EXPECT_THAT(*log, IsEmpty());

  IMaintenanceBroker::GetBroker()->subscribe(0, std::make_shared<RecordingObserver>("A", log));
  run({Step::Connect});
  onWorker([&] { data().engineClient->onConnectionStatus(kiv::iface::tuifi::ConnectionStatus_Lost); });
  run({Step::Prepare});
  EXPECT_THAT(*log, ElementsAre(Heard{"A", true}, Heard{"A", true}));

  log->clear();
  run({Step::Stop, Step::Prepare});
  EXPECT_THAT(*log, IsEmpty());
}

TEST_F(ModuleTest, StepsBeforeAnyInitAreConfirmedAndDoNothing) {
  run({Step::Register, Step::Connect, Step::Prepare, Step::Stop, Step::Disconnect,
       Step::Terminate});
  EXPECT_EQ(IMaintenanceBroker::GetBroker(), nullptr);
  onWorker([&] {
    EXPECT_EQ(data().state, nullptr);
    EXPECT_EQ(data().server, nullptr);
    EXPECT_EQ(data().engineClient, nullptr);
  });
}

TEST_F(ModuleTest, InheritedStepsConfirmThemselvesAndLeaveTheDataAlone) {
  run({Step::Init});
  const auto state = onWorker([&] { return std::weak_ptr<State>(data().state); });
  run({Step::InfraRegister, Step::RecoverInternal, Step::RecoverSynchronize, Step::RecoverCleanup,
       Step::StartupExternal, Step::Start, Step::InfraStop});
  onWorker([&] { EXPECT_EQ(data().state, state.lock()); });
  EXPECT_EQ(IMaintenanceBroker::GetBroker(), nullptr);
}

// The reported function names of the module's guarded data, on every compiler.
TEST(ModuleInnerNamesDeathTest, GetOffTheWorkerIsFatalUnderEachInstancesName) {
  auto activeObject =
      kiv::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject("TARV_MAINTENANCE");
  kiv::iface::ao::Inner<Module::InnerData> module(activeObject);
  kiv::iface::ao::Inner<State::InnerData> state(activeObject);
  kiv::iface::ao::Inner<EngineClient::InnerData> engineClient(activeObject);
  const std::string illegal = ">::get: fatal error 11504: Illegal access: active object thread required";
  EXPECT_DEATH(module.get(), HasSubstr("kiv::iface::ao::Inner<struct "
                                       "kiv::dvcprx::tarv::maintenance::Module::InnerData" + illegal));
  EXPECT_DEATH(state.get(), HasSubstr("kiv::iface::ao::Inner<struct "
                                      "kiv::dvcprx::tarv::maintenance::State::InnerData" + illegal));
  EXPECT_DEATH(engineClient.get(),
               HasSubstr("kiv::iface::ao::Inner<struct "
                         "kiv::dvcprx::tarv::maintenance::EngineClient::InnerData" + illegal));
}

}  // namespace
}  // namespace kiv::dvcprx::tarv::maintenance
