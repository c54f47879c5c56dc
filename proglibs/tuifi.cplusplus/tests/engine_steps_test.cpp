// Stepped deliveries: the engine's references taken, the notify called and the references let
// go as three steps; closeSession between them, through the wait hook on one thread; session
// numbers.
#include "engine_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "recording_clients.h"

namespace kiv::tuifi {
namespace {

using iface::tuifi::ConnectionMode_Online;
using ::testing::ElementsAre;
using testing::OpenedSession;

// Takes a delivery apart into take, call and release, so that other calls can be placed exactly
// between two of them on a single thread. take collects the clients of the open sessions, call
// runs their notify, and release gives the references back. A session has a delivery in flight
// from take until release, and that is what closeSession waits for. The reset around each test
// removes sessions that would otherwise be reached by the next one.
class EngineStepsTest : public ::testing::Test {
 protected:
  void SetUp() override { resetEngine(); }
  void TearDown() override { resetEngine(); }
};

TEST_F(EngineStepsTest, EachStepDoesItsOwnPartOfADelivery) {
  OpenedSession opened;
  SteppedDelivery delivery(Event::connectionMode(ConnectionMode_Online));
  // The counts below are compared with this one, so the test does not depend on how many
  // references the library holds for an open session.
  const long before = opened.sessionClient.use_count();

  const std::vector<std::uint64_t> reached = delivery.take();
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached.front(), openSessions().front().serial);
  EXPECT_EQ(opened.sessionClient.use_count(), before + 1) << "take holds the client";
  EXPECT_EQ(opened.sessionClient->size(), 0u) << "take calls nobody";
  // The session already reports the new mode after take, before its client has been told of it.
  EXPECT_EQ(opened.session->connectionMode(), ConnectionMode_Online);

  EXPECT_EQ(delivery.call(), 1u);
  ASSERT_EQ(opened.sessionClient->size(), 1u);
  EXPECT_EQ(opened.sessionClient->notifications().front().kind, EventKind::ConnectionMode);
  EXPECT_EQ(opened.sessionClient.use_count(), before + 1) << "call still holds the client";

  delivery.release();
  EXPECT_EQ(opened.sessionClient.use_count(), before);
  EXPECT_EQ(opened.startupClient->size(), 0u) << "a session event reached a start-up client";
}

TEST_F(EngineStepsTest, StartupEventsReachTheStartupClientsOfEveryOpenSession) {
  OpenedSession first("FIRST");
  OpenedSession second("SECOND");
  SteppedDelivery delivery(Event::startupEvent6(7, "text"));
  const std::vector<std::uint64_t> reached = delivery.take();
  const std::vector<SessionInfo> open = openSessions();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].clientName, "FIRST");
  EXPECT_LT(open[0].serial, open[1].serial) << "sessions are numbered in order of creation";
  // ElementsAre also checks the order: clients are reached in the order in which their sessions
  // were created.
  EXPECT_THAT(reached, ElementsAre(open[0].serial, open[1].serial));
  EXPECT_EQ(delivery.call(), 2u);
  EXPECT_EQ(first.startupClient->notifications().front().text, "text");
  EXPECT_EQ(second.startupClient->size(), 1u);
  EXPECT_EQ(first.sessionClient->size(), 0u);
}

// The scheduler's part, played by the hook on the closing thread itself: without the hook this
// close would wait for a release that only this thread could make.
TEST_F(EngineStepsTest, CloseSessionBetweenTheStepsWaitsThroughTheHookForTheRelease) {
  OpenedSession opened;
  SteppedDelivery delivery(Event::sessionEvent());
  delivery.take();
  std::vector<std::string> seen;
  // closeSessionState unlocks the engine mutex before it runs this hook. ready() locks that mutex
  // itself, so it could not be called here otherwise.
  setWaitHook([&](const std::function<bool()>& ready) {
    seen.push_back(ready() ? "ready" : "waiting");
    // The session was marked closed before the hook ran, so the client held since take is no
    // longer called.
    EXPECT_EQ(delivery.call(), 0u) << "a call after the session began to close reached a client";
    delivery.release();
    seen.push_back(ready() ? "ready" : "waiting");
  });
  EXPECT_TRUE(opened.session->closeSession());
  // The first answer is "waiting" because of the delivery taken above. After the release the
  // closing loop finds nothing in flight and does not run the hook again, which leaves exactly two
  // entries.
  EXPECT_THAT(seen, ElementsAre("waiting", "ready"));
  EXPECT_EQ(opened.sessionClient.use_count(), 1) << "the library still holds the client";
  EXPECT_EQ(opened.sessionClient->size(), 0u);
  EXPECT_TRUE(openSessions().empty());
}

