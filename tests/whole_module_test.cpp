// The whole module as a host has it: the built library loaded by path, driven through the
// framework's fourteen steps, observers subscribed through the broker from other threads and
// engine events fired from the engine simulator's threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ao_control.h"
#include "engine_simulator.h"
#include "flag_observer.h"
#include "lifecycle.h"
#include "module_library.h"
#include "tarvimaintenance.h"
#include "worker_fixture.h"

namespace {

using kiv::iface::qel2::Step;
using kiv::iface::tarvimaintenance::IMaintenanceBroker;
using kiv::testing::FlagObserver;
using kiv::tuifi::Event;
using kiv::tuifi::LibraryCall;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::chrono::seconds kStepTimeout{30};

class WholeModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { kiv::tuifi::resetEngine(); }
  void TearDown() override { kiv::tuifi::resetEngine(); }

  void run(std::initializer_list<Step> steps) {
    for (const Step step : steps) {
      ASSERT_TRUE(kiv::iface::qel2::runStep(*module, step, kStepTimeout))
          << kiv::iface::qel2::stepName(step) << " was not confirmed";
    }
  }

  // Subscribes `observer` through the broker from a thread of its own, as another component.
  static void subscribeFromAnotherThread(const std::shared_ptr<FlagObserver>& observer) {
    std::thread([observer] {
      const auto broker = IMaintenanceBroker::GetBroker();
      ASSERT_NE(broker, nullptr);
      ASSERT_TRUE(broker->getServer(42)->isAvailable());
      broker->subscribe(42, observer);
    }).join();
  }

  // Waits until every task posted to the module's worker so far has run.
  static void flushModuleWorker() {
    const auto workers = kiv::ao_control::liveActiveObjects("TARV_MAINTENANCE");
    ASSERT_EQ(workers.size(), 1u);
    kiv::testing::flushWorker(*workers[0]);
  }

  kiv::iface::qel2::ModuleLibrary library{TARV_MODULE_LIBRARY_PATH};
  kiv::iface::qel2::IModule* module = library.getModule("TARV_MAINTENANCE");
};

TEST_F(WholeModuleTest, TheFlagFollowsTheEngineSessionFromInitToTerminate) {
  ASSERT_NE(module, nullptr);
  auto early = std::make_shared<FlagObserver>();
  auto second = std::make_shared<FlagObserver>();
  auto late = std::make_shared<FlagObserver>();

  run({Step::Init, Step::InfraRegister, Step::Register});
  subscribeFromAnotherThread(early);
  subscribeFromAnotherThread(second);
  run({Step::Connect, Step::RecoverInternal, Step::RecoverSynchronize, Step::RecoverCleanup,
       Step::StartupExternal, Step::Prepare});
  // The prepare step tells both the current flag.
  ASSERT_TRUE(early->waitFor(1));
  ASSERT_TRUE(second->waitFor(1));
  run({Step::Start});

  {
    kiv::tuifi::EngineThread engine;
    engine.post(Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Maintenance));  // on
    engine.post(
        Event::connectionStatus(kiv::iface::tuifi::ConnectionStatus_Connected));  // no change
    engine.post(Event::startupValue(3, 9).value());  // no handler: dropped
    engine.post(Event::sessionEvent());              // off
    engine.waitUntilIdle();
  }
  subscribeFromAnotherThread(late);
  kiv::tuifi::deliverFromThreads(
      std::vector<Event>(4, Event::connectionStatus(kiv::iface::tuifi::ConnectionStatus_Lost)),
      2);  // on once, whichever thread comes first
  ASSERT_TRUE(late->waitFor(1));
  run({Step::Stop});
  kiv::tuifi::deliver(Event::sessionEvent());  // the flag turns off, but nobody is listed
  flushModuleWorker();

  EXPECT_THAT(early->values(), ElementsAre(false, true, false, true));
  EXPECT_THAT(second->values(), ElementsAre(false, true, false, true));
  EXPECT_THAT(late->values(), ElementsAre(true));
  // Every observer was called on the module's one worker thread.
  const std::thread::id worker = early->threads().front();
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_THAT(early->threads(), Each(worker));
  EXPECT_THAT(late->threads(), Each(worker));

  run({Step::InfraStop, Step::Disconnect, Step::Terminate});
  EXPECT_EQ(IMaintenanceBroker::GetBroker(), nullptr);
  std::vector<std::pair<LibraryCall::Kind, std::string>> calls;
  for (const auto& call : kiv::tuifi::libraryCalls())
    calls.emplace_back(call.kind, call.clientName);
  using Kind = LibraryCall::Kind;
  EXPECT_THAT(calls, ElementsAre(std::pair{Kind::Connect, std::string()},
                                 std::pair{Kind::CreateSession, std::string("TARV_MAINTENANCE")},
                                 std::pair{Kind::RegisterEngineStartupClient,
                                           std::string("TARV_MAINTENANCE")},
                                 std::pair{Kind::CloseSession, std::string("TARV_MAINTENANCE")}));
  EXPECT_EQ(kiv::tuifi::openSessionCount(), 0u);
  // The module handed out its Server and event clients: the library stays loaded, and with it
  // the module, still known to the framework.
  library.unload();
  EXPECT_EQ(kiv::iface::qel2::Module::GetModule("TARV_MAINTENANCE"), module);
}

}  // namespace
