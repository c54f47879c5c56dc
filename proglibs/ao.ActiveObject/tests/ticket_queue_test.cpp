// The task queue on its own: order across pushing threads, each task once, queues deeper than
// the directory reaches, tasks destroyed without running, and block recycling.
#include "ticket_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "tarv_testing.h"

namespace kiv::testing {
namespace {

using kiv::iface::ao::TicketQueue;

constexpr std::size_t kBlock = TicketQueue::kSlotsPerBlock;
// Tickets the directory reaches before a push meets the block of an older ticket.
constexpr std::size_t kDirectoryReach = TicketQueue::kSlotsPerBlock * TicketQueue::kDirectorySize;

// Pushes a task that appends `value` to `out`.
void pushValue(TicketQueue& queue, std::vector<std::size_t>& out, std::size_t value) {
  TicketQueue::Task task = [&out, value] { out.push_back(value); };
  queue.push(task);
}

// Runs and pops queued tasks until `count` have run or the hang deadline has passed; returns how
// many ran. The caller is the queue's worker.
std::size_t takeOut(TicketQueue& queue, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kHangDeadline;
  std::size_t taken = 0;
  while (taken < count) {
    if (TicketQueue::Task* task = queue.front()) {
      (*task)();
      queue.pop();
      ++taken;
    } else if (std::chrono::steady_clock::now() > deadline) {
      break;
    } else {
      std::this_thread::yield();
    }
  }
  return taken;
}

TEST(TicketQueueTest, AnEmptyQueueHasNoFront) {
  TicketQueue queue;
  EXPECT_EQ(queue.front(), nullptr);
  EXPECT_EQ(queue.head(), queue.tickets());
  std::vector<std::size_t> out;
  pushValue(queue, out, 7);
  EXPECT_EQ(queue.tickets(), queue.head() + 1);
  ASSERT_NE(queue.front(), nullptr);
  EXPECT_EQ(queue.front(), queue.front()) << "front() takes nothing out";
  (*queue.front())();
  queue.pop();
  EXPECT_EQ(out, (std::vector<std::size_t>{7}));
  EXPECT_EQ(queue.front(), nullptr);
  EXPECT_EQ(queue.head(), queue.tickets());
}

// One thread pushes and takes out in rounds: `pushEach` pushed, then `takeEach` taken, until
// `total` have been pushed, then the rest. The depth grows by pushEach - takeEach a round.
TEST(TicketQueueTest, OneThreadGetsEveryTaskOnceInOrderAtAnyDepth) {
  struct Case {
    const char* what;
    std::size_t total;
    std::size_t pushEach;
    std::size_t takeEach;
  };
  const Case cases[] = {
      {"one at a time, many times round the directory", 3 * kDirectoryReach, 1, 1},
      {"one block short of the directory's reach", kDirectoryReach - kBlock, kDirectoryReach, 0},
      {"exactly the directory's reach", kDirectoryReach, kDirectoryReach, 0},
      {"one task past it", kDirectoryReach + 1, kDirectoryReach + 1, 0},
      {"twice past it and a part block", 2 * kDirectoryReach + 37, 2 * kDirectoryReach + 37, 0},
      {"growing slowly past it", 3 * kDirectoryReach, 3000, 2000},
      {"a part block at a time", 2 * kDirectoryReach, 100, 99},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.what);
    TicketQueue queue;
    std::vector<std::size_t> out;
    out.reserve(entry.total);
    std::size_t pushed = 0;
    while (pushed < entry.total) {
      for (std::size_t i = 0; i < entry.pushEach && pushed < entry.total; ++i) {
        pushValue(queue, out, pushed++);
      }
      const std::size_t take = std::min(entry.takeEach, pushed - out.size());
      ASSERT_EQ(takeOut(queue, take), take);
    }
    ASSERT_EQ(takeOut(queue, entry.total - out.size()), entry.total - out.size());
    EXPECT_EQ(queue.front(), nullptr);
    ASSERT_EQ(out.size(), entry.total);
    std::size_t misplaced = 0;
    for (std::size_t position = 0; position < out.size(); ++position) {
      if (out[position] != position) ++misplaced;
    }
    EXPECT_EQ(misplaced, 0u);
  }
}

// Several threads push at once while one takes out (or while nobody does, so that the queue
// gets deeper than the directory reaches). Every task comes out once; each thread's tasks in
// its own order; and a push that returned before another began comes out first.
TEST(TicketQueueTest, TasksFromSeveralThreadsComeOutOnceEachInPushOrder) {
  struct Case {
    const char* what;
    bool takeAlong;  // take out while the pushes run
    int producers;
    int pushesEach;
  };
  const Case cases[] = {
      {"taken out along", true, 4, 20000 * testScale()},
      {"taken out along, many threads", true, 8, 5000 * testScale()},
      {"taken out afterwards: deeper than the directory", false, 4,
       static_cast<int>(kDirectoryReach) / 2},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.what);
    struct Out {
      int producer;
      int sequence;
      std::size_t pushesReturnedBefore;  // pushes that had returned before this one began
    };
    TicketQueue queue;
    std::vector<Out> out;  // the worker's
    const std::size_t total = static_cast<std::size_t>(entry.producers * entry.pushesEach);
    out.reserve(total);
    std::atomic<std::size_t> pushesReturned{0};
    Latch go;
    std::vector<std::thread> producers;
    for (int producer = 0; producer < entry.producers; ++producer) {
      producers.emplace_back([&, producer] {
        go.wait();
        for (int sequence = 0; sequence < entry.pushesEach; ++sequence) {
          const std::size_t before = pushesReturned.load();
          TicketQueue::Task task = [&out, producer, sequence, before] {
            out.push_back({producer, sequence, before});
          };
          queue.push(task);
          pushesReturned.fetch_add(1);
        }
      });
    }
    go.open();
    std::size_t taken = entry.takeAlong ? takeOut(queue, total) : 0;
    for (auto& producer : producers) producer.join();
    taken += takeOut(queue, total - taken);
    ASSERT_EQ(taken, total);
    EXPECT_EQ(queue.front(), nullptr);

    std::vector<int> nextSequence(static_cast<std::size_t>(entry.producers), 0);
    for (std::size_t position = 0; position < out.size(); ++position) {
      const Out& one = out[position];
      ASSERT_EQ(one.sequence, nextSequence[static_cast<std::size_t>(one.producer)]++)
          << "producer " << one.producer;
      ASSERT_LE(one.pushesReturnedBefore, position) << "at position " << position;
    }
  }
}

