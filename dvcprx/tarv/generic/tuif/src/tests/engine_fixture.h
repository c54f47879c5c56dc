// Fixture of the engine interface client's tests: the shared worker fixture, with the engine
// simulator reset around each test and helpers to hold the worker and to drive event tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "active_object.h"
#include "cache_line.h"
#include "engine_simulator.h"
#include "tarv_testing.h"
#include "worker_fixture.h"

namespace kiv::dvcprx::tarv::testing {

// What handlers saw, written on the worker and read by the test after a flush.
class HandlerLog {
 public:
  // Records what a handler received, and whether it ran on `worker`'s thread.
  void add(const std::string& what, const kiv::iface::ao::IActiveObject& worker) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(what + (worker.isAoThread() ? " on worker" : " OFF THE WORKER"));
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// One event of an event client: how a test installs a recording handler for it, how the
// library calls it, and what the handler then records.
template <typename Client>
struct EventRow {
  const char* name;
  void (*install)(typename Client::InnerData& handlers, HandlerLog& log,
                  const kiv::iface::ao::IActiveObject& worker);
  void (*notify)(Client& client);
  const char* expected;
};

class EngineFixture : public kiv::testing::WorkerFixture {
 protected:
  void SetUp() override { kiv::tuifi::resetEngine(); }
  // The worker's queue is run dry before the engine lets its clients go.
  void TearDown() override {
    flush();
    kiv::tuifi::resetEngine();
  }

  // Holds the worker inside a task until the returned function is called, so that posted
  // tasks queue up behind it. `whileHeld` runs on the worker after the release, in that task.
  std::function<void()> holdWorker(std::function<void()> whileHeld = {}) {
    auto entered = std::make_shared<kiv::testing::Latch>();
    auto release = std::make_shared<kiv::testing::Latch>();
    activeObject->post([entered, release, whileHeld] {
      entered->open();
      EXPECT_TRUE(release->wait());
      if (whileHeld) whileHeld();
    });
    EXPECT_TRUE(entered->wait());
    return [release] { release->open(); };
  }

  // For every row, on a fresh client with the handlers of all rows installed: the notify
  // returns before its handler runs, whether called on another thread or on the worker itself,
  // and the worker then runs exactly that row's handler with the event's arguments.
  template <typename Client>
  void expectEachEventReachesItsHandler(const std::vector<EventRow<Client>>& rows) {
    for (const EventRow<Client>& row : rows) {
      SCOPED_TRACE(row.name);
      HandlerLog log;
      auto client = std::make_shared<Client>(activeObject);
      onWorker([&] {
        for (const EventRow<Client>& each : rows) {
          each.install(client->inner.get(), log, *activeObject);
        }
      });

      const std::function<void()> release = holdWorker();
      row.notify(*client);
      EXPECT_TRUE(log.entries().empty()) << "the handler ran before notify returned";
      release();
      onWorker([&] {
        // The first event's task ran before this one; the second must wait for its own.
        row.notify(*client);
        EXPECT_EQ(log.entries().size(), 1u) << "a notify on the worker ran its handler at once";
      });
      flush();
      EXPECT_EQ(log.entries(), (std::vector<std::string>{row.expected, row.expected}));
    }
  }

  // A client made as the module makes it, in one allocation with its reference counts, starts
  // a cache line, so the counts in front of it share no line with it, and its guarded data
  // starts a line of its own: the engine thread's reference per delivery does not move a line
  // that the worker reads. Fails where the allocation does not honour the alignment.
  template <typename Client>
  void expectGuardedDataAwayFromTheReferenceCounts() {
    // Several at once, at different addresses: one might start a line by chance.
    std::vector<std::shared_ptr<Client>> clients;
    for (int made = 0; made < 8; ++made) {
      const auto& client = clients.emplace_back(std::make_shared<Client>(activeObject));
      const auto object = reinterpret_cast<std::uintptr_t>(client.get());
      const auto data = reinterpret_cast<std::uintptr_t>(&client->inner);
      EXPECT_EQ(object % kCacheLineSize, 0u) << "client " << made;
      EXPECT_EQ(data % kCacheLineSize, 0u) << "client " << made;
      EXPECT_GE(data - object, kCacheLineSize) << "client " << made;
    }
  }
};

}  // namespace kiv::dvcprx::tarv::testing
