// The library face of the engine interface stand-in: Connect, sessions, registrations and the
// promises around closeSession.
#include "tuifi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_simulator.h"
#include "recording_clients.h"
#include "tarv_testing.h"

namespace kiv::tuifi {
namespace {

using iface::tuifi::ConnectionMode_Maintenance;
using iface::tuifi::ConnectionMode_Offline;
using iface::tuifi::ConnectionMode_Online;
using iface::tuifi::ConnectionStatus_Connected;
using iface::tuifi::ConnectionStatus_Disconnected;
using iface::tuifi::ITuif;
using kiv::testing::Latch;
using testing::OpenedSession;
using testing::RecordingSessionClient;
using testing::RecordingStartupClient;
using Kind = LibraryCall::Kind;

// The engine's state is one object for the whole process, so it is cleared on both sides of each
// test. The reset before drops what earlier code left behind. The reset after removes a call hook
// that captured the test's locals by reference, before a later test could run it.
class TuifiTest : public ::testing::Test {
 protected:
  void SetUp() override { resetEngine(); }
  void TearDown() override { resetEngine(); }
};

// Making an OpenedSession accounts for the first three calls and closeSession for the fourth.
TEST_F(TuifiTest, RecordsTheCallsInOrderWithNamesAndResults) {
  {
    // The block ends the life of `opened` before the last loop runs. With its handles gone, a
    // result that had not expired there would have to be held by the library.
    OpenedSession opened("TARV_MAINTENANCE");
    opened.session->closeSession();
    const std::vector<LibraryCall> calls = libraryCalls();
    // This has to be an ASSERT: the loop below indexes two arrays of four entries with the size of
    // the log.
    ASSERT_EQ(calls.size(), 4u);
    const Kind expected[] = {Kind::Connect, Kind::CreateSession, Kind::RegisterEngineStartupClient,
                             Kind::CloseSession};
    const char* names[] = {"", "TARV_MAINTENANCE", "TARV_MAINTENANCE", "TARV_MAINTENANCE"};
    for (std::size_t index = 0; index < calls.size(); ++index) {
      EXPECT_EQ(calls[index].kind, expected[index]) << callName(calls[index].kind);
      EXPECT_EQ(calls[index].clientName, names[index]);
    }
    // The ITuif was a temporary: released by its user at once. Session and registration are
    // still held by `opened`, and closeSession hands nothing back.
    EXPECT_TRUE(calls[0].result.expired());
    // The log keeps results as weak references to the base interface, so the handle is converted
    // to the same base before the pointers are compared.
    EXPECT_EQ(calls[1].result.lock(), std::shared_ptr<iface::IReference>(opened.session));
    EXPECT_EQ(calls[2].result.lock(), std::shared_ptr<iface::IReference>(opened.registration));
    EXPECT_TRUE(calls[3].result.expired());
  }
  // The library itself holds neither the closed session nor the registration.
  for (const LibraryCall& call : libraryCalls()) EXPECT_TRUE(call.result.expired());
}

TEST_F(TuifiTest, SessionStaysUsableAfterTheTuifIsReleased) {
  auto client = std::make_shared<RecordingSessionClient>();
  // The ITuif lives only until the end of this statement. The session survives it because it holds
  // its own shared state and nothing that belongs to the Tuif.
  std::shared_ptr<iface::tuifi::ISession> session = ITuif::Connect()->createSession(client, "A");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->clientName(), "A");
  EXPECT_TRUE(session->isOpen());
  EXPECT_EQ(deliver(Event::sessionEvent()), 1u);
  EXPECT_EQ(client->size(), 1u);
}

// A set of faults holds exactly the faults named in it.
static_assert(!Faults{}.has(Fault::ConnectAnswersEmpty));
static_assert(Faults{Fault::RegisterAnswersEmpty}.has(Fault::RegisterAnswersEmpty));
static_assert(!Faults{Fault::RegisterAnswersEmpty}.has(Fault::CreateSessionAnswersEmpty));
// Checked at compile time: joining two faults keeps both, and the assertion on the third fault
// shows that joining does not bring in a fault nobody named.
constexpr Faults kTwoFaults = Fault::ConnectAnswersEmpty | Fault::RegisterAnswersEmpty;
static_assert(kTwoFaults.has(Fault::ConnectAnswersEmpty) &&
              kTwoFaults.has(Fault::RegisterAnswersEmpty));
static_assert(!kTwoFaults.has(Fault::CreateSessionAnswersEmpty));

// Each row sets faults, then walks Connect, createSession and registerEngineStartupClient until an
// answer is empty. The reference counts show whether the library kept the client it was handed.
TEST_F(TuifiTest, FaultsMakeTheNamedCallAnswerEmpty) {
  struct Row {
    const char* name;
    Faults faults;
    // Once a call answers empty, the later columns are false too, because there is no object left
    // to make those calls on.
    bool tuif, session, registration;  // whether each answer is non-empty
  };
  const Row rows[] = {
      {"none", Faults{}, true, true, true},
      {"connect", Fault::ConnectAnswersEmpty, false, false, false},
      {"createSession", Fault::CreateSessionAnswersEmpty, true, false, false},
      {"register", Fault::RegisterAnswersEmpty, true, true, false},
      {"createSession and register", Fault::CreateSessionAnswersEmpty | Fault::RegisterAnswersEmpty,
       true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The session of a row stays open in the engine after its handle is gone. Without this reset
    // the session of row "none" would still be counted in row "createSession", which expects 0.
    // The reset also clears faults, so it must come before setFaults.
    resetEngine();
    setFaults(row.faults);
    auto sessionClient = std::make_shared<RecordingSessionClient>();
    auto startupClient = std::make_shared<RecordingStartupClient>();
    std::shared_ptr<ITuif> tuif = ITuif::Connect();
    EXPECT_EQ(static_cast<bool>(tuif), row.tuif);
    if (!tuif) continue;
    auto session = tuif->createSession(sessionClient, "F");
    EXPECT_EQ(static_cast<bool>(session), row.session);
    EXPECT_EQ(openSessionCount(), row.session ? 1u : 0u);
    // An empty answer keeps no reference to the client it was given.
    EXPECT_EQ(sessionClient.use_count(), row.session ? 2 : 1);
    if (!session) continue;
    auto registration = session->registerEngineStartupClient(startupClient, "F");
    EXPECT_EQ(static_cast<bool>(registration), row.registration);
    EXPECT_EQ(startupClientCount(), row.registration ? 1u : 0u);
    EXPECT_EQ(startupClient.use_count(), row.registration ? 2 : 1);
  }
}

TEST_F(TuifiTest, CloseSessionStopsCallsAndDropsTheLibrarysReferences) {
  OpenedSession opened;
  // One reference belongs to `opened` and one to the library. Checking for 2 first makes the 1
  // after the close mean that the library dropped its own.
  ASSERT_EQ(opened.sessionClient.use_count(), 2);
  ASSERT_EQ(opened.startupClient.use_count(), 2);
  EXPECT_TRUE(opened.session->closeSession());
  EXPECT_EQ(opened.sessionClient.use_count(), 1);
  EXPECT_EQ(opened.startupClient.use_count(), 1);
  EXPECT_EQ(deliver(Event::sessionEvent()), 0u);
  EXPECT_EQ(deliver(Event::startupEvent7()), 0u);
  EXPECT_EQ(opened.sessionClient->size(), 0u);
  EXPECT_EQ(opened.startupClient->size(), 0u);
  EXPECT_FALSE(opened.session->isOpen());
  EXPECT_FALSE(opened.session->closeSession()) << "a second close finds the session closed";
  // Registering on a closed session answers empty without any fault set, because the open flag is
  // checked under the engine's lock.
  EXPECT_FALSE(opened.session->registerEngineStartupClient(
      std::make_shared<RecordingStartupClient>(), "late"));
}

// Three latches fix the order: the delivery is inside onNotify, then closeSession finds it in
// flight, and only then may onNotify return. The notes must therefore read "notify returned"
// before "closeSession returned".
TEST_F(TuifiTest, CloseSessionWaitsForADeliveryInFlight) {
  OpenedSession opened;
  Latch inNotify, closeWaiting, releaseNotify;
  std::vector<std::string> order;
  std::mutex orderMutex;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.emplace_back(what);
  };
  opened.sessionClient->onNotify = [&](const testing::Notification&) {
    inNotify.open();
    // A failed ASSERT leaves only this lambda. The note is then missing, so the check of the order
    // fails as well.
    ASSERT_TRUE(releaseNotify.wait());
    note("notify returned");
  };
  // closeSessionState runs this hook only when it has found a delivery in flight that is not its
  // own thread's. An open latch therefore shows that the close has something to wait for, with no
  // need for a sleep.
  setCloseWaitHook([&] { closeWaiting.open(); });

  std::thread engine([] { deliver(Event::sessionEvent()); });
  ASSERT_TRUE(inNotify.wait());
  std::thread closer([&] {
    opened.session->closeSession();
    note("closeSession returned");
    // The delivery has let its reference go as well.
    EXPECT_EQ(opened.sessionClient.use_count(), 1);
  });
  ASSERT_TRUE(closeWaiting.wait()) << "closeSession did not wait for the delivery in flight";
  releaseNotify.open();
  closer.join();
  engine.join();
  // Both threads are joined by now, so the list can be read without its mutex.
  EXPECT_THAT(order, ::testing::ElementsAre("notify returned", "closeSession returned"));
}

// The delivery in flight runs on the thread that closes, so waiting for it would never end.
// closeSessionState leaves the caller's own deliveries out: with one in flight and one of its own,
// 1 <= 1 holds and it returns at once.
TEST_F(TuifiTest, ClientMayCloseItsOwnSessionFromANotify) {
  OpenedSession opened;
  opened.sessionClient->onNotify = [&](const testing::Notification&) {
    EXPECT_TRUE(opened.session->closeSession());
  };
  EXPECT_EQ(deliver(Event::sessionEvent()), 1u);
  EXPECT_EQ(openSessionCount(), 0u);
  // deliver has returned, so the reference it held during the call is gone along with the one from
  // the session state.
  EXPECT_EQ(opened.sessionClient.use_count(), 1);
}

TEST_F(TuifiTest, SessionReleasedWithoutCloseStaysOpenInTheEngine) {
  auto client = std::make_shared<RecordingSessionClient>();
  // The returned handle is dropped at once. Its destructor only lowers the count of handles; the
  // state stays in the engine's list of open sessions and keeps the client alive.
  ITuif::Connect()->createSession(client, "LEFT_OPEN");
  EXPECT_EQ(openSessionCount(), 1u);
  EXPECT_EQ(deliver(Event::sessionEvent()), 1u);
  EXPECT_EQ(client->size(), 1u);
  resetEngine();
  EXPECT_EQ(openSessionCount(), 0u);
  EXPECT_EQ(client.use_count(), 1);
}

TEST_F(TuifiTest, ReleasingTheRegistrationKeepsTheClientRegistered) {
  OpenedSession opened;
  // A weak reference can tell whether anyone else holds the receipt: it expires on the reset below
  // only if `opened` was the sole owner.
  const std::weak_ptr<iface::tuifi::IEngineStartupRegistration> registration = opened.registration;
  EXPECT_EQ(opened.registration->clientName(), "TEST_CLIENT");
  opened.registration.reset();
  EXPECT_TRUE(registration.expired());
  EXPECT_EQ(deliver(Event::startupValue(3, 9).value()), 1u);
  EXPECT_EQ(opened.startupClient->size(), 1u);
}

TEST_F(TuifiTest, SessionReportsWhatTheEngineLastSaid) {
  OpenedSession opened;
  auto& session = *opened.session;
  EXPECT_EQ(session.connectionMode(), ConnectionMode_Offline);
  EXPECT_EQ(session.connectionStatus(), ConnectionStatus_Disconnected);
  // Delivering an event also updates what the session reports, whereas requestConnectionMode
  // further down changes the mode without any delivery.
  deliver(Event::connectionMode(ConnectionMode_Maintenance));
  deliver(Event::connectionStatus(ConnectionStatus_Connected));
  EXPECT_EQ(session.connectionMode(), ConnectionMode_Maintenance);
  EXPECT_EQ(session.connectionStatus(), ConnectionStatus_Connected);
  EXPECT_TRUE(session.requestConnectionMode(ConnectionMode_Online));
  EXPECT_EQ(session.connectionMode(), ConnectionMode_Online);
  EXPECT_TRUE(session.sendCommand("status"));
  EXPECT_FALSE(session.sendCommand(""));
  EXPECT_TRUE(session.resetSession());
  EXPECT_EQ(session.connectionMode(), ConnectionMode_Offline);
  EXPECT_EQ(session.connectionStatus(), ConnectionStatus_Disconnected);
  // After the close each request answers false, including "status", which was accepted while the
  // session was open.
  session.closeSession();
  EXPECT_FALSE(session.requestConnectionMode(ConnectionMode_Online));
  EXPECT_FALSE(session.requestStatusUpdate());
  EXPECT_FALSE(session.sendCommand("status"));
  EXPECT_FALSE(session.resetSession());
}

TEST_F(TuifiTest, CallHookSeesEachCallWhenItTakesEffect) {
  // Deliveries made from the hook show what the engine can reach at that moment: a new
  // session at createSession, a new start-up client at register, both still at closeSession.
  using Reached = std::pair<Kind, std::size_t>;
  std::vector<Reached> reached;
  // The hook runs after the library has let go of the engine's mutex, which is what allows it to
  // call back into the engine with deliver.
  setCallHook([&](const LibraryCall& call) {
    const Event event = call.kind == Kind::RegisterEngineStartupClient ? Event::startupEvent7()
                                                                       : Event::sessionEvent();
    // At Connect there is no session yet, so 0 is noted without a delivery. closeSession is logged
    // before the session is closed, hence the 1 in its entry.
    reached.emplace_back(call.kind, call.kind == Kind::Connect ? 0u : deliver(event));
  });
  OpenedSession opened;
  opened.session->closeSession();
  EXPECT_THAT(reached,
              ::testing::ElementsAre(Reached{Kind::Connect, 0}, Reached{Kind::CreateSession, 1},
                                     Reached{Kind::RegisterEngineStartupClient, 1},
                                     Reached{Kind::CloseSession, 1}));
}

TEST_F(TuifiTest, ResetClosesSessionsAndClearsLogFaultsAndHooks) {
  OpenedSession opened;
  std::atomic<int> hookCalls{0};
  // Set after `opened` was made, so the three calls of its construction are not counted. The
  // Connect below would raise the counter to 1 if the reset had left the hook in place.
  setCallHook([&](const LibraryCall&) { ++hookCalls; });
  setFaults(Fault::ConnectAnswersEmpty | Fault::CreateSessionAnswersEmpty |
            Fault::RegisterAnswersEmpty);
  resetEngine();
  EXPECT_EQ(openSessionCount(), 0u);
  EXPECT_EQ(opened.sessionClient.use_count(), 1);
  EXPECT_EQ(opened.startupClient.use_count(), 1);
  EXPECT_TRUE(libraryCalls().empty());
  EXPECT_TRUE(ITuif::Connect()) << "faults were cleared";
  EXPECT_EQ(hookCalls.load(), 0) << "the hook was removed";
  // The log was empty after the reset, so the single entry is the Connect two lines up.
  EXPECT_EQ(libraryCalls().size(), 1u);
}

}  // namespace
}  // namespace kiv::tuifi
