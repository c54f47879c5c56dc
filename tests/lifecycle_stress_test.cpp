// The module's two promises under load: data touched only on the worker, and no task or handler
// reaching an object that is gone. Engine threads fire all eleven kinds of event and component
// threads subscribe while the lifecycle runs; the sanitizer presets watch for races, leaks and
// freed memory, and the counts that can be seen are checked exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "ao_control.h"
#include "engine_simulator.h"
#include "flag_observer.h"
#include "lifecycle.h"
#include "module.h"
#include "tarvimaintenance.h"
#include "tuif_client.h"
#include "worker_fixture.h"

namespace {

using kiv::iface::qel2::Step;
using kiv::iface::tarvimaintenance::IMaintenanceBroker;
using kiv::testing::FlagObserver;
using kiv::tuifi::Event;
using kiv::tuifi::EventKind;

constexpr std::chrono::seconds kStepTimeout{60};

Event anyEvent(std::mt19937& random) {
  const auto kind = static_cast<EventKind>(random() % kiv::tuifi::kEventKindCount);
  const auto value = static_cast<std::int64_t>(random() % 4);
  return Event{kind, value, kind == EventKind::StartupEvent6 ? "text of event 6" : ""};
}

// Engine threads that deliver random events of all eleven kinds until each has made
// `callsPerThread` client calls or is stopped (deliveries while no session is open make no
// call), and count, per kind, the client calls their deliveries made.
class EngineLoad {
 public:
  explicit EngineLoad(std::size_t threads, std::size_t callsPerThread = 2000) {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this, i, callsPerThread] {
        std::mt19937 random(static_cast<unsigned>(i + 1));
        for (std::size_t calls = 0; calls < callsPerThread && !stop_.load();) {
          const Event event = anyEvent(random);
          const std::size_t made = kiv::tuifi::deliver(event);
          delivered_[static_cast<std::size_t>(event.kind)] += made;
          calls += made;
        }
      });
    }
  }
  ~EngineLoad() { stop(); }

  void stop() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  std::size_t delivered(EventKind kind) const {
    return delivered_[static_cast<std::size_t>(kind)].load();
  }
  std::size_t total() const {
    std::size_t sum = 0;
    for (const auto& count : delivered_) sum += count.load();
    return sum;
  }

 private:
  std::atomic<bool> stop_{false};
  std::array<std::atomic<std::size_t>, kiv::tuifi::kEventKindCount> delivered_{};
  std::vector<std::thread> threads_;
};

// Component threads that each subscribe up to `perThread` new observers through the broker
// (each observer once) and ask the server about itself, until stopped.
class SubscriberLoad {
 public:
  explicit SubscriberLoad(std::size_t threads, int perThread = 20) {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this, perThread] {
        for (int n = 0; n < perThread && !stop_.load();) {
          const auto broker = IMaintenanceBroker::GetBroker();
          if (!broker) {
            std::this_thread::yield();
            continue;
          }
          EXPECT_TRUE(broker->getServer(1)->isAvailable());
          auto observer = std::make_shared<FlagObserver>();
          broker->subscribe(1, observer);
          std::lock_guard<std::mutex> lock(mutex_);
          observers_.push_back(std::move(observer));
          ++n;
        }
      });
    }
  }
  ~SubscriberLoad() { stop(); }

  // Stops the threads; returns the observers whose subscribe had returned by now.
  std::vector<std::shared_ptr<FlagObserver>> stop() {
    stop_ = true;
    return finish();
  }

  // Lets every thread make all its subscriptions; returns the observers.
  std::vector<std::shared_ptr<FlagObserver>> finish() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return observers_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<FlagObserver>> observers_;
  std::vector<std::thread> threads_;
};

std::size_t adjacentRepeats(const std::vector<bool>& values) {
  std::size_t repeats = 0;
  for (std::size_t i = 1; i < values.size(); ++i) repeats += values[i] == values[i - 1];
  return repeats;
}

class LifecycleStressTest : public ::testing::Test {
 protected:
  void SetUp() override { kiv::tuifi::resetEngine(); }
  void TearDown() override { kiv::tuifi::resetEngine(); }

  void run(kiv::iface::qel2::IModule& module, std::initializer_list<Step> steps) {
    for (const Step step : steps) {
      ASSERT_TRUE(kiv::iface::qel2::runStep(module, step, kStepTimeout))
          << kiv::iface::qel2::stepName(step) << " was not confirmed";
    }
  }

  // Waits until the tasks posted so far to the worker of the module built last have run.
  static void flushNewestModuleWorker() {
    const auto workers = kiv::ao_control::liveActiveObjects("TARV_MAINTENANCE");
    ASSERT_FALSE(workers.empty());
    kiv::testing::flushWorker(*workers.back());
  }

  const int rounds = 25 * kiv::testing::testScale();
};

