#include "module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "broker_control.h"
#include "engine_simulator.h"
#include "fatal_report.h"
#include "lifecycle.h"
#include "shared_log_observer.h"
#include "tarv_testing.h"
#include "worker_fixture.h"

namespace kiv::dvcprx::tarv::maintenance {
namespace {

using kiv::iface::qel2::Step;
using kiv::iface::tarvimaintenance::IMaintenanceBroker;
using kiv::testing::flushWorker;
using kiv::testing::LoggedFlag;
using kiv::testing::SharedLogObserver;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

constexpr std::chrono::seconds kStepTimeout{30};

// Withdraws a registration that a test left behind (a module released without terminate).
struct BrokerCleanup : IMaintenanceBroker {
  using IMaintenanceBroker::UnregisterServer;
};

// A Module of the test's own with its worker, and a log that the test's observers share.
// Leaves the broker and the engine as it found them: nothing registered, no session open.
class ModuleHarness {
 public:
  ModuleHarness() { kiv::tuifi::resetEngine(); }
  ~ModuleHarness() {
    kiv::broker_control::setRegistrationListener(nullptr);
    if (module) kiv::iface::qel2::runStep(*module, Step::Terminate, kStepTimeout);
    // What the engine and the broker still hold (sessions never closed, a Server never
    // unregistered) is released here, once the worker has run everything that refers to it.
    kiv::testing::flushWorker(*worker);
    BrokerCleanup::UnregisterServer();
    kiv::tuifi::resetEngine();
    module.reset();
  }
  ModuleHarness(const ModuleHarness&) = delete;
  ModuleHarness& operator=(const ModuleHarness&) = delete;

  template <typename Work>
  auto onWorker(Work work) -> decltype(work()) {
    return kiv::testing::runOnWorker(*worker, std::move(work));
  }

  // Worker thread only.
  Module::InnerData& data() { return module->dataForTesting(); }

  std::unique_ptr<Module> module = std::make_unique<Module>();
  std::shared_ptr<kiv::iface::ao::IActiveObject> worker = module->activeObjectForTesting();
  std::shared_ptr<std::vector<LoggedFlag>> log = std::make_shared<std::vector<LoggedFlag>>();
};

class ModuleTest : public ::testing::Test {
 protected:
  template <typename Work>
  auto onWorker(Work work) -> decltype(work()) {
    return harness.onWorker(std::move(work));
  }

  void run(std::initializer_list<Step> steps) {
    for (const Step step : steps) {
      ASSERT_TRUE(kiv::iface::qel2::runStep(*module, step, kStepTimeout))
          << kiv::iface::qel2::stepName(step) << " was not confirmed";
    }
  }
  void runAll() {
    ASSERT_TRUE(kiv::iface::qel2::runSteps(*module, Step::Init, Step::Terminate, kStepTimeout));
  }

  Module::InnerData& data() { return harness.data(); }

