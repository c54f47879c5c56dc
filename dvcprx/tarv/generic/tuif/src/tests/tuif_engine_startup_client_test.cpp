// TuifEngineStartupClient: the eight start-up events become tasks on the worker that call the
// installed handler.
#include "tuif_engine_startup_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "event_handler.h"
#include "engine_fixture.h"

namespace kiv::dvcprx::tarv {
namespace {

using kiv::iface::ao::IActiveObject;
using kiv::iface::tuifi::StartupCode;
using kiv::iface::tuifi::StartupValue;
using testing::HandlerLog;
using Client = TuifEngineStartupClient;
using Handlers = Client::InnerData;

// Installs into `Field`, the handler of event `Number`, one that records "<Number> <value>".
template <int Number, Client::StartupValueHandler Handlers::*Field>
void installValue(Handlers& handlers, HandlerLog& log, const IActiveObject& worker) {
  // The member pointer fixes the handler slot at compile time, so one template serves all six
  // value events and `Number` only labels the entry. With `Number` 2 and value 22 the lambda adds
  // "2 22", and the tests expect "2 22 on worker". The lambda holds `log` and `worker` by
  // reference, so both must outlive each queued event.
  setEventHandler(handlers.*Field, Client::StartupValueHandler([&log, &worker](StartupValue value) {
                    log.add(std::to_string(Number) + " " + std::to_string(value), worker);
                  }));
}

void installEvent6(Handlers& handlers, HandlerLog& log, const IActiveObject& worker) {
  // Event 6 carries a code and a text, so it cannot use the value template.
  setEventHandler(
      handlers.startupEvent6Handler,
      Client::StartupEvent6Handler([&log, &worker](StartupCode code, const std::string& text) {
        log.add("6 " + std::to_string(code) + " " + text, worker);
      }));
}

void installEvent7(Handlers& handlers, HandlerLog& log, const IActiveObject& worker) {
  setEventHandler(handlers.startupEvent7Handler,
                  Client::StartupEvent7Handler([&log, &worker] { log.add("7", worker); }));
}

class TuifEngineStartupClientTest : public testing::EngineFixture {};

TEST_F(TuifEngineStartupClientTest, EachEventReachesItsHandlerOnTheWorkerAfterNotifyReturned) {
  // Each row gives a name, an installer, a notify call and the expected entry. The values differ
  // from row to row, so an event wired to another event's slot would show. The 0 of event 8 shows
  // that a zero value is still delivered, and 4000000000 lies above the signed 32-bit maximum, so
  // a signed conversion would print -294967296 instead.
  expectEachEventReachesItsHandler<Client>({
      {"notifyStartupEvent1", installValue<1, &Handlers::startupEvent1Handler>,
       [](Client& client) { client.notifyStartupEvent1(1); }, "1 1 on worker"},
      {"notifyStartupEvent2", installValue<2, &Handlers::startupEvent2Handler>,
       [](Client& client) { client.notifyStartupEvent2(22); }, "2 22 on worker"},
      {"notifyStartupEvent3", installValue<3, &Handlers::startupEvent3Handler>,
       [](Client& client) { client.notifyStartupEvent3(33); }, "3 33 on worker"},
      {"notifyStartupEvent4", installValue<4, &Handlers::startupEvent4Handler>,
       [](Client& client) { client.notifyStartupEvent4(44); }, "4 44 on worker"},
      {"notifyStartupEvent5", installValue<5, &Handlers::startupEvent5Handler>,
       [](Client& client) { client.notifyStartupEvent5(255); }, "5 255 on worker"},
      {"notifyStartupEvent6", installEvent6,
       [](Client& client) { client.notifyStartupEvent6(4000000000u, "boot text"); },
       "6 4000000000 boot text on worker"},
      {"notifyStartupEvent7", installEvent7, [](Client& client) { client.notifyStartupEvent7(); },
       "7 on worker"},
      {"notifyStartupEvent8", installValue<8, &Handlers::startupEvent8Handler>,
       [](Client& client) { client.notifyStartupEvent8(0); }, "8 0 on worker"},
  });
}

TEST_F(TuifEngineStartupClientTest, ItsHandlersLieOnCacheLinesApartFromItsReferenceCounts) {
  expectGuardedDataAwayFromTheReferenceCounts<Client>();
}

TEST_F(TuifEngineStartupClientTest, Event6TextSurvivesTheLibraryFreeingItsString) {
  HandlerLog log;
  auto client = std::make_shared<Client>(activeObject);
  // The handler slots belong to the worker, so even the test installs through a task there.
  onWorker([&] { installEvent6(client->inner.get(), log, *activeObject); });
  const std::string original(300, 'k');  // well past any small-string buffer
  // With the worker held, the event stays queued until the string is gone. Otherwise the task
  // could run early, and a kept reference would go unnoticed.
  const auto release = holdWorker();
  {
    auto libraryText = std::make_unique<std::string>(original);
    client->notifyStartupEvent6(7, *libraryText);
    // The library scribbles over its buffer and frees it before the task runs.
    std::fill(libraryText->begin(), libraryText->end(), 'x');
    libraryText.reset();
  }
  release();
  flush();
  // One entry with all 300 letters proves that the text was copied during the notify call; an 'x'
  // or a shortened text would fail the comparison.
  EXPECT_EQ(log.entries(), std::vector<std::string>{"6 7 " + original + " on worker"});
}

}  // namespace
}  // namespace kiv::dvcprx::tarv