TEST_F(EngineStepsTest, WithoutDeliveriesInFlightCloseSessionDoesNotWait) {
  OpenedSession opened;
  int waits = 0;
  // The hook only counts. It would run if closeSession found a delivery in flight, so zero shows
  // that the waiting loop was never entered.
  setWaitHook([&](const std::function<bool()>&) { ++waits; });
  {
    SteppedDelivery delivery(Event::sessionEvent());
    delivery.take();
    // Going out of scope lets the references go.
  }
  EXPECT_TRUE(opened.session->closeSession());
  EXPECT_EQ(waits, 0);
}

// What a scheduler sees at each call point: before a call nothing of it has happened, after it
// everything has (a session open and its handle out, a client registered, a session closed).
TEST_F(EngineStepsTest, EachLibraryCallPassesItsCallPointsBeforeAndAfterItsEffect) {
  std::vector<std::string> seen;
  setCallPointHook([&](LibraryCall::Kind call, CallPoint point) {
    seen.push_back(
        std::string(callName(call)) + (point == CallPoint::Before ? " before" : " after") + ": " +
        std::to_string(openSessionCount()) + " open, " + std::to_string(startupClientCount()) +
        " registered, " + std::to_string(sessionHandles()) + " handles");
  });
  {
    OpenedSession opened;
    opened.session->closeSession();
  }
  EXPECT_EQ(sessionHandles(), 0u) << "the session handle went with its last reference";
  EXPECT_THAT(seen,
              ElementsAre("Connect before: 0 open, 0 registered, 0 handles",
                          "Connect after: 0 open, 0 registered, 0 handles",
                          "createSession before: 0 open, 0 registered, 0 handles",
                          "createSession after: 1 open, 0 registered, 1 handles",
                          "registerEngineStartupClient before: 1 open, 0 registered, 1 handles",
                          "registerEngineStartupClient after: 1 open, 1 registered, 1 handles",
                          "closeSession before: 1 open, 1 registered, 1 handles",
                          "closeSession after: 0 open, 0 registered, 1 handles"));
  seen.clear();
  resetEngine();
  OpenedSession afterReset;
  EXPECT_TRUE(seen.empty()) << "resetEngine removes the hook";
}

// An engine that lets its references go late: closeSession no longer waits once the call has
// returned, and the release after it drops the client's last reference on its own thread.
TEST_F(EngineStepsTest, ADeliveryInFlightUntilItsCallReturnsMayDropTheLastReferenceAfterTheClose) {
  OpenedSession opened;
  SteppedDelivery delivery(Event::sessionEvent(), InFlight::UntilCallReturns);
  delivery.take();
  int waits = 0;
  setWaitHook([&](const std::function<bool()>&) { ++waits; });
  EXPECT_EQ(delivery.call(), 1u);
  EXPECT_TRUE(opened.session->closeSession());
  EXPECT_EQ(waits, 0) << "the close waited for a delivery that calls nothing more";
  const std::weak_ptr<testing::RecordingSessionClient> client = opened.sessionClient;
  opened.sessionClient.reset();
  EXPECT_FALSE(client.expired()) << "the delivery still holds the client";
  EXPECT_EQ(delivery.release(), 1u) << "the release let the last reference go";
  EXPECT_TRUE(client.expired());

  // The usual delivery: its release is never the last, since the engine holds the client.
  OpenedSession other;
  SteppedDelivery usual(Event::sessionEvent());
  usual.take();
  usual.call();
  EXPECT_EQ(usual.release(), 0u);
}

TEST_F(EngineStepsTest, StepsOutOfOrderAreRefused) {
  OpenedSession opened;
  SteppedDelivery delivery(Event::sessionEvent());
  // A step out of turn throws and changes nothing, so the proper sequence still works afterwards.
  EXPECT_THROW(delivery.call(), std::logic_error) << "call before take";
  delivery.take();
  EXPECT_THROW(delivery.take(), std::logic_error) << "take twice";
  delivery.call();
  EXPECT_THROW(delivery.call(), std::logic_error) << "call twice";
  delivery.release();
  delivery.release();  // nothing held: nothing happens
  // One valid call was made; the refused ones before and after it reached nobody.
  EXPECT_EQ(opened.sessionClient->size(), 1u);
}

}  // namespace
}  // namespace kiv::tuifi