  ModuleHarness harness;
  std::unique_ptr<Module>& module = harness.module;
  std::shared_ptr<kiv::iface::ao::IActiveObject>& worker = harness.worker;
  std::shared_ptr<std::vector<LoggedFlag>>& log = harness.log;
};

// The module's life as a table, every step from every state, in the manner of a lifecycle
// state machine's transition tables: for each state that the framework's order passes through
// and each of the fourteen steps, what the module holds afterwards.

enum class From {
  Constructed,
  Initialized,   // the framework's order up to init
  Registered,    // ... up to register, then a subscriber came through the broker
  Connected,     // ... up to connect
  Prepared,      // ... up to prepare
  Stopped,       // ... up to stop
  Disconnected,  // ... up to disconnect
  Terminated,    // ... up to terminate
};

const char* nameOf(From state) {
  switch (state) {
    case From::Constructed:
      return "constructed";
    case From::Initialized:
      return "initialized";
    case From::Registered:
      return "registered";
    case From::Connected:
      return "connected";
    case From::Prepared:
      return "prepared";
    case From::Stopped:
      return "stopped";
    case From::Disconnected:
      return "disconnected";
    case From::Terminated:
      return "terminated";
  }
  return "?";
}

// The last step of the framework's order that leads to the state.
Step lastStepTo(From state) {
  switch (state) {
    case From::Constructed:
      break;
    case From::Initialized:
      return Step::Init;
    case From::Registered:
      return Step::Register;
    case From::Connected:
      return Step::Connect;
    case From::Prepared:
      return Step::Prepare;
    case From::Stopped:
      return Step::Stop;
    case From::Disconnected:
      return Step::Disconnect;
    case From::Terminated:
      return Step::Terminate;
  }
  return Step::Init;
}

// The module's State, Server and Engine client after a step, compared with before it.
enum class Objects { None, Kept, New };

std::ostream& operator<<(std::ostream& out, Objects objects) {
  static const char* const names[] = {"no objects", "objects kept", "new objects"};
  return out << names[static_cast<int>(objects)];
}

struct Facts {
  Objects objects;
  bool brokerRegistered;     // the broker library holds a Server
  std::size_t openSessions;  // engine sessions open in the engine library
  bool subscriberListed;     // the subscriber would hear a notification of the State
  bool subscriberHeard;      // the subscriber was called during the step (or the path)

