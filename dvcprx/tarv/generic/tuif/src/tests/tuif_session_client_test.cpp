// TuifSessionClient: engine events become tasks on the worker that call the installed handler.
#include "tuif_session_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine_simulator.h"
#include "event_handler.h"
#include "tarv_testing.h"
#include "engine_fixture.h"

namespace kiv::dvcprx::tarv {
namespace {

using kiv::iface::ao::IActiveObject;
using kiv::iface::tuifi::ConnectionMode;
using kiv::iface::tuifi::ConnectionStatus;
using testing::EventRow;
using testing::HandlerLog;
using Handlers = TuifSessionClient::InnerData;

void installMode(Handlers& handlers, HandlerLog& log, const IActiveObject& worker) {
  // The mode is logged as a number, so the entry shows exactly the value that crossed the queue,
  // whether or not it has a name.
  setEventHandler(handlers.connectionModeHandler,
                  TuifSessionClient::ConnectionModeHandler([&log, &worker](ConnectionMode mode) {
                    log.add("mode " + std::to_string(mode), worker);
                  }));
}

void installStatus(Handlers& handlers, HandlerLog& log, const IActiveObject& worker) {
  setEventHandler(
      handlers.connectionStatusHandler,
      TuifSessionClient::ConnectionStatusHandler([&log, &worker](ConnectionStatus status) {
        log.add("status " + std::to_string(status), worker);
      }));
}

void installSessionEvent(Handlers& handlers, HandlerLog& log, const IActiveObject& worker) {
  setEventHandler(handlers.sessionEventHandler, TuifSessionClient::SessionEventHandler(
                                                    [&log, &worker] { log.add("event", worker); }));
}

class TuifSessionClientTest : public testing::EngineFixture {};

TEST_F(TuifSessionClientTest, EachEventReachesItsHandlerOnTheWorkerAfterNotifyReturned) {
  // The odd values test the width and sign of what is passed on: -2 must keep its sign, and 70000
  // does not fit into 16 bits, where it would become 4464.
  expectEachEventReachesItsHandler<TuifSessionClient>({
      {"notifyConnectionStatus", installStatus,
       [](TuifSessionClient& client) {
         client.notifyConnectionStatus(static_cast<ConnectionStatus>(-2));
       },
       "status -2 on worker"},
      {"notifyConnectionMode", installMode,
       [](TuifSessionClient& client) {
         client.notifyConnectionMode(static_cast<ConnectionMode>(70000));
       },
       "mode 70000 on worker"},
      {"notifySessionEvent", installSessionEvent,
       [](TuifSessionClient& client) { client.notifySessionEvent(); }, "event on worker"},
  });
}

TEST_F(TuifSessionClientTest, ItsHandlersLieOnCacheLinesApartFromItsReferenceCounts) {
  expectGuardedDataAwayFromTheReferenceCounts<TuifSessionClient>();
}

TEST_F(TuifSessionClientTest, EventWithoutHandlerPostsOneTaskThatDoesNothing) {
  kiv::testing::RecordCapture records(9);
  HandlerLog log;
  auto client = std::make_shared<TuifSessionClient>(activeObject);
  // Only the session event stays without a handler. The other two are installed so that an event
  // sent to the wrong slot would leave an entry.
  onWorker([&] {
    installMode(client->inner.get(), log, *activeObject);
    installStatus(client->inner.get(), log, *activeObject);
  });
  // The held worker keeps the event in the queue, where it can be counted.
  const auto release = holdWorker();
  client->notifySessionEvent();
  // The task is posted even though no handler exists, because the slot is looked at only when the
  // task runs.
  EXPECT_EQ(activeObject->pendingTasks(), 1u);
  release();
  flush();
  EXPECT_TRUE(log.entries().empty());
  // A missing handler is a normal state, so it must not be reported either.
  EXPECT_TRUE(records.records().empty());
}

TEST_F(TuifSessionClientTest, EventPostedBeforeItsHandlerWasInstalledReachesIt) {
  HandlerLog log;
  auto client = std::make_shared<TuifSessionClient>(activeObject);
  // The handler goes in inside the task that runs while the event waits in the queue.
  const auto release = holdWorker([&] { installMode(client->inner.get(), log, *activeObject); });
  // At this call the handler may not be installed yet. The entry can appear only if the task looks
  // the handler up when it runs, not when the event is posted.
  client->notifyConnectionMode(static_cast<ConnectionMode>(3));
  release();
  flush();
  EXPECT_EQ(log.entries(), std::vector<std::string>{"mode 3 on worker"});
}

TEST_F(TuifSessionClientTest, EventsFromOneThreadArriveInTheOrderOfTheCalls) {
  HandlerLog log;
  auto client = std::make_shared<TuifSessionClient>(activeObject);
  onWorker([&] {
    installMode(client->inner.get(), log, *activeObject);
    installStatus(client->inner.get(), log, *activeObject);
    installSessionEvent(client->inner.get(), log, *activeObject);
  });
  // At a test scale of 1 this gives 200 rounds of three events, hence 600 entries.
  const int rounds = 200 * kiv::testing::testScale();
  std::vector<std::string> expected;
  for (int round = 0; round < rounds; ++round) {
    expected.push_back("mode " + std::to_string(round) + " on worker");
    expected.push_back("status " + std::to_string(round) + " on worker");
    expected.push_back("event on worker");
  }
  // The events come from a thread other than the worker and the test's own, and the three kinds
  // are interleaved so that their order relative to each other is tested too.
  std::thread library([&] {
    for (int round = 0; round < rounds; ++round) {
      client->notifyConnectionMode(static_cast<ConnectionMode>(round));
      client->notifyConnectionStatus(static_cast<ConnectionStatus>(round));
      client->notifySessionEvent();
    }
  });
  // Joining first guarantees that every event is posted before the flush begins.
  library.join();
  flush();
  // Comparing the whole list catches lost, doubled and swapped events alike.
  EXPECT_EQ(log.entries(), expected);
}

TEST_F(TuifSessionClientTest, EventsFromManyEngineThreadsAllArriveEachThreadInOrder) {
  // No lock is needed: the handler appends on the worker, and the test reads only after the flush.
  std::vector<std::int64_t> received;  // worker only
  auto client = std::make_shared<TuifSessionClient>(activeObject);
  onWorker([&] {
    setEventHandler(client->inner.get().connectionStatusHandler,
                    TuifSessionClient::ConnectionStatusHandler(
                        [&](ConnectionStatus status) { received.push_back(status); }));
  });
  // The client is handed to a session, so the events take the way through the engine instead of
  // direct notify calls.
  auto session = kiv::iface::tuifi::ITuif::Connect()->createSession(client, "STRESS");
  const std::size_t threads = 6;
  const std::size_t count = 3000 * static_cast<std::size_t>(kiv::testing::testScale());
  std::vector<kiv::tuifi::Event> events;
  for (std::size_t position = 0; position < count; ++position) {
    // The status carries the event's position, which later tells both its engine thread and its
    // place in that thread's run.
    events.push_back(kiv::tuifi::Event::connectionStatus(static_cast<ConnectionStatus>(position)));
  }
  EXPECT_EQ(kiv::tuifi::deliverFromThreads(events, threads), count);
  // Closing before the flush ends the delivery of events, so the flush has the last of them in
  // front of it.
  session->closeSession();
  flush();
  // A wrong count stops the test here, since the order check below would pass on an empty list.
  ASSERT_EQ(received.size(), count);
  // Engine thread i delivered positions i, i + threads, ...: each of those runs stays in order.
  std::vector<std::int64_t> lastOfThread(threads, -1);
  // With 6 threads, positions 1, 7 and 13 all leave remainder 1 and so belong to thread 1. They
  // must rise strictly, which also rejects duplicates, while the runs of different threads may mix
  // freely. The start value of -1 lets position 0 pass.
  for (const std::int64_t position : received) {
    const std::size_t thread = static_cast<std::size_t>(position) % threads;
    EXPECT_GT(position, lastOfThread[thread]);
    lastOfThread[thread] = position;
  }
}

}  // namespace
}  // namespace kiv::dvcprx::tarv
