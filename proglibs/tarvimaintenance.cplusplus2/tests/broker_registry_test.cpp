/*
 * Drives the process-wide broker registration through a fake broker and checks what lookups, the
 * listener and the call point hook observe. All tests share that one registration, so each must
 * end with nothing registered and no hook set, or the next starts from the wrong state. Reference
 * counts serve as the evidence that the registry lets brokers go. The last test races lookups
 * against registration from several threads.
 */
#include "tarvimaintenance.h"

#include "broker_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using kiv::iface::tarvimaintenance::ComponentId;
using kiv::iface::tarvimaintenance::IMaintenanceBroker;
using kiv::iface::tarvimaintenance::IMaintenanceObserver;
using kiv::iface::tarvimaintenance::IMaintenanceServer;

// Its operations do nothing, since only its identity and lifetime matter here. The using
// declarations make the two registration calls public, so tests can reach them through this class.
class FakeBroker : public IMaintenanceBroker {
 public:
  std::shared_ptr<IMaintenanceServer> getServer(ComponentId) override { return nullptr; }
  void subscribe(ComponentId, std::shared_ptr<IMaintenanceObserver>) override {}
  using IMaintenanceBroker::RegisterServer;
  using IMaintenanceBroker::UnregisterServer;
};

TEST(BrokerRegistry, HandsOutTheRegisteredBrokerUntilUnregistered) {
  EXPECT_EQ(IMaintenanceBroker::GetBroker(), nullptr);
  auto first = std::make_shared<FakeBroker>();
  auto second = std::make_shared<FakeBroker>();
  const std::weak_ptr<FakeBroker> firstAlive = first;

  FakeBroker::RegisterServer(first);
  EXPECT_EQ(IMaintenanceBroker::GetBroker(), first);
  FakeBroker::RegisterServer(second);  // replaces and lets go of the first
  EXPECT_EQ(IMaintenanceBroker::GetBroker(), second);
  // Until here the local reference kept the first broker alive. Once it goes, the weak reference
  // expires only if the registry dropped its own on replacement.
  first.reset();
  EXPECT_TRUE(firstAlive.expired());

  FakeBroker::UnregisterServer();
  EXPECT_EQ(IMaintenanceBroker::GetBroker(), nullptr);
  EXPECT_EQ(second.use_count(), 1);
  FakeBroker::UnregisterServer();  // nothing registered: no effect
  EXPECT_EQ(IMaintenanceBroker::GetBroker(), nullptr);
}

// A scheduler's view of a registration: nothing has changed before the call, everything has
// after it, the listener included.
TEST(BrokerRegistry, RegisterAndUnregisterPassTheirCallPointsAroundTheirEffect) {
  using kiv::broker_control::CallPoint;
  std::vector<std::string> seen;
  const auto state = [] { return IMaintenanceBroker::GetBroker() ? "held" : "none"; };
  kiv::broker_control::setRegistrationListener([&](bool registered) {
    seen.push_back(std::string("listener ") + (registered ? "+" : "-"));
  });
  // The hook looks the broker up itself, which takes the registry's mutex, so this would deadlock
  // if hooks ran with that mutex held.
  kiv::broker_control::setCallPointHook([&](const char* call, CallPoint point) {
    seen.push_back(std::string(call) + (point == CallPoint::Before ? " before: " : " after: ") +
                   state());
  });
  FakeBroker::RegisterServer(std::make_shared<FakeBroker>());
  FakeBroker::UnregisterServer();
  // Both callbacks capture locals of this test by reference and must be removed before it ends.
  // The pair of calls that follows must add nothing to the six entries expected.
  kiv::broker_control::setCallPointHook(nullptr);
  kiv::broker_control::setRegistrationListener(nullptr);
  FakeBroker::RegisterServer(std::make_shared<FakeBroker>());
  FakeBroker::UnregisterServer();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"RegisterServer before: none", "listener +",
                                      "RegisterServer after: held", "UnregisterServer before: held",
                                      "listener -", "UnregisterServer after: none"}));
}

TEST(BrokerRegistry, LookupsOnOtherThreadsSeeEitherNothingOrALiveBroker) {
  auto broker = std::make_shared<FakeBroker>();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> seen{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        if (const auto current = IMaintenanceBroker::GetBroker()) {
          EXPECT_EQ(current, broker);
          ++seen;
        }
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    FakeBroker::RegisterServer(broker);
    FakeBroker::UnregisterServer();
  }
  // The 2000 rounds may pass without a reader catching the broker, so it stays registered until
  // one has; otherwise the test could end having compared nothing.
  FakeBroker::RegisterServer(broker);
  while (seen.load() == 0) std::this_thread::yield();
  done = true;
  for (auto& reader : readers) reader.join();
  FakeBroker::UnregisterServer();
  // Exact only because the readers are joined: a running one could still hold a copy from its
  // lookup.
  EXPECT_EQ(broker.use_count(), 1);
}

}  // namespace