TEST_F(LifecycleStressTest, SubscriptionsAreListedOnceAndObserversHearEachChangeOnce) {
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    kiv::tuifi::resetEngine();
    auto module = std::make_unique<kiv::dvcprx::tarv::maintenance::Module>();
    std::vector<std::shared_ptr<FlagObserver>> early;
    std::vector<std::shared_ptr<FlagObserver>> late;
    {
      // Events and subscriptions arrive just before and just after register and connect.
      EngineLoad engine(3);
      SubscriberLoad earlySubscribers(3);
      run(*module,
          {Step::Init, Step::InfraRegister, Step::Register, Step::Connect, Step::RecoverInternal,
           Step::RecoverSynchronize, Step::RecoverCleanup, Step::StartupExternal});
      early = earlySubscribers.finish();  // all of them subscribed before the prepare step
      run(*module, {Step::Prepare, Step::Start});
      SubscriberLoad lateSubscribers(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the loads overlap
      late = lateSubscribers.stop();
      engine.stop();
    }
    // Two certain changes, heard by every observer listed by now: the flag ends on, then off.
    kiv::tuifi::deliver(Event::sessionEvent());
    kiv::tuifi::deliver(Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Online));
    kiv::tuifi::deliver(Event::sessionEvent());
    flushNewestModuleWorker();
    std::vector<std::vector<bool>> earlyHeard;
    std::vector<std::vector<bool>> lateHeard;
    for (const auto& observer : early) earlyHeard.push_back(observer->values());
    for (const auto& observer : late) lateHeard.push_back(observer->values());

    {
      // Events and subscriptions arrive just before and just after stop, disconnect and
      // terminate.
      EngineLoad engine(3);
      SubscriberLoad racingSubscribers(3);
      run(*module, {Step::Stop, Step::InfraStop, Step::Disconnect, Step::Terminate});
      for (const auto& observer : racingSubscribers.stop()) {
        EXPECT_EQ(adjacentRepeats(observer->values()), 0u);
      }
    }

    ASSERT_FALSE(early.empty());
    for (const std::vector<bool>& heard : earlyHeard) {
      // Listed once: the closing changes reached it once each.
      ASSERT_GE(heard.size(), 3u);  // the prepare pass and the two closing changes
      EXPECT_THAT(std::vector<bool>(heard.end() - 2, heard.end()),
                  ::testing::ElementsAre(true, false));
      EXPECT_LE(adjacentRepeats(heard), 1u);  // only the prepare pass repeats a value
    }
    for (const std::vector<bool>& heard : lateHeard) {
      ASSERT_GE(heard.size(), 2u);
      EXPECT_THAT(std::vector<bool>(heard.end() - 2, heard.end()),
                  ::testing::ElementsAre(true, false));
      EXPECT_EQ(adjacentRepeats(heard), 0u);
    }
    module.reset();
  }
}

// At the engine-interface level every event delivered while its handler was installed reaches
// the handler exactly once, also across repeated connects and disconnects under load.
class TuifClientStressTest : public kiv::testing::WorkerFixture {
 protected:
  void SetUp() override { kiv::tuifi::resetEngine(); }
  void TearDown() override {
    flush();
    kiv::tuifi::resetEngine();
  }
};

TEST_F(TuifClientStressTest, EveryDeliveredEventReachesItsHandlerOnce) {
  using namespace kiv::iface::tuifi;
  std::array<std::size_t, kiv::tuifi::kEventKindCount> handled{};  // worker only
  auto count = [&handled](EventKind kind) { ++handled[static_cast<std::size_t>(kind)]; };
  auto client = std::make_shared<kiv::dvcprx::tarv::TuifClient>(activeObject);
  const auto connectWithHandlers = [&] {
    client->qel2_connect("TARV_MAINTENANCE");
    client->setConnectionStatusHandler(
        [count](ConnectionStatus) { count(EventKind::ConnectionStatus); });
    client->setConnectionModeHandler([count](ConnectionMode) { count(EventKind::ConnectionMode); });
    client->setSessionEventHandler([count] { count(EventKind::SessionEvent); });
    client->setStartupEvent1Handler([count](StartupValue) { count(EventKind::StartupEvent1); });
    client->setStartupEvent2Handler([count](StartupValue) { count(EventKind::StartupEvent2); });
    client->setStartupEvent3Handler([count](StartupValue) { count(EventKind::StartupEvent3); });
    client->setStartupEvent4Handler([count](StartupValue) { count(EventKind::StartupEvent4); });
    client->setStartupEvent5Handler([count](StartupValue) { count(EventKind::StartupEvent5); });
    client->setStartupEvent6Handler([count](StartupCode, const std::string& text) {
      EXPECT_EQ(text, "text of event 6");
      count(EventKind::StartupEvent6);
    });
    client->setStartupEvent7Handler([count] { count(EventKind::StartupEvent7); });
    client->setStartupEvent8Handler([count](StartupValue) { count(EventKind::StartupEvent8); });
  };

  EngineLoad engine(4, 20000);
  // The rounds go on until the engine threads have reached at least one session, however slowly
  // they start (an emulator on a loaded machine).
  const auto deadline = std::chrono::steady_clock::now() + kiv::testing::kHangDeadline;
  for (int round = 0; round < 200 * kiv::testing::testScale() ||
                      (engine.total() == 0 && std::chrono::steady_clock::now() < deadline);
       ++round) {
    onWorker(connectWithHandlers);
    std::this_thread::yield();
    onWorker([&] { client->qel2_disconnect(); });
  }
  engine.stop();
  flush();  // the tasks of the last deliveries, and the release of the last clients

  std::size_t total = 0;
  for (std::size_t kind = 0; kind < kiv::tuifi::kEventKindCount; ++kind) {
    SCOPED_TRACE(kiv::tuifi::eventName(static_cast<EventKind>(kind)));
    EXPECT_EQ(onWorker([&] { return handled[kind]; }),
              engine.delivered(static_cast<EventKind>(kind)));
    total += engine.delivered(static_cast<EventKind>(kind));
  }
  EXPECT_GT(total, 0u);
  onWorker([&] { client.reset(); });
}

}  // namespace
