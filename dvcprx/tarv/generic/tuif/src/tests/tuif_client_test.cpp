// TuifClient: the calls it makes into the engine library, the order in which it lets its
// references go, its handler setters, and the lifetime of the event clients behind it.
#include "tuif_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "engine_simulator.h"
#include "fatal_report.h"
#include "tarv_testing.h"
#include "engine_fixture.h"

namespace kiv::dvcprx::tarv {
namespace {

using kiv::iface::IReference;
using kiv::iface::tuifi::ConnectionMode;
using kiv::iface::tuifi::ConnectionStatus;
using kiv::iface::tuifi::IEngineStartupRegistration;
using kiv::iface::tuifi::StartupCode;
using kiv::iface::tuifi::StartupValue;
using kiv::testing::innerFatal;
using kiv::tuifi::Event;
using kiv::tuifi::LibraryCall;
using Kind = LibraryCall::Kind;

// Runs a TuifClient against the simulated engine library and compares three views: the library's
// record of calls, the references the client holds, and what its handlers received. Outside the
// death tests, operations on the client go through onWorker, because its data is guarded by the
// worker thread. A delivered event becomes a task on the worker, so a test flushes before it reads
// what the handlers recorded. The table in setterRows ties each setter to its event and handler
// field, and lifetime checks use weak pointers so that they keep nothing alive.
constexpr const char* kClientName = "TARV_MAINTENANCE";

// Which of session, startupRegistration, sessionClient, startupClient are set.
using HeldReferences = std::array<bool, 4>;
constexpr HeldReferences kConnected{true, true, true, true};
constexpr HeldReferences kDisconnected{false, false, false, false};

// Reads the guarded fields through the reference it is given, so it must run on the worker. It
// returns plain flags rather than pointers, so the result can be taken to the test thread without
// lengthening any lifetime.
HeldReferences held(const TuifClient::InnerData& data) {
  return {data.session != nullptr, data.startupRegistration != nullptr,
          data.sessionClient != nullptr, data.startupClient != nullptr};
}

// Counts over the whole record, so values add up across steps: two connect and disconnect pairs in
// one test give 2 closes, not 1.
std::size_t countCalls(Kind kind) {
  std::size_t count = 0;
  for (const LibraryCall& call : kiv::tuifi::libraryCalls()) count += call.kind == kind ? 1 : 0;
  return count;
}

// The eleven setters, with the event that reaches the handler each installs and the index of
// the handler field in installedHandlers().
using HandlerLog = std::function<void(const std::string&)>;
// The table's lambdas capture nothing, so a plain function pointer is enough for install. Each
// copies record into the handler, which therefore stays valid after the caller's function object
// is gone.
struct SetterRow {
  const char* setter;
  std::size_t field;
  Event event;
  const char* received;  // what the handler records for `event`
  void (*install)(TuifClient& client, const HandlerLog& record);
};

// The table is built once and outlives the tests, so handlers may keep references to its rows.
// Where startup event n carries a number it is 10 + n, for example 13 for event 3, so an event
// routed to a neighbouring handler shows in the log. Row order also fixes the order of delivery
// and of the expected entries.
const std::vector<SetterRow>& setterRows() {
  static const std::vector<SetterRow> rows = {
      {"setConnectionModeHandler", 0, Event::connectionMode(static_cast<ConnectionMode>(2)), "2",
       [](TuifClient& client, const HandlerLog& record) {
         client.setConnectionModeHandler(
             [record](ConnectionMode mode) { record(std::to_string(mode)); });
       }},
      {"setConnectionStatusHandler", 1, Event::connectionStatus(static_cast<ConnectionStatus>(3)),
       "3",
       [](TuifClient& client, const HandlerLog& record) {
         client.setConnectionStatusHandler(
             [record](ConnectionStatus status) { record(std::to_string(status)); });
       }},
      {"setSessionEventHandler", 2, Event::sessionEvent(), "-",
       [](TuifClient& client, const HandlerLog& record) {
         client.setSessionEventHandler([record] { record("-"); });
       }},
      {"setStartupEvent1Handler", 3, Event::startupValue(1, 11).value(), "11",
       [](TuifClient& client, const HandlerLog& record) {
         client.setStartupEvent1Handler([record](StartupValue v) { record(std::to_string(v)); });
       }},
      {"setStartupEvent2Handler", 4, Event::startupValue(2, 12).value(), "12",
       [](TuifClient& client, const HandlerLog& record) {
         client.setStartupEvent2Handler([record](StartupValue v) { record(std::to_string(v)); });
       }},
      {"setStartupEvent3Handler", 5, Event::startupValue(3, 13).value(), "13",
       [](TuifClient& client, const HandlerLog& record) {
         client.setStartupEvent3Handler([record](StartupValue v) { record(std::to_string(v)); });
       }},
      {"setStartupEvent4Handler", 6, Event::startupValue(4, 14).value(), "14",
       [](TuifClient& client, const HandlerLog& record) {
         client.setStartupEvent4Handler([record](StartupValue v) { record(std::to_string(v)); });
       }},
      {"setStartupEvent5Handler", 7, Event::startupValue(5, 15).value(), "15",
       [](TuifClient& client, const HandlerLog& record) {
         client.setStartupEvent5Handler([record](StartupValue v) { record(std::to_string(v)); });
       }},
      {"setStartupEvent6Handler", 8, Event::startupEvent6(16, "sixteen"), "16 sixteen",
       [](TuifClient& client, const HandlerLog& record) {
         client.setStartupEvent6Handler([record](StartupCode code, const std::string& text) {
           record(std::to_string(code) + " " + text);
         });
       }},
      {"setStartupEvent7Handler", 9, Event::startupEvent7(), "-",
       [](TuifClient& client, const HandlerLog& record) {
         client.setStartupEvent7Handler([record] { record("-"); });
       }},
      {"setStartupEvent8Handler", 10, Event::startupValue(8, 18).value(), "18",
       [](TuifClient& client, const HandlerLog& record) {
         client.setStartupEvent8Handler([record](StartupValue v) { record(std::to_string(v)); });
       }},
  };
  return rows;
}

// The helpers capture their results by reference and read them right after onWorker, so they
// depend on the task having finished when onWorker returns.
class TuifClientTest : public testing::EngineFixture {
 protected:
  void connect() {
    onWorker([&] { tuifClient->qel2_connect(kClientName); });
  }
  void disconnect() {
    onWorker([&] { tuifClient->qel2_disconnect(); });
  }
  HeldReferences heldReferences() {
    HeldReferences result{};
    onWorker([&] { result = held(tuifClient->dataForTesting()); });
    return result;
  }
  // Whether each handler field of the current event clients is set, in the order
  // connectionMode, connectionStatus, sessionEvent, startupEvent1 ... startupEvent8.
  std::array<bool, 11> installedHandlers() {
    std::array<bool, 11> installed{};
    onWorker([&] {
      // Both event clients are dereferenced below, so this helper may be called only while
      // connected; after a disconnect the pointers are null.
      const TuifClient::InnerData& data = tuifClient->dataForTesting();
      const auto& session = data.sessionClient->inner.get();
      const auto& startup = data.startupClient->inner.get();
      installed = {bool(session.connectionModeHandler), bool(session.connectionStatusHandler),
                   bool(session.sessionEventHandler),   bool(startup.startupEvent1Handler),
                   bool(startup.startupEvent2Handler),  bool(startup.startupEvent3Handler),
                   bool(startup.startupEvent4Handler),  bool(startup.startupEvent5Handler),
                   bool(startup.startupEvent6Handler),  bool(startup.startupEvent7Handler),
                   bool(startup.startupEvent8Handler)};
    });
    return installed;
  }
  // Installs every handler through its setter; each records "<label> <setter> <received>".
  void installAll(const std::string& label, testing::HandlerLog& log) {
    onWorker([&] {
      for (const SetterRow& row : setterRows()) {
        const std::string prefix = label + " " + row.setter + " ";
        // The handler refers to log, which must therefore live until the last delivered event has
        // been flushed; prefix is copied because it ends with the loop pass. With label "old",
        // startup event 1 logs "old setStartupEvent1Handler 11 on worker".
        row.install(*tuifClient, [&log, prefix, this](const std::string& received) {
          log.add(prefix + received, *activeObject);
        });
      }
    });
  }
  std::shared_ptr<IEngineStartupRegistration> triggered() {
    // Stays null both when trigger never calls the action and when it passes a null registration.
    // A non-null result is a strong reference and keeps the registration alive while the caller
    // holds it.
    std::shared_ptr<IEngineStartupRegistration> given;
    onWorker([&] {
      tuifClient->trigger(
          [&](std::shared_ptr<IEngineStartupRegistration> registration) { given = registration; });
    });
    return given;
  }