  friend bool operator==(const Facts& a, const Facts& b) {
    return a.objects == b.objects && a.brokerRegistered == b.brokerRegistered &&
           a.openSessions == b.openSessions && a.subscriberListed == b.subscriberListed &&
           a.subscriberHeard == b.subscriberHeard;
  }
  friend std::ostream& operator<<(std::ostream& out, const Facts& facts) {
    return out << facts.objects << (facts.brokerRegistered ? ", broker registered" : ", no broker")
               << ", " << facts.openSessions << " sessions open"
               << (facts.subscriberListed ? ", subscriber listed" : ", subscriber not listed")
               << (facts.subscriberHeard ? ", subscriber heard" : ", subscriber heard nothing");
  }
};

constexpr bool kRegistered = true;
constexpr bool kListed = true;
constexpr bool kHeard = true;

// Objects::New here: the path created them.
const struct {
  From state;
  Facts facts;
} kStates[] = {
    // state, {objects, broker, sessions open, subscriber listed, subscriber heard}
    {From::Constructed, {Objects::None, false, 0, false, false}},
    {From::Initialized, {Objects::New, false, 0, false, false}},
    {From::Registered, {Objects::New, kRegistered, 0, kListed, false}},
    {From::Connected, {Objects::New, kRegistered, 1, kListed, false}},
    {From::Prepared, {Objects::New, kRegistered, 1, kListed, kHeard}},
    {From::Stopped, {Objects::New, kRegistered, 1, false, kHeard}},
    {From::Disconnected, {Objects::New, kRegistered, 0, false, kHeard}},
    {From::Terminated, {Objects::None, false, 0, false, kHeard}},
};

// The overridden steps. Every inherited step leaves every state as it is (checked below).
const struct {
  From state;
  Step step;
  Facts after;
} kTransitions[] = {
    // from, step, {objects, broker, sessions open, subscriber listed, subscriber heard}
    // A second init makes three new objects. The earlier Server stays registered, the earlier
    // session stays open: the module lets go of its references, the libraries keep theirs.
    {From::Constructed, Step::Init, {Objects::New, false, 0, false, false}},
    {From::Initialized, Step::Init, {Objects::New, false, 0, false, false}},
    {From::Registered, Step::Init, {Objects::New, kRegistered, 0, false, false}},
    {From::Connected, Step::Init, {Objects::New, kRegistered, 1, false, false}},
    {From::Prepared, Step::Init, {Objects::New, kRegistered, 1, false, false}},
    {From::Stopped, Step::Init, {Objects::New, kRegistered, 1, false, false}},
    {From::Disconnected, Step::Init, {Objects::New, kRegistered, 0, false, false}},
    {From::Terminated, Step::Init, {Objects::New, false, 0, false, false}},

    // Before init and after terminate a step finds no objects: no work, still confirmed.
    {From::Constructed, Step::Register, {Objects::None, false, 0, false, false}},
    {From::Initialized, Step::Register, {Objects::Kept, kRegistered, 0, false, false}},
    {From::Registered, Step::Register, {Objects::Kept, kRegistered, 0, kListed, false}},
    {From::Connected, Step::Register, {Objects::Kept, kRegistered, 1, kListed, false}},
    {From::Prepared, Step::Register, {Objects::Kept, kRegistered, 1, kListed, false}},
    {From::Stopped, Step::Register, {Objects::Kept, kRegistered, 1, false, false}},
    {From::Disconnected, Step::Register, {Objects::Kept, kRegistered, 0, false, false}},
    {From::Terminated, Step::Register, {Objects::None, false, 0, false, false}},

    // A connect while connected opens a second session; the first is never closed.
    {From::Constructed, Step::Connect, {Objects::None, false, 0, false, false}},
    {From::Initialized, Step::Connect, {Objects::Kept, false, 1, false, false}},
    {From::Registered, Step::Connect, {Objects::Kept, kRegistered, 1, kListed, false}},
    {From::Connected, Step::Connect, {Objects::Kept, kRegistered, 2, kListed, false}},
    {From::Prepared, Step::Connect, {Objects::Kept, kRegistered, 2, kListed, false}},
    {From::Stopped, Step::Connect, {Objects::Kept, kRegistered, 2, false, false}},
    {From::Disconnected, Step::Connect, {Objects::Kept, kRegistered, 1, false, false}},
    {From::Terminated, Step::Connect, {Objects::None, false, 0, false, false}},

    // Prepare tells a listed subscriber, and only one that is listed.
    {From::Constructed, Step::Prepare, {Objects::None, false, 0, false, false}},
    {From::Initialized, Step::Prepare, {Objects::Kept, false, 0, false, false}},
    {From::Registered, Step::Prepare, {Objects::Kept, kRegistered, 0, kListed, kHeard}},
    {From::Connected, Step::Prepare, {Objects::Kept, kRegistered, 1, kListed, kHeard}},
    {From::Prepared, Step::Prepare, {Objects::Kept, kRegistered, 1, kListed, kHeard}},
    {From::Stopped, Step::Prepare, {Objects::Kept, kRegistered, 1, false, false}},
    {From::Disconnected, Step::Prepare, {Objects::Kept, kRegistered, 0, false, false}},
    {From::Terminated, Step::Prepare, {Objects::None, false, 0, false, false}},

    {From::Constructed, Step::Stop, {Objects::None, false, 0, false, false}},
    {From::Initialized, Step::Stop, {Objects::Kept, false, 0, false, false}},
    {From::Registered, Step::Stop, {Objects::Kept, kRegistered, 0, false, false}},
    {From::Connected, Step::Stop, {Objects::Kept, kRegistered, 1, false, false}},
    {From::Prepared, Step::Stop, {Objects::Kept, kRegistered, 1, false, false}},
    {From::Stopped, Step::Stop, {Objects::Kept, kRegistered, 1, false, false}},
    {From::Disconnected, Step::Stop, {Objects::Kept, kRegistered, 0, false, false}},
    {From::Terminated, Step::Stop, {Objects::None, false, 0, false, false}},

    // Disconnect closes every session the Engine client's TUIF client has open.
    {From::Constructed, Step::Disconnect, {Objects::None, false, 0, false, false}},
    {From::Initialized, Step::Disconnect, {Objects::Kept, false, 0, false, false}},
    {From::Registered, Step::Disconnect, {Objects::Kept, kRegistered, 0, kListed, false}},
    {From::Connected, Step::Disconnect, {Objects::Kept, kRegistered, 0, kListed, false}},
    {From::Prepared, Step::Disconnect, {Objects::Kept, kRegistered, 0, kListed, false}},
    {From::Stopped, Step::Disconnect, {Objects::Kept, kRegistered, 0, false, false}},
    {From::Disconnected, Step::Disconnect, {Objects::Kept, kRegistered, 0, false, false}},
    {From::Terminated, Step::Disconnect, {Objects::None, false, 0, false, false}},

    // Terminate without disconnect leaves the session open: the engine keeps its clients.
    {From::Constructed, Step::Terminate, {Objects::None, false, 0, false, false}},
    {From::Initialized, Step::Terminate, {Objects::None, false, 0, false, false}},
    {From::Registered, Step::Terminate, {Objects::None, false, 0, false, false}},
    {From::Connected, Step::Terminate, {Objects::None, false, 1, false, false}},
    {From::Prepared, Step::Terminate, {Objects::None, false, 1, false, false}},
    {From::Stopped, Step::Terminate, {Objects::None, false, 1, false, false}},
    {From::Disconnected, Step::Terminate, {Objects::None, false, 0, false, false}},
    {From::Terminated, Step::Terminate, {Objects::None, false, 0, false, false}},
};

constexpr Step kInheritedSteps[] = {
    Step::InfraRegister,   Step::RecoverInternal, Step::RecoverSynchronize, Step::RecoverCleanup,
    Step::StartupExternal, Step::Start,           Step::InfraStop};

// One cell of the table: a new module, brought to a state, where a step can be run and what
// the module holds can be read.
class TableCase {
 public:
  TableCase() { remember(); }

