// The engine simulator: which client call each event becomes, who receives it, and on which
// threads and in which order it arrives.
#include "engine_simulator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "recording_clients.h"
#include "tarv_testing.h"

namespace kiv::tuifi {
namespace {

using iface::tuifi::ConnectionMode_Maintenance;
using iface::tuifi::ConnectionStatus_Lost;
using kiv::testing::Latch;
using kiv::testing::testScale;
using testing::Notification;
using testing::OpenedSession;

// Sends events through deliver, deliverFromThreads and EngineThread to recording clients, then
// reads back what those clients noted: kind, value, text and thread. A test opens its sessions
// with OpenedSession, delivers, and compares both the returned call count and the recorded
// notifications. The engine's state outlives a single test, so the fixture resets it before and
// after each one; the exact session and client counts expected below depend on that.
class EngineSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { resetEngine(); }
  void TearDown() override { resetEngine(); }
};

TEST_F(EngineSimulatorTest, EachEventReachesItsNotifyWithItsArguments) {
  struct Row {
    Event event;
    // 64 bits hold both the mode -7 and the unsigned code 0xfedcba98 (4275878552) unchanged; in a
    // signed 32-bit field the code would read -19088744.
    std::int64_t value;  // as the client received it
    const char* text;
  };
  const Row rows[] = {
      {Event::connectionStatus(ConnectionStatus_Lost), ConnectionStatus_Lost, ""},
      {Event::connectionMode(ConnectionMode_Maintenance), ConnectionMode_Maintenance, ""},
      {Event::connectionMode(static_cast<ConnectionMode>(-7)), -7, ""},  // not an enumerator
      {Event::sessionEvent(), 0, ""},
      {Event::startupValue(1, 11).value(), 11, ""},
      {Event::startupValue(2, 22).value(), 22, ""},
      {Event::startupValue(3, 33).value(), 33, ""},
      {Event::startupValue(4, 44).value(), 44, ""},
      {Event::startupValue(5, 255).value(), 255, ""},
      {Event::startupEvent6(0xfedcba98u, "engine text"), 0xfedcba98u, "engine text"},
      {Event::startupEvent7(), 0, ""},
      {Event::startupValue(8, 88).value(), 88, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(eventName(row.event.kind));
    // New clients for each row, so the single notification expected below can only come from this
    // row's event.
    OpenedSession opened;
    EXPECT_EQ(deliver(row.event), 1u);
    const bool session = isSessionEvent(row.event.kind);
    const std::vector<Notification> received =
        session ? opened.sessionClient->notifications() : opened.startupClient->notifications();
    // The client of the other kind must stay untouched, which catches an event sent to both.
    EXPECT_EQ(session ? opened.startupClient->size() : opened.sessionClient->size(), 0u);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].kind, row.event.kind);
    EXPECT_EQ(received[0].value, row.value);
    EXPECT_EQ(received[0].text, row.text);
    // deliver() makes its calls on the caller's own thread, unlike deliverFromThreads and
    // EngineThread.
    EXPECT_EQ(received[0].thread, std::this_thread::get_id());
    // The next row expects deliver() to return 1, so this row's session must not remain open in
    // the engine.
    resetEngine();
  }
}

TEST_F(EngineSimulatorTest, EventNamesRoundTripAndNearMissesAreUnknown) {
  for (std::size_t index = 0; index < kEventKindCount; ++index) {
    const auto kind = static_cast<EventKind>(index);
    EXPECT_EQ(eventKindFromName(eventName(kind)), kind) << eventName(kind);
  }
  EXPECT_STREQ(eventName(EventKind::StartupEvent6), "notifyStartupEvent6");
  // The lookup is exact: a number past the last event, a different case, a trailing space and a
  // missing prefix all fail.
  for (const char* name :
       {"", "notifyStartupEvent9", "NotifySessionEvent", "notifySessionEvent ", "SessionEvent"}) {
    EXPECT_FALSE(eventKindFromName(name)) << '"' << name << '"';
  }
}

TEST_F(EngineSimulatorTest, StartupValueEventsTakeTheirNumberAndRefuseOthers) {
  const std::pair<int, std::optional<EventKind>> rows[] = {
      {1, EventKind::StartupEvent1},
      {2, EventKind::StartupEvent2},
      {3, EventKind::StartupEvent3},
      {4, EventKind::StartupEvent4},
      {5, EventKind::StartupEvent5},
      {8, EventKind::StartupEvent8},
      {6, std::nullopt},  // carries a code and a text
      {7, std::nullopt},  // carries nothing
      {0, std::nullopt},
      {9, std::nullopt},
      {-1, std::nullopt},
  };
  for (const auto& [number, kind] : rows) {
    const std::optional<Event> event = Event::startupValue(number, 200);
    // Stops the test on a mismatch, because the lines below dereference kind whenever event holds
    // a value.
    ASSERT_EQ(event.has_value(), kind.has_value()) << number;
    if (!event) continue;
    EXPECT_EQ(event->kind, *kind) << number;
    EXPECT_EQ(event->value, 200) << number;
    EXPECT_EQ(event->text, "") << number;
  }
}