  std::shared_ptr<TuifClient> tuifClient = std::make_shared<TuifClient>(activeObject);
};

TEST_F(TuifClientTest, ConnectCallsTheLibraryInOrderAndKeepsNoTuif) {
  connect();
  const std::vector<LibraryCall> calls = kiv::tuifi::libraryCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, Kind::Connect);
  EXPECT_EQ(calls[1].kind, Kind::CreateSession);
  EXPECT_EQ(calls[1].clientName, kClientName);
  EXPECT_EQ(calls[2].kind, Kind::RegisterEngineStartupClient);
  EXPECT_EQ(calls[2].clientName, kClientName);
  // The record holds weak references, so an expired result means that nobody kept the object once
  // qel2_connect had returned.
  EXPECT_TRUE(calls[0].result.expired()) << "the module kept the ITuif";
  onWorker([&] {
    const TuifClient::InnerData& data = tuifClient->dataForTesting();
    EXPECT_EQ(held(data), kConnected);
    // Both sides are IReference pointers, so this compares identity: the client must hold the very
    // object the library answered with.
    EXPECT_EQ(calls[1].result.lock(), std::shared_ptr<IReference>(data.session));
    EXPECT_EQ(calls[2].result.lock(), std::shared_ptr<IReference>(data.startupRegistration));
  });
  EXPECT_EQ(kiv::tuifi::openSessionCount(), 1u);
  EXPECT_EQ(kiv::tuifi::startupClientCount(), 1u);
}

TEST_F(TuifClientTest, GuardedOperationsOffTheWorkerAreFatalBeforeAnyLibraryCall) {
  // Anything the library or the action sees is written out, so that the death's output shows it
  // (and no longer is the fatal report alone).
  auto tell = [](const LibraryCall& call) {
    std::fprintf(stderr, "library called: %s\n", kiv::tuifi::callName(call.kind));
  };
  struct Row {
    const char* operation;
    std::function<void()> statement;
  };
  const Row rows[] = {
      {"kiv::dvcprx::tarv::TuifClient::qel2_connect",
       [&] {
         kiv::tuifi::setCallHook(tell);
         tuifClient->qel2_connect(kClientName);
       }},
      {"kiv::dvcprx::tarv::TuifClient::qel2_disconnect",
       [&] {
         connect();
         kiv::tuifi::setCallHook(tell);
         tuifClient->qel2_disconnect();
       }},
      {"kiv::dvcprx::tarv::TuifClient::trigger",
       [&] {
         connect();
         tuifClient->trigger([](std::shared_ptr<IEngineStartupRegistration>) {
           std::fprintf(stderr, "action called\n");
         });
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    EXPECT_DEATH(row.statement(),
                 kiv::testing::IsFatalReport("TARV", "tuif_client.cpp", row.operation,
                                             kiv::testing::kMustBeScheduled));
  }
}

TEST_F(TuifClientTest, GuardedDataOffTheWorkerIsFatalUnderItsReportedName) {
  const std::string illegal = kiv::testing::kIllegalAccess;
  const std::string unbound = kiv::testing::kNotAssociated;
  const std::string tuif = "kiv::dvcprx::tarv::TuifClient::InnerData";
  const std::string session = "kiv::dvcprx::tarv::TuifSessionClient::InnerData";
  const std::string startup = "kiv::dvcprx::tarv::TuifEngineStartupClient::InnerData";
  struct Row {
    kiv::testing::ExpectedRecord expected;
    std::function<void()> statement;
  };
  const Row rows[] = {
      {innerFatal(tuif, illegal), [&] { tuifClient->setSessionEventHandler({}); }},  // no guard
      {innerFatal(session, illegal), [&] { TuifSessionClient(activeObject).inner.get(); }},
      {innerFatal(startup, illegal), [&] { TuifEngineStartupClient(activeObject).inner.get(); }},
      {innerFatal(tuif, unbound), [] { TuifClient(nullptr).setStartupEvent7Handler({}); }},
      {innerFatal(session, unbound), [] { TuifSessionClient(nullptr).inner.get(); }},
      {innerFatal(startup, unbound), [] { TuifEngineStartupClient(nullptr).inner.get(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected.function + ": " + row.expected.message);
    EXPECT_DEATH(row.statement(), kiv::testing::IsFatalReport(row.expected));
  }
}

TEST_F(TuifClientTest, DisconnectClosesAfterTheStartupSideWasLetGoAndBeforeTheSessionSide) {
  connect();
  std::weak_ptr<TuifSessionClient> sessionClient;
  std::weak_ptr<TuifEngineStartupClient> startupClient;
  onWorker([&] {
    sessionClient = tuifClient->dataForTesting().sessionClient;
    startupClient = tuifClient->dataForTesting().startupClient;
  });
  const std::weak_ptr<IReference> registration = kiv::tuifi::libraryCalls().at(2).result;

  std::vector<HeldReferences> heldAtClose;
  bool registrationGoneAtClose = false;
  kiv::tuifi::setCallHook([&](const LibraryCall& call) {
    if (call.kind != Kind::CloseSession) return;
    heldAtClose.push_back(
        held(tuifClient->dataForTesting()));  // inside qel2_disconnect, on the worker
    registrationGoneAtClose = registration.expired();
  });
  disconnect();

  EXPECT_EQ(heldAtClose, (std::vector<HeldReferences>{{true, false, true, false}}));
  EXPECT_TRUE(registrationGoneAtClose) << "the library holds no registration: only the module did";
  EXPECT_EQ(countCalls(Kind::CloseSession), 1u);
  EXPECT_EQ(heldReferences(), kDisconnected);
  flush();
  EXPECT_TRUE(sessionClient.expired());
  EXPECT_TRUE(startupClient.expired());
}

TEST_F(TuifClientTest, LifecycleStepsLeaveTheExpectedState) {
  enum class Step { Connect, Disconnect };
  struct Row {
    const char* name;
    Step step;
    bool connected;
    std::size_t openSessions;
    std::size_t closeCalls;
  };
  // Both counters run on through the rows. The second connect raises the open sessions to 2
  // without a close; the next disconnect closes one and leaves 1, and repeating it changes
  // nothing. The last pair goes to 2 and back to 1, with 2 closes in total.
  const Row rows[] = {
      {"disconnect before any connect", Step::Disconnect, false, 0, 0},  // does nothing
      {"connect", Step::Connect, true, 1, 0},
      {"connect while connected", Step::Connect, true, 2, 0},  // the first session stays open
      {"disconnect", Step::Disconnect, false, 1, 1},
      {"disconnect again", Step::Disconnect, false, 1, 1},
      {"connect after disconnect", Step::Connect, true, 2, 1},
      {"disconnect", Step::Disconnect, false, 1, 2},
  };
  EXPECT_FALSE(triggered()) << "before any connect";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.step == Step::Connect ? connect() : disconnect();
    EXPECT_EQ(heldReferences(), row.connected ? kConnected : kDisconnected);
    EXPECT_EQ(kiv::tuifi::openSessionCount(), row.openSessions);
    EXPECT_EQ(countCalls(Kind::CloseSession), row.closeCalls);
    // trigger hands over the registration of the latest connect while connected.
    std::shared_ptr<IReference> latestRegistration;
    for (const LibraryCall& call : kiv::tuifi::libraryCalls()) {
      if (call.kind == Kind::RegisterEngineStartupClient) latestRegistration = call.result.lock();
    }
    const std::shared_ptr<IEngineStartupRegistration> given = triggered();
    if (row.connected) {
      ASSERT_TRUE(given);
      EXPECT_EQ(std::shared_ptr<IReference>(given), latestRegistration);
    } else {
      EXPECT_FALSE(given);
    }
  }
}

TEST_F(TuifClientTest, TriggerWithAnEmptyActionThrows) {
  connect();
  // The empty action is called inside trigger, so the exception comes out of trigger and is caught
  // within the worker task instead of leaving it.
  onWorker([&] { EXPECT_THROW(tuifClient->trigger(nullptr), std::bad_function_call); });
}

TEST_F(TuifClientTest, EachSetterReachesTheFieldItsTableRowNames) {
  for (const SetterRow& row : setterRows()) {
    SCOPED_TRACE(row.setter);
    testing::HandlerLog log;
    // Each row gets its own connection and so its own event clients. Otherwise fields set by
    // earlier rows would still be filled and expected could not hold a single true.
    connect();
    onWorker([&] {
      row.install(*tuifClient, [&log, &row, this](const std::string& received) {
        log.add(std::string(row.setter) + " " + received, *activeObject);
      });
    });
    std::array<bool, 11> expected{};
    expected[row.field] = true;
    EXPECT_EQ(installedHandlers(), expected);
    EXPECT_EQ(kiv::tuifi::deliver(row.event), 1u);
    flush();
    EXPECT_EQ(log.entries(), std::vector<std::string>{std::string(row.setter) + " " + row.received +
                                                      " on worker"});
    // Lets go of the handler, which refers to this pass's log, before that log is destroyed.
    disconnect();
  }
}

TEST_F(TuifClientTest, SecondInstallationWithinOneConnectionIsFatal) {
  connect();
  EXPECT_DEATH(
      onWorker([&] {
        tuifClient->setConnectionStatusHandler([](ConnectionStatus) {});
        tuifClient->setConnectionStatusHandler([](ConnectionStatus) {});
      }),
      kiv::testing::IsFatalReport("TARV", "event_handler.h", "kiv::dvcprx::tarv::setEventHandler",
                                  "Already subscribed"));
}

TEST_F(TuifClientTest, ReconnectStartsWithFreshClientsWithoutHandlers) {
  testing::HandlerLog log;
  connect();
  installAll("old", log);
  disconnect();
  connect();
  EXPECT_EQ(installedHandlers(), (std::array<bool, 11>{}));
  installAll("new", log);  // no "Already subscribed"
  std::vector<std::string> expected;
  for (const SetterRow& row : setterRows()) {
    // Events go out from one thread in table order and the worker runs them in that order, so the
    // log can be compared entry by entry. An "old" entry would mean a handler of the closed
    // connection still ran.
    kiv::tuifi::deliver(row.event);
    expected.push_back(std::string("new ") + row.setter + " " + row.received + " on worker");
  }
  flush();
  EXPECT_EQ(log.entries(), expected);
}

TEST_F(TuifClientTest, SettersWithoutASessionDropTheHandler) {
  testing::HandlerLog log;
  installAll("dropped", log);  // before any connect
  kiv::tuifi::setFaults(kiv::tuifi::Fault::CreateSessionAnswersEmpty);
  connect();  // createSession answers empty: still no session
  installAll("dropped", log);
  kiv::tuifi::setFaults(kiv::tuifi::Faults{});
  connect();
  // Dropped handlers are not remembered either: this connect succeeds, yet none of the handlers
  // offered in the two earlier attempts appears in the new clients.
  EXPECT_EQ(installedHandlers(), (std::array<bool, 11>{}));
  for (const SetterRow& row : setterRows()) kiv::tuifi::deliver(row.event);
  flush();
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(TuifClientTest, EmptyAnswersFromTheLibraryAreNotDereferenced) {
  struct Row {
    const char* name;
    kiv::tuifi::Faults faults;
    HeldReferences afterConnect;
    std::size_t closeCalls;  // made by the following disconnect
  };
  const Row rows[] = {
      {"Connect answers empty", kiv::tuifi::Fault::ConnectAnswersEmpty, kDisconnected, 0},
      {"createSession answers empty", kiv::tuifi::Fault::CreateSessionAnswersEmpty, kDisconnected,
       0},
      {"register answers empty",
       kiv::tuifi::Fault::RegisterAnswersEmpty,
       {true, false, true, true},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kiv::tuifi::resetEngine();
    kiv::tuifi::setFaults(row.faults);
    testing::HandlerLog log;
    connect();
    EXPECT_EQ(heldReferences(), row.afterConnect);
    EXPECT_FALSE(triggered());
    installAll("any", log);
    disconnect();
    EXPECT_EQ(heldReferences(), kDisconnected);
    EXPECT_EQ(countCalls(Kind::CloseSession), row.closeCalls);
    flush();
  }
}

TEST_F(TuifClientTest, DestroyingAConnectedClientCallsNoCloseSession) {
  testing::HandlerLog log;
  connect();
  // The handler refers to the log and the fixture, not to the TuifClient object, so it can still
  // run once that object is gone.
  onWorker([&] { tuifClient->setSessionEventHandler([&] { log.add("event", *activeObject); }); });
  // Dropping the last pointer to a connected client is not a disconnect: the session stays open in
  // the engine, and the event clients live on through the engine's references.
  tuifClient.reset();
  EXPECT_EQ(countCalls(Kind::CloseSession), 0u);
  EXPECT_EQ(kiv::tuifi::openSessionCount(), 1u);
  // The engine still holds the event clients, so its events remain safe to deliver.
  EXPECT_EQ(kiv::tuifi::deliver(Event::sessionEvent()), 1u);
  flush();
  EXPECT_EQ(log.entries(), std::vector<std::string>{"event on worker"});
}

TEST_F(TuifClientTest, EventsQueuedAtDisconnectRunAgainstLiveClients) {
  int handled = 0;  // worker only
  connect();
  onWorker([&] {
    for (const SetterRow& row : setterRows()) {
      row.install(*tuifClient, [&handled](const std::string&) { ++handled; });
    }
  });
  std::weak_ptr<TuifSessionClient> sessionClient;
  std::weak_ptr<TuifEngineStartupClient> startupClient;
  onWorker([&] {
    sessionClient = tuifClient->dataForTesting().sessionClient;
    startupClient = tuifClient->dataForTesting().startupClient;
  });
  std::vector<Event> events;
  // Every round adds all eleven events, so a scale of 1 gives 40 * 11 = 440, mixed between the
  // session client and the startup client.
  for (int round = 0; round < 40 * kiv::testing::testScale(); ++round) {
    for (const SetterRow& row : setterRows()) events.push_back(row.event);
  }

  // This task occupies the worker, so the deliveries can only queue. They must come before the
  // disconnect: afterwards there would be no queued tasks to keep the event clients alive.
  onWorker([&] {
    // Engine threads queue their events behind this task; then the session closes, the
    // library drops its references and so do the module's fields.
    EXPECT_EQ(kiv::tuifi::deliverFromThreads(events, 4), events.size());
    tuifClient->qel2_disconnect();
    tuifClient.reset();
    EXPECT_EQ(handled, 0);
    // The module and the library have let go by now, so what keeps the clients alive is the
    // references held by the queued tasks.
    EXPECT_FALSE(sessionClient.expired()) << "a session client with tasks queued was freed";
    EXPECT_FALSE(startupClient.expired()) << "a start-up client with tasks queued was freed";
  });
  flush();
  // Each queued event still reaches its handler after the disconnect, 440 of them at scale 1; the
  // clients are freed once the last task has ended.
  EXPECT_EQ(handled, static_cast<int>(events.size()));
  EXPECT_TRUE(sessionClient.expired());
  EXPECT_TRUE(startupClient.expired());
}

}  // namespace
}  // namespace kiv::dvcprx::tarv