// Counts how often a task's captures were destroyed and whether it ran.
struct Fate {
  int runs = 0;
  int destructions = 0;
};

class FateToken {
 public:
  explicit FateToken(Fate& fate) : last_(std::make_shared<Last>(fate)) {}
  void run() const { ++last_->fate.runs; }

 private:
  struct Last {
    explicit Last(Fate& aFate) : fate(aFate) {}
    ~Last() { ++fate.destructions; }
    Last(const Last&) = delete;
    Last& operator=(const Last&) = delete;
    Fate& fate;
  };
  std::shared_ptr<Last> last_;  // the queue's copy is the last one
};

TEST(TicketQueueTest, QueuedTasksAreDestroyedOnceWithoutRunning) {
  struct Case {
    const char* what;
    std::size_t queued;
    std::size_t takenFirst;  // run before the rest goes
    bool byDiscard;          // discardAll, or the queue's destructor
  };
  const Case cases[] = {
      {"discarded", 100, 0, true},
      {"discarded after some ran", 100, 30, true},
      {"discarded, deeper than the directory", kDirectoryReach + 500, 10, true},
      {"with the queue", 100, 0, false},
      {"with the queue, after some ran", 200, 64, false},
      {"with the queue, deeper than the directory", kDirectoryReach + 500, 0, false},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.what);
    std::vector<Fate> fates(entry.queued);
    {
      TicketQueue queue;
      for (Fate& fate : fates) {
        TicketQueue::Task task = [token = FateToken(fate)] { token.run(); };
        queue.push(task);
      }
      ASSERT_EQ(takeOut(queue, entry.takenFirst), entry.takenFirst);
      if (entry.byDiscard) {
        queue.discardAll();
        EXPECT_EQ(queue.head(), queue.tickets());
        EXPECT_EQ(queue.front(), nullptr);
      }
    }
    std::size_t wrong = 0;
    for (std::size_t task = 0; task < fates.size(); ++task) {
      const int runs = task < entry.takenFirst ? 1 : 0;
      if (fates[task].runs != runs || fates[task].destructions != 1) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(TicketQueueTest, BlocksAreRecycled) {
  TicketQueue queue;
  std::vector<std::size_t> out;
  // Steady state, one task queued at a time: the same block or two serve every ticket.
  for (std::size_t task = 0; task < 10 * kDirectoryReach; ++task) {
    pushValue(queue, out, task);
    ASSERT_EQ(takeOut(queue, 1), 1u);
    out.clear();
  }
  TicketQueue::BlockCounts counts = queue.blockCountsForTesting();
  EXPECT_LE(counts.made, 2u);
  EXPECT_EQ(counts.freed, 0u);

  // A burst within the spare blocks' count: every block is kept for the next one, which
  // allocates nothing.
  const std::size_t small = (TicketQueue::kMaxSpareBlocks - 2) * kBlock;
  for (int burst = 0; burst < 3; ++burst) {
    for (std::size_t task = 0; task < small; ++task) pushValue(queue, out, task);
    ASSERT_EQ(takeOut(queue, small), small);
    queue.reclaim();
    out.clear();
    const std::size_t madeBefore = counts.made;
    counts = queue.blockCountsForTesting();
    if (burst > 0) {
      EXPECT_EQ(counts.made, madeBefore) << "burst " << burst;
    }
    EXPECT_EQ(counts.freed, 0u);
  }

  // A larger burst: once it has been taken out, all but the spare blocks are freed.
  const std::size_t large = 100 * kBlock;
  for (std::size_t task = 0; task < large; ++task) pushValue(queue, out, task);
  ASSERT_EQ(takeOut(queue, large), large);
  queue.reclaim();
  counts = queue.blockCountsForTesting();
  EXPECT_GE(counts.made, 100u);
  EXPECT_EQ(counts.spare, TicketQueue::kMaxSpareBlocks);
  EXPECT_EQ(counts.made - counts.freed, counts.spare) << "blocks neither spare nor freed";
}

}  // namespace
}  // namespace kiv::testing