TEST_F(EngineSimulatorTest, DeliverReachesEveryOpenSessionAndOnlyThose) {
  OpenedSession first("FIRST");
  OpenedSession second("SECOND");
  EXPECT_EQ(openSessionCount(), 2u);
  EXPECT_EQ(startupClientCount(), 2u);
  EXPECT_EQ(deliver(Event::sessionEvent()), 2u);
  EXPECT_EQ(deliver(Event::startupEvent7()), 2u);
  // Closing a session withdraws its start-up client as well, so both counts below fall from 2 to
  // 1.
  first.session->closeSession();
  EXPECT_EQ(deliver(Event::sessionEvent()), 1u);
  EXPECT_EQ(deliver(Event::startupEvent7()), 1u);
  EXPECT_EQ(first.sessionClient->size(), 1u);
  EXPECT_EQ(second.sessionClient->size(), 2u);
  EXPECT_EQ(second.startupClient->size(), 2u);
}

TEST_F(EngineSimulatorTest, DeliverFromThreadsUsesItsOwnThreadsAndKeepsEachThreadsOrder) {
  OpenedSession opened;
  const std::size_t threadCount = 4;
  const std::size_t eventCount = 2000 * static_cast<std::size_t>(testScale());
  std::vector<Event> events;
  for (std::size_t position = 0; position < eventCount; ++position) {
    // The value is the event's position in the list, not a real status, so a recorded value tells
    // which event it was. With 4 threads, thread 1 should record 1, 5, 9 and so on.
    events.push_back(Event::connectionStatus(static_cast<ConnectionStatus>(position)));
  }
  EXPECT_EQ(deliverFromThreads(events, threadCount), eventCount);

  std::map<std::thread::id, std::vector<std::int64_t>> byThread;
  for (const Notification& notification : opened.sessionClient->notifications()) {
    byThread[notification.thread].push_back(notification.value);
  }
  // Every thread must have delivered something, and the calling thread nothing.
  EXPECT_EQ(byThread.size(), threadCount);
  EXPECT_EQ(byThread.count(std::this_thread::get_id()), 0u);
  std::size_t total = 0;
  for (const auto& [thread, values] : byThread) {
    total += values.size();
    // Thread i delivered positions i, i + threadCount, ... in that order.
    for (std::size_t index = 1; index < values.size(); ++index) {
      EXPECT_EQ(values[index] - values[index - 1], static_cast<std::int64_t>(threadCount));
    }
  }
  // The steps between values would still look right if a thread stopped early; the total rules
  // that out.
  EXPECT_EQ(total, eventCount);
}

TEST_F(EngineSimulatorTest, DeliverFromThreadsWithCopiesMakesEveryCall) {
  OpenedSession opened;
  // At a scale of 1, 1001 events over 3 threads give shares of 334, 334 and 333, so a split that
  // assumes equal shares would miss the remainder.
  const std::size_t count = 1001 * static_cast<std::size_t>(testScale());  // not a multiple of 3
  const std::vector<Event> events(count, Event::startupValue(2, 5).value());
  EXPECT_EQ(deliverFromThreads(events, 3), count);
  EXPECT_EQ(opened.startupClient->size(), count);
}

TEST_F(EngineSimulatorTest, EngineThreadDeliversInOrderOnItsOwnThread) {
  OpenedSession opened;
  EngineThread engine;
  const int count = 500 * testScale();
  for (int value = 0; value < count; ++value) {
    // The mode serves as a sequence number, which lets the loop below check the order by index.
    engine.post(Event::connectionMode(static_cast<ConnectionMode>(value)));
  }
  // Posted events are delivered on another thread, so the counts and notifications are complete
  // only after this wait.
  engine.waitUntilIdle();
  EXPECT_EQ(engine.deliveredCalls(), static_cast<std::size_t>(count));
  const std::vector<Notification> received = opened.sessionClient->notifications();
  // The checks below index into received, so a short list has to end the test here.
  ASSERT_EQ(received.size(), static_cast<std::size_t>(count));
  for (int value = 0; value < count; ++value) {
    EXPECT_EQ(received[value].value, value);
    EXPECT_EQ(received[value].thread, received[0].thread);
  }
  EXPECT_NE(received[0].thread, std::this_thread::get_id());
  EXPECT_EQ(received[0].thread, engine.threadId());
}

TEST_F(EngineSimulatorTest, EngineThreadDeliversWhatIsQueuedBeforeItEnds) {
  OpenedSession opened;
  {
    EngineThread engine;
    // The scope closes right after the last post with no waitUntilIdle, so it is the destructor
    // that has to see all 50 events delivered.
    for (int index = 0; index < 50; ++index) engine.post(Event::sessionEvent());
  }
  EXPECT_EQ(opened.sessionClient->size(), 50u);
}

TEST_F(EngineSimulatorTest, ClientThatThrowsDoesNotLeaveADeliveryInFlight) {
  OpenedSession opened;
  opened.sessionClient->onNotify = [](const Notification&) {
    throw std::runtime_error("client failed");
  };
  const std::vector<Event> events(8, Event::sessionEvent());
  // The exception is thrown on a delivering thread and has to reach the caller of
  // deliverFromThreads.
  EXPECT_THROW(deliverFromThreads(events, 2), std::runtime_error);
  // closeSession would wait for ever on a delivery still counted as in flight.
  Latch closed;
  // The close runs on its own thread so that one that never returns shows as a failed wait on the
  // latch instead of blocking the test.
  std::thread closer([&] {
    opened.session->closeSession();
    closed.open();
  });
  const bool returned = closed.wait();
  if (returned) {
    closer.join();
  } else {
    // Joining would block on the stuck close, and destroying a std::thread that is still joinable
    // calls std::terminate.
    closer.detach();
  }
  ASSERT_TRUE(returned);
  // Only the test's own reference remains, so neither the closed session nor a delivery that threw
  // still holds the client.
  EXPECT_EQ(opened.sessionClient.use_count(), 1);
}

}  // namespace
}  // namespace kiv::tuifi