  // The framework's order up to the state's last step, with a subscriber coming through the
  // broker as soon as the register step is confirmed.
  void bringTo(From state) {
    if (state == From::Constructed) return;
    class SubscribeAfterRegister : public kiv::iface::qel2::StepObserver {
     public:
      explicit SubscribeAfterRegister(std::shared_ptr<SharedLogObserver> subscriber)
          : subscriber_(std::move(subscriber)) {}
      void stepEnded(Step step, bool confirmed) override {
        if (step != Step::Register || !confirmed) return;
        const auto broker = IMaintenanceBroker::GetBroker();
        ASSERT_NE(broker, nullptr);
        broker->subscribe(0, subscriber_);
      }

     private:
      std::shared_ptr<SharedLogObserver> subscriber_;
    } subscribe(subscriber_);
    EXPECT_TRUE(kiv::iface::qel2::runSteps(*h_.module, Step::Init, lastStepTo(state), kStepTimeout,
                                           &subscribe));
  }

  void run(Step step) {
    EXPECT_TRUE(kiv::iface::qel2::runStep(*h_.module, step, kStepTimeout))
        << kiv::iface::qel2::stepName(step) << " was not confirmed";
  }

  // What the module holds now, against what it held when facts were last read (or at
  // construction).
  Facts facts() {
    Facts facts{};
    h_.onWorker([&] {
      Module::InnerData& data = h_.data();
      const Objects state = compare(data.state, before_.state);
      EXPECT_EQ(compare(data.server, before_.server), state) << "the Server against the State";
      EXPECT_EQ(compare(data.engineClient, before_.engineClient), state)
          << "the Engine client against the State";
      // The module, the Server and the Engine client share one State.
      if (data.state) {
        EXPECT_EQ(data.state.use_count(), 3);
      }
      facts.objects = state;
      facts.subscriberHeard = h_.log->size() > heardBefore_;
      // A notification of the State tells whether the subscriber is listed; its calls are no
      // part of what the module did.
      const std::size_t heard = h_.log->size();
      if (data.state) data.state->notifyObservers();
      facts.subscriberListed = h_.log->size() > heard;
      h_.log->resize(heard);
    });
    facts.brokerRegistered = IMaintenanceBroker::GetBroker() != nullptr;
    facts.openSessions = kiv::tuifi::openSessionCount();
    remember();
    return facts;
  }

