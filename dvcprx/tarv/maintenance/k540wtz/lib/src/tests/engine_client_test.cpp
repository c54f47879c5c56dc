/*
 * These tests drive an EngineClient with simulated engine events and check what an observer of its
 * State hears and which library calls the simulator recorded. The client and the State are used on
 * the worker, while the tests deliver most events from their own thread; an event becomes a task
 * for the worker, so a test flushes before it reads the log. The simulated engine is shared by the
 * whole process, which is why the fixture resets it both before and after use.
 */
#include "engine_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_simulator.h"
#include "fatal_report.h"
#include "shared_log_observer.h"
#include "worker_fixture.h"

namespace kiv::dvcprx::tarv::maintenance {

namespace {

using kiv::iface::tuifi::ConnectionMode;
using kiv::iface::tuifi::ConnectionStatus;
using kiv::testing::LoggedFlag;
using kiv::testing::SharedLogObserver;
using kiv::tuifi::Event;
using kiv::tuifi::LibraryCall;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class EngineClientTest : public kiv::testing::WorkerFixture {
 protected:
  // The work sits in start() and finish() so that a test looping over cases can renew everything
  // for each case.
  void SetUp() override { start(); }
  void TearDown() override { finish(); }

  // A new State with observer A, and a new Engine client on it.
  void start() {
    kiv::tuifi::resetEngine();
    // Emptied and not replaced, since observers hold a pointer to this same vector.
    log->clear();
    onWorker([&] {
      state = std::make_shared<State>(activeObject);
      state->addObserver(std::make_shared<SharedLogObserver>("A", log));
      client = std::make_shared<EngineClient>(activeObject, state);
    });
  }

  void finish() {
    // Released on the worker, so the release cannot fall in the middle of an event task that is
    // using the client.
    onWorker([&] { client.reset(); });
    flush();  // event tasks still queued run before the engine frees their clients
    kiv::tuifi::resetEngine();
    onWorker([&] { state.reset(); });
  }

  // Delivers engine events on the calling thread, then lets their tasks run.
  void deliver(std::initializer_list<Event> events) {
    for (const Event& event : events) kiv::tuifi::deliver(event);
    flush();
  }

  // Written by observers on the worker without a lock; the test thread reads it only after a flush
  // or a finished onWorker call.
  std::shared_ptr<std::vector<LoggedFlag>> log = std::make_shared<std::vector<LoggedFlag>>();
  std::shared_ptr<State> state;
  std::shared_ptr<EngineClient> client;
};

TEST_F(EngineClientTest, ModeAndStatusEventsSetTheFlagAndTheSessionEventClearsIt) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<LoggedFlag> heard;
  };
  // The log gets an entry only when the flag changes. In the last case four events give three
  // entries: Offline sets true, the first session event sets false, the second finds it false
  // already, and Disconnected sets true again.
  const Case cases[] = {
      {"mode then status: one pass",
       {Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Online),
        Event::connectionStatus(kiv::iface::tuifi::ConnectionStatus_Connected)},
       {{"A", true}}},
      {"session event after status: a pass with false",
       {Event::connectionStatus(kiv::iface::tuifi::ConnectionStatus_Lost), Event::sessionEvent()},
       {{"A", true}, {"A", false}}},
      {"session event while false: nothing", {Event::sessionEvent()}, {}},
      {"on, off, on",
       {Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Offline), Event::sessionEvent(),
        Event::sessionEvent(),
        Event::connectionStatus(kiv::iface::tuifi::ConnectionStatus_Disconnected)},
       {{"A", true}, {"A", false}, {"A", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp has already started one round, so each case first ends the round before it. A flag
    // left true by the first case would keep the second from hearing its first change.
    finish();
    start();
    onWorker([&] { client->connect(); });
    for (const Event& event : c.events) kiv::tuifi::deliver(event);
    flush();
    EXPECT_THAT(*log, ElementsAreArray(c.heard));
  }
}

TEST_F(EngineClientTest, AnyModeOrStatusValueSetsTheFlag) {
  // The flag follows from the arrival of the event and not from its value: 0 and -1 must give the
  // same single true as 1.
  const std::int32_t values[] = {0, 1, 2, 3, 77, -1, 0x7fffffff};
  for (const bool status : {false, true}) {
    for (const std::int32_t value : values) {
      SCOPED_TRACE((status ? "status " : "mode ") + std::to_string(value));
      finish();
      start();
      onWorker([&] { client->connect(); });
      deliver({status ? Event::connectionStatus(static_cast<ConnectionStatus>(value))
                      : Event::connectionMode(static_cast<ConnectionMode>(value))});
      EXPECT_THAT(*log, ElementsAre(LoggedFlag{"A", true}));
    }
  }
}

TEST_F(EngineClientTest, AnEventThatArrivesDuringConnectReachesTheInstalledHandler) {
  // The hook runs inside connect(), which occupies the worker. The event's task therefore waits in
  // the queue until connect() has returned, and by then the handlers are in place.
  kiv::tuifi::setCallHook([](const LibraryCall& call) {
    // The session is open and connect has not yet installed its handlers.
    if (call.kind == LibraryCall::Kind::CreateSession) {
      kiv::tuifi::deliver(Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Service));
    }
  });
  onWorker([&] { client->connect(); });
  flush();
  kiv::tuifi::setCallHook(nullptr);
  EXPECT_THAT(*log, ElementsAre(LoggedFlag{"A", true}));
}

