// The task queue on its own: order across pushing threads, each task once, queues deeper than
// the first directory reaches (the directory grows), tasks destroyed without running, block
// recycling and the memory a queued task takes.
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
// Tickets the first directory reaches before a push meets the block of an older ticket.
constexpr std::size_t kDirectoryReach =
    TicketQueue::kSlotsPerBlock * TicketQueue::kFirstDirectorySize;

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
      {"sixteen times past it", 16 * kDirectoryReach + 1, 16 * kDirectoryReach + 1, 0},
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
    const std::size_t rest = entry.total - out.size();
    ASSERT_EQ(takeOut(queue, rest), rest);
    EXPECT_EQ(queue.front(), nullptr);
    ASSERT_EQ(out.size(), entry.total);
    std::size_t misplaced = 0;
    for (std::size_t position = 0; position < out.size(); ++position) {
      if (out[position] != position) ++misplaced;
    }
    EXPECT_EQ(misplaced, 0u);
  }
}

// Several threads push at once while one takes out, or while nobody does, so that the queue
// gets deeper than the first directory reaches and the directory grows under the pushes.
// Every task comes out once; each thread's tasks in its own order; and a push that returned
// before another began comes out first.
TEST(TicketQueueTest, TasksFromSeveralThreadsComeOutOnceEachInPushOrder) {
  struct Case {
    const char* what;
    int producers;
    int pushesEach;
    // Pushes that have returned before the worker starts taking out; it then takes out along.
    std::size_t queuedFirst;
  };
  const int deepEach = static_cast<int>(3 * kDirectoryReach / 4) * testScale();
  const Case cases[] = {
      {"taken out along", 4, 20000 * testScale(), 0},
      {"taken out along, many threads", 8, 5000 * testScale(), 0},
      {"taken out afterwards: three times deeper than the first directory", 4, deepEach,
       static_cast<std::size_t>(4 * deepEach)},
      {"taken out once the queue is deeper than the first directory: it grows while the "
       "worker takes out",
       8, deepEach / 2, 2 * kDirectoryReach},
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
    const auto deadline = std::chrono::steady_clock::now() + kHangDeadline;
    while (pushesReturned.load() < entry.queuedFirst &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    const std::size_t taken = takeOut(queue, total);
    for (auto& producer : producers) producer.join();
    ASSERT_EQ(taken, total);
    EXPECT_EQ(queue.front(), nullptr);
    if (entry.queuedFirst > kDirectoryReach) {
      EXPECT_GT(queue.blockCountsForTesting().directorySize, TicketQueue::kFirstDirectorySize);
    }

    std::vector<int> nextSequence(static_cast<std::size_t>(entry.producers), 0);
    for (std::size_t position = 0; position < out.size(); ++position) {
      const Out& one = out[position];
      ASSERT_EQ(one.sequence, nextSequence[static_cast<std::size_t>(one.producer)]++)
          << "producer " << one.producer;
      ASSERT_LE(one.pushesReturnedBefore, position) << "at position " << position;
    }
  }
}

// The directory grows while pushes install blocks and the worker retires them: a queue whose
// first directory reaches one block grows a dozen times a round, from many threads at once.
TEST(TicketQueueTest, TheDirectoryGrowsUnderPushesAndRetirementsWithoutLosingATask) {
  constexpr int kProducers = 6;
  constexpr int kPushesEach = 700;
  const int rounds = 100 * testScale();
  for (int round = 0; round < rounds; ++round) {
    TicketQueue queue(1);
    std::vector<int> nextSequence(kProducers, 0);
    int misordered = 0;
    Latch go;
    std::vector<std::thread> producers;
    for (int producer = 0; producer < kProducers; ++producer) {
      producers.emplace_back([&, producer] {
        go.wait();
        for (int sequence = 0; sequence < kPushesEach; ++sequence) {
          TicketQueue::Task task = [&nextSequence, &misordered, producer, sequence] {
            if (nextSequence[static_cast<std::size_t>(producer)]++ != sequence) ++misordered;
          };
          queue.push(task);
        }
      });
    }
    go.open();
    const std::size_t total = static_cast<std::size_t>(kProducers * kPushesEach);
    const std::size_t taken = takeOut(queue, total);
    for (auto& producer : producers) producer.join();
    ASSERT_EQ(taken, total) << "round " << round;
    ASSERT_EQ(misordered, 0) << "round " << round;
    ASSERT_EQ(queue.front(), nullptr) << "round " << round;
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
  const std::size_t small = (TicketQueue::kSpareBlocksAlwaysKept - 2) * kBlock;
  for (int burst = 0; burst < 3; ++burst) {
    for (std::size_t task = 0; task < small; ++task) pushValue(queue, out, task);
    ASSERT_EQ(takeOut(queue, small), small);
    EXPECT_FALSE(queue.reclaim()) << "nothing beyond the spare blocks to free";
    out.clear();
    const std::size_t madeBefore = counts.made;
    counts = queue.blockCountsForTesting();
    if (burst > 0) {
      EXPECT_EQ(counts.made, madeBefore) << "burst " << burst;
    }
    EXPECT_EQ(counts.freed, 0u);
  }

  // Larger bursts: nothing is freed while their tasks are taken out, nor when the queue runs
  // dry after them, so the second allocates nothing.
  const std::size_t large = 100 * kBlock;
  for (int burst = 0; burst < 2; ++burst) {
    const std::size_t madeBefore = queue.blockCountsForTesting().made;
    for (std::size_t task = 0; task < large; ++task) pushValue(queue, out, task);
    ASSERT_EQ(takeOut(queue, large), large);
    out.clear();
    EXPECT_FALSE(queue.reclaim()) << "burst " << burst;
    counts = queue.blockCountsForTesting();
    EXPECT_EQ(counts.freed, 0u) << "burst " << burst;
    EXPECT_GE(counts.spare, 100u) << "burst " << burst;
    if (burst > 0) {
      EXPECT_EQ(counts.made, madeBefore) << "the repeated burst allocated";
    }
  }

  // A quiet spell after them (one block's tasks, so that no block stays half taken): its dry
  // spell frees all but the blocks always kept, a few at a time.
  for (std::size_t task = 0; task < kBlock; ++task) pushValue(queue, out, task);
  ASSERT_EQ(takeOut(queue, kBlock), kBlock);
  std::size_t reclaims = 1;
  while (queue.reclaim()) ++reclaims;
  counts = queue.blockCountsForTesting();
  EXPECT_GE(counts.made, 100u);
  EXPECT_EQ(counts.spare, TicketQueue::kSpareBlocksAlwaysKept);
  EXPECT_EQ(counts.made - counts.freed, counts.spare) << "blocks neither spare nor freed";
  EXPECT_EQ(reclaims,
            (counts.freed + TicketQueue::kFreesPerReclaim - 1) / TicketQueue::kFreesPerReclaim);
}

// A deep queue takes no more memory a task than a shallow one: its blocks, and directory
// entries for at most twice as many blocks as it spans, with the halves it grew out of.
TEST(TicketQueueTest, ADeepQueueTakesItsBlocksAndLittleMore) {
  for (const std::size_t queued :
       {kDirectoryReach / 2, 4 * kDirectoryReach + 5, 16 * kDirectoryReach}) {
    SCOPED_TRACE(queued);
    TicketQueue queue;
    std::vector<std::size_t> out;
    for (std::size_t task = 0; task < queued; ++task) pushValue(queue, out, task);
    const TicketQueue::BlockCounts counts = queue.blockCountsForTesting();
    const std::size_t blocks = (queued + kBlock - 1) / kBlock;
    EXPECT_EQ(counts.made, blocks);
    EXPECT_GE(counts.directorySize, blocks);
    EXPECT_LE(counts.directorySize, std::max(2 * blocks, TicketQueue::kFirstDirectorySize));
    const double bytesPerTask =
        static_cast<double>(counts.made * counts.blockBytes + counts.directoryBytes) /
        static_cast<double>(queued);
    EXPECT_LE(bytesPerTask, static_cast<double>(counts.blockBytes) / kBlock + 1.0);
    EXPECT_LE(bytesPerTask, 70.0);  // what a queued task took before slots were packed
    ASSERT_EQ(takeOut(queue, queued), queued);
    EXPECT_EQ(out.size(), queued);
  }
}

}  // namespace
}  // namespace kiv::testing