 private:
  struct Held {
    std::weak_ptr<State> state;
    std::weak_ptr<Server> server;
    std::weak_ptr<EngineClient> engineClient;
  };

  template <typename T>
  static Objects compare(const std::shared_ptr<T>& now, const std::weak_ptr<T>& before) {
    if (!now) return Objects::None;
    return now == before.lock() ? Objects::Kept : Objects::New;
  }

  void remember() {
    h_.onWorker([&] {
      before_ = Held{h_.data().state, h_.data().server, h_.data().engineClient};
      heardBefore_ = h_.log->size();
    });
  }

  ModuleHarness h_;
  std::shared_ptr<SharedLogObserver> subscriber_ =
      std::make_shared<SharedLogObserver>("subscriber", h_.log);
  Held before_;
  std::size_t heardBefore_ = 0;
};

const Facts& factsOf(From state) {
  return std::find_if(std::begin(kStates), std::end(kStates),
                      [state](const auto& row) { return row.state == state; })
      ->facts;
}

TEST(ModuleLifecycleTable, TheFrameworkOrderLeadsToEachState) {
  for (const auto& row : kStates) {
    SCOPED_TRACE(nameOf(row.state));
    TableCase cell;
    cell.bringTo(row.state);
    EXPECT_EQ(cell.facts(), row.facts);
  }
}

TEST(ModuleLifecycleTable, EveryOverriddenStepFromEveryState) {
  for (const auto& row : kTransitions) {
    SCOPED_TRACE(std::string(kiv::iface::qel2::stepName(row.step)) + " from " + nameOf(row.state));
    TableCase cell;
    cell.bringTo(row.state);
    ASSERT_EQ(cell.facts(), factsOf(row.state));
    cell.run(row.step);
    EXPECT_EQ(cell.facts(), row.after);
  }
  // Each overridden step has its row from each state.
  EXPECT_EQ(std::size(kTransitions), std::size(kStates) * 7);
}

TEST(ModuleLifecycleTable, EveryInheritedStepFromEveryStateLeavesTheModuleAlone) {
  for (const auto& row : kStates) {
    for (const Step step : kInheritedSteps) {
      SCOPED_TRACE(std::string(kiv::iface::qel2::stepName(step)) + " from " + nameOf(row.state));
      TableCase cell;
      cell.bringTo(row.state);
      ASSERT_EQ(cell.facts(), row.facts);
      cell.run(step);
      const Facts unchanged{row.facts.objects == Objects::None ? Objects::None : Objects::Kept,
                            row.facts.brokerRegistered, row.facts.openSessions,
                            row.facts.subscriberListed, false};
      EXPECT_EQ(cell.facts(), unchanged);
    }
  }
}

TEST_F(ModuleTest, ConstructionPostsAndTracesNothing) {
  kiv::testing::RecordCapture capture(9);
  Module another;
  const auto activeObject = another.activeObjectForTesting();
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

TEST_F(ModuleTest, TracingWritesOneRecordPerOverriddenStep) {
  kiv::testing::RecordCapture capture(1);
  runAll();
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.component, "TARV");
    EXPECT_EQ(record.kind, kiv::dml::Record::Kind::Trace);
    EXPECT_THAT(record.file, EndsWith("module.cpp"));
    EXPECT_GT(record.line, 0);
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
  runAll();
  EXPECT_THAT(capture.records(), IsEmpty());
}

TEST_F(ModuleTest, InitCreatesThreeObjectsSharingOneState) {
  run({Step::Init});
  onWorker([&] {
    ASSERT_TRUE(data().state && data().server && data().engineClient);
    EXPECT_EQ(data().state.use_count(), 3);  // the module, the Server, the Engine client
    data().server->subscribe(0, std::make_shared<SharedLogObserver>("A", log));
  });
  // An engine event through the Engine client reaches an observer subscribed at the Server.
  onWorker(
      [&] { data().engineClient->onConnectionMode(kiv::iface::tuifi::ConnectionMode_Online); });
  EXPECT_THAT(*log, ElementsAre(LoggedFlag{"A", true}));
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
  struct Held {
    std::weak_ptr<State> state;
    std::weak_ptr<Server> server;
    std::weak_ptr<EngineClient> engineClient;
  };
  const Held objects = onWorker([&] {
    return Held{data().state, data().server, data().engineClient};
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
  EXPECT_THAT(seenAtUnregister, ElementsAre("engine client gone", "server alive", "state alive"));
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
  const std::weak_ptr<EngineClient> engineClient =
      onWorker([&] { return std::weak_ptr<EngineClient>(data().engineClient); });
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

// Whether prepare tells a subscriber, and whether stop drops it, is in the table; the value
// told is the flag's current one.
TEST_F(ModuleTest, PrepareTellsSubscribersTheCurrentFlag) {
  run({Step::Init, Step::Register});
  IMaintenanceBroker::GetBroker()->subscribe(0, std::make_shared<SharedLogObserver>("A", log));
  IMaintenanceBroker::GetBroker()->subscribe(1, std::make_shared<SharedLogObserver>("B", log));
  run({Step::Connect});
  onWorker(
      [&] { data().engineClient->onConnectionStatus(kiv::iface::tuifi::ConnectionStatus_Lost); });
  run({Step::Prepare});
  EXPECT_THAT(*log, ElementsAre(LoggedFlag{"A", true}, LoggedFlag{"B", true},    // the change
                                LoggedFlag{"A", true}, LoggedFlag{"B", true}));  // prepare
}

// Each posted step writes its trace record before its work: at the moment the record is
// written (the record sink runs on the worker, inside the step's task), the step's work has
// not yet happened; once the step is confirmed it has.
TEST_F(ModuleTest, EachStepWritesItsTraceRecordBeforeItsWork) {
  struct Row {
    Step step;
    // Whether the step's work is done; worker thread only.
    std::function<bool()> workDone;
  };
  const auto sessionsOpen = [] { return kiv::tuifi::openSessionCount(); };
  const Row rows[] = {
      {Step::Init, [this] { return data().state != nullptr; }},
      {Step::Register, [] { return IMaintenanceBroker::GetBroker() != nullptr; }},
      {Step::Connect, [&] { return sessionsOpen() == 1; }},
      {Step::Prepare, [this] { return !log->empty(); }},
      // Still listed observers hear a pass made now.
      {Step::Stop,
       [this] {
         const std::size_t heard = log->size();
         data().state->notifyObservers();
         return log->size() == heard;
       }},
      {Step::Disconnect, [&] { return sessionsOpen() == 0; }},
      {Step::Terminate, [this] { return data().state == nullptr; }},
  };
  kiv::testing::RecordCapture capture(1);
  for (const Row& row : rows) {
    const std::string operation = kiv::iface::qel2::stepName(row.step);
    SCOPED_TRACE(operation);
    int records = 0;
    bool doneAtRecord = true;
    kiv::dml::setRecordSink([&](const kiv::dml::Record& record) {
      if (record.text != operation) return;
      ++records;
      doneAtRecord = row.workDone();
    });
    run({row.step});
    kiv::dml::setRecordSink(nullptr);
    EXPECT_EQ(records, 1);
    EXPECT_FALSE(doneAtRecord) << "the work came before the trace record";
    EXPECT_TRUE(onWorker([&] { return row.workDone(); }));
    if (row.step == Step::Register) {
      IMaintenanceBroker::GetBroker()->subscribe(0, std::make_shared<SharedLogObserver>("A", log));
      flushWorker(*worker);
    }
  }
}

// An active object that disowns every thread: its tasks run when the test says so, on the
// test's thread, and isAoThread() answers false there.
class DisowningActiveObject : public kiv::iface::ao::IActiveObject {
 public:
  const std::string& name() const override { return name_; }
  std::size_t pendingTasks() const override { return tasks_.size(); }
  std::size_t executedTasks() const override { return 0; }
  void post(const std::function<void()>& task) override { tasks_.push_back(task); }
  bool isAoThread() const override { return false; }

  void runAll() {
    while (!tasks_.empty()) {
      const std::function<void()> task = std::move(tasks_.front());
      tasks_.erase(tasks_.begin());
      task();
    }
  }

 private:
  std::string name_ = kModuleName;
  std::vector<std::function<void()>> tasks_;
};

// Each step's task on a thread its active object disowns: init and register obtain the data
// before their trace record and so stop with the guarded data's report alone; the other five
// write their trace record first.
TEST(ModuleStepDeathTest, EachStepTaskOffItsThreadWritesItsRecordsInTheStepTablesOrder) {
  using kiv::testing::innerFatal;
  using kiv::testing::IsRecords;
  using kiv::testing::kIllegalAccess;
  using kiv::testing::traceRecord;
  const auto fatal = innerFatal(Module::InnerData::qualifiedName, kIllegalAccess);
  const std::string prefix = "kiv::dvcprx::tarv::maintenance::Module::";
  const auto traced = [&](const char* operation) {
    return traceRecord("TARV", "module.cpp", prefix + operation, operation);
  };
  struct Row {
    void (Module::*step)();
    const char* operation;
    std::vector<kiv::testing::ExpectedRecord> records;
  };
  const Row rows[] = {
      {&Module::initModule, "initModule", {fatal}},
      {&Module::registerModule, "registerModule", {fatal}},
      {&Module::connectModule, "connectModule", {traced("connectModule"), fatal}},
      {&Module::prepareModule, "prepareModule", {traced("prepareModule"), fatal}},
      {&Module::stopModule, "stopModule", {traced("stopModule"), fatal}},
      {&Module::disconnectModule, "disconnectModule", {traced("disconnectModule"), fatal}},
      {&Module::terminateModule, "terminateModule", {traced("terminateModule"), fatal}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    EXPECT_DEATH(
        {
          kiv::dml::setTraceLevel(1);
          const auto activeObject = std::make_shared<DisowningActiveObject>();
          Module module(activeObject);
          (module.*row.step)();
          activeObject->runAll();
        },
        IsRecords(row.records));
  }
}

// The reported function names of the module's guarded data, on every compiler.
TEST(ModuleInnerNamesDeathTest, GetOffTheWorkerIsFatalUnderEachInstancesName) {
  auto activeObject =
      kiv::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject("TARV_MAINTENANCE");
  kiv::iface::ao::Inner<Module::InnerData> module(activeObject);
  kiv::iface::ao::Inner<State::InnerData> state(activeObject);
  kiv::iface::ao::Inner<EngineClient::InnerData> engineClient(activeObject);
  using kiv::testing::innerFatal;
  using kiv::testing::IsFatalReport;
  using kiv::testing::kIllegalAccess;
  const struct {
    const char* data;
    std::function<void()> statement;
  } rows[] = {
      {"kiv::dvcprx::tarv::maintenance::Module::InnerData", [&] { module.get(); }},
      {"kiv::dvcprx::tarv::maintenance::State::InnerData", [&] { state.get(); }},
      {"kiv::dvcprx::tarv::maintenance::EngineClient::InnerData", [&] { engineClient.get(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data);
    EXPECT_DEATH(row.statement(), IsFatalReport(innerFatal(row.data, kIllegalAccess)));
  }
}

}  // namespace
}  // namespace kiv::dvcprx::tarv::maintenance