TEST_F(EngineClientTest, ConnectOpensTheSessionUnderTheModuleName) {
  onWorker([&] { client->connect(); });
  const auto calls = kiv::tuifi::libraryCalls();
  // ASSERT ends the test on a wrong count, so calls[1] is never read out of range.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].kind, LibraryCall::Kind::CreateSession);
  EXPECT_EQ(calls[1].clientName, "TARV_MAINTENANCE");
  EXPECT_EQ(kiv::tuifi::openSessionCount(), 1u);
}

TEST_F(EngineClientTest, DisconnectClosesTheSessionAndTheFlagKeepsItsValue) {
  onWorker([&] { client->connect(); });
  deliver({Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Online)});
  onWorker([&] { client->disconnect(); });
  EXPECT_EQ(kiv::tuifi::libraryCalls().back().kind, LibraryCall::Kind::CloseSession);
  EXPECT_EQ(kiv::tuifi::openSessionCount(), 0u);
  onWorker([&] { EXPECT_EQ(client->dataForTesting().tuifClient, nullptr); });
  deliver({Event::sessionEvent()});  // no session: reaches nobody
  // This pass makes the flag's present value visible. The first true in the log came from the
  // Online event; the second shows that neither the disconnect nor the later session event cleared
  // the flag.
  onWorker([&] { state->notifyObservers(); });
  EXPECT_THAT(*log, ElementsAre(LoggedFlag{"A", true}, LoggedFlag{"A", true}));
}

TEST_F(EngineClientTest, ConnectAfterDisconnectOpensANewSession) {
  onWorker([&] {
    client->connect();
    client->disconnect();
    client->disconnect();  // nothing open: nothing happens
    client->connect();
  });
  deliver({Event::connectionStatus(kiv::iface::tuifi::ConnectionStatus_Connected)});
  EXPECT_THAT(*log, ElementsAre(LoggedFlag{"A", true}));
  std::vector<LibraryCall::Kind> kinds;
  for (const auto& call : kiv::tuifi::libraryCalls()) kinds.push_back(call.kind);
  using Kind = LibraryCall::Kind;
  // Three calls for the first connect, one for the first disconnect, none for the second, and
  // three for the new connect: seven in all.
  EXPECT_THAT(kinds,
              ElementsAre(Kind::Connect, Kind::CreateSession, Kind::RegisterEngineStartupClient,
                          Kind::CloseSession, Kind::Connect, Kind::CreateSession,
                          Kind::RegisterEngineStartupClient));
}

// Released without a disconnect, the Engine client leaves its handlers in a session client
// that the engine still holds and calls: they must not reach the Engine client (under
// AddressSanitizer a dangling reach fails here).
TEST_F(EngineClientTest, HandlersDoNothingOnceTheEngineClientIsGone) {
  onWorker([&] { client->connect(); });
  kiv::testing::Latch release;
  // Holding the worker fixes the queue order: the Online task, then the release of the client. The
  // Connected event's task is queued behind both, so it runs when the client is gone.
  activeObject->post([&release] { release.wait(); });
  kiv::tuifi::deliver(Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Online));  // queued
  activeObject->post([&] { client.reset(); });
  release.open();
  deliver({Event::connectionStatus(kiv::iface::tuifi::ConnectionStatus_Connected)});
  EXPECT_THAT(*log,
              ElementsAre(LoggedFlag{"A", true}));  // only the event queued before the release
}

// Every operation of the Engine client reaches its data through the thread check: called off
// the worker, each stops the process with the guarded data's report and nothing else.
TEST_F(EngineClientTest, EveryOperationOffTheWorkerIsFatal) {
  const auto report = kiv::testing::IsFatalReport(kiv::testing::innerFatal(
      EngineClient::InnerData::qualifiedName, kiv::testing::kIllegalAccess));
  struct Row {
    const char* operation;
    std::function<void()> statement;
  };
  const Row rows[] = {
      {"construction", [&] { std::make_shared<EngineClient>(activeObject, state); }},
      {"connect", [&] { client->connect(); }},
      {"disconnect", [&] { client->disconnect(); }},
      {"onConnectionStatus",
       [&] { client->onConnectionStatus(kiv::iface::tuifi::ConnectionStatus_Lost); }},
      {"onConnectionMode",
       [&] { client->onConnectionMode(kiv::iface::tuifi::ConnectionMode_Online); }},
      {"onSessionEvent", [&] { client->onSessionEvent(); }},
  };
  // EXPECT_DEATH runs the statement in a child process, so the client here survives for the next
  // row. It was never connected, so the disconnect row also shows that the thread check comes
  // before the return for having nothing open.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    EXPECT_DEATH(row.statement(), report);
  }
}

}  // namespace
}  // namespace kiv::dvcprx::tarv::maintenance
