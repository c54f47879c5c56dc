// The ordered pipeline: every task consumed once, in the order given, with no more in flight
// than there are slots, for one and several workers, also a task worked on in parts (each part
// consumed before the next is made, all of them before the next task); and stopping, by the
// consumer or the producer, consumes an unbroken first part of the tasks and nothing after.
#include "ordered_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace kiv::classify {
namespace {

struct Task {
  int number = -1;
  bool consumed = true;  // a slot nobody filled yet counts as consumed
  std::uint64_t value = 0;
  bool worked = false;
  int part = 0;  // the parts worked on so far
};

// Tasks with work are worked on in one to three parts.
int partsOf(int number) { return number % 3 == 0 ? 1 : 1 + (number / 3) % 3; }

// Work of a varying length, so that later tasks often finish before earlier ones.
std::uint64_t busyWork(int number) {
  std::uint64_t value = static_cast<std::uint64_t>(number);
  const int rounds = static_cast<int>((static_cast<unsigned>(number) * 2654435761u) % 5000u);
  for (int i = 0; i < rounds; ++i) value = value * 6364136223846793005u + 1442695040888963407u;
  return value;
}

struct Outcome {
  std::vector<int> consumed;  // a task's number for each part consumed
  bool overrun = false;       // a slot came back before its task was consumed
};

// Submits `tasks` tasks (every third one without work) and consumes them; the consumer stops
// the pipeline at task `stopAt` (none when negative).
Outcome runPipeline(int workers, std::size_t slots, int tasks, int stopAt) {
  Outcome run;
  {
    OrderedPipeline<Task> pipeline(
        workers, slots,
        [](Task& task) {
          EXPECT_FALSE(task.consumed) << task.number;
          task.value = busyWork(task.number + task.part);
          task.worked = true;
          return ++task.part == partsOf(task.number);
        },
        [&](Task& task) {
          const bool needsWork = task.number % 3 != 0;
          EXPECT_EQ(task.worked, needsWork) << task.number;
          if (needsWork) {
            EXPECT_EQ(task.value, busyWork(task.number + task.part - 1)) << task.number;
          }
          task.consumed = !needsWork || task.part == partsOf(task.number);
          run.consumed.push_back(task.number);
          return task.number != stopAt;
        },
        [] {});
    EXPECT_EQ(pipeline.workers(), workers);
    for (int number = 0; number < tasks; ++number) {
      Task* const task = pipeline.slot(nullptr);
      if (task == nullptr) {
        EXPECT_GE(stopAt, 0) << "no slot although nothing stopped";
        break;
      }
      run.overrun = run.overrun || !task->consumed;
      *task = Task{number, false, 0, false, 0};
      pipeline.submit(number % 3 != 0);
    }
    pipeline.finish();
    EXPECT_EQ(pipeline.stopped(), stopAt >= 0 && stopAt < tasks);
  }
  return run;
}

TEST(OrderedPipelineTest, ConsumesEveryTaskOnceInOrderWithinItsSlots) {
  for (const int workers : {1, 4}) {
    for (const std::size_t slots : {1u, 3u, 8u}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(slots) + " slots");
      const Outcome run = runPipeline(workers, slots, 300, -1);
      std::vector<int> expected;
      for (int number = 0; number < 300; ++number) {
        expected.insert(expected.end(), partsOf(number), number);
      }
      EXPECT_EQ(run.consumed, expected);
      EXPECT_FALSE(run.overrun);
    }
  }
}

TEST(OrderedPipelineTest, AConsumerThatStopsEndsTheRunAtItsTask) {
  for (const int workers : {1, 4}) {
    for (const int stopAt : {0, 1, 77, 299}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, stop at " + std::to_string(stopAt));
      const Outcome run = runPipeline(workers, 4, 300, stopAt);
      // Nothing after the first part of the task that stops it.
      std::vector<int> expected;
      for (int number = 0; number < stopAt; ++number) {
        expected.insert(expected.end(), partsOf(number), number);
      }
      expected.push_back(stopAt);
      EXPECT_EQ(run.consumed, expected);
    }
  }
}

// The producer stops while tasks are in flight: what was consumed is the first part of the
// tasks, and nothing is consumed once stopAndJoin has returned.
TEST(OrderedPipelineTest, StoppingFromTheProducerConsumesAnUnbrokenFirstPart) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<int> consumed;
    std::atomic<bool> joined{false};
    const int stopAfter = std::uniform_int_distribution<int>(0, 200)(random);
    OrderedPipeline<Task> pipeline(
        3, 6,
        [](Task& task) {
          task.value = busyWork(task.number);
          return true;
        },
        [&](Task& task) {
          EXPECT_FALSE(joined.load());
          consumed.push_back(task.number);
          return true;
        },
        [] {});
    for (int number = 0; number < stopAfter; ++number) {
      Task* const task = pipeline.slot(nullptr);
      ASSERT_NE(task, nullptr);
      *task = Task{number, false, 0, false, 0};
      pipeline.submit(true);
    }
    pipeline.stopAndJoin();
    joined = true;
    EXPECT_EQ(pipeline.slot(nullptr), nullptr);
    ASSERT_LE(consumed.size(), static_cast<std::size_t>(stopAfter));
    for (std::size_t i = 0; i < consumed.size(); ++i) EXPECT_EQ(consumed[i], static_cast<int>(i));
  }
}

// A producer waiting for a slot is let go when it is interrupted, and the tasks already given
// still come through when the pipeline finishes.
TEST(OrderedPipelineTest, AWaitForASlotEndsWhenInterrupted) {
  std::atomic<bool> release{false};
  std::vector<int> consumed;
  OrderedPipeline<Task> pipeline(
      1, 1,
      [&](Task& task) {
        while (!release.load()) std::this_thread::yield();
        task.value = 1;
        return true;
      },
      [&](Task& task) {
        consumed.push_back(task.number);
        return true;
      },
      [] {});
  Task* const first = pipeline.slot(nullptr);
  ASSERT_NE(first, nullptr);
  *first = Task{0, false, 0, false, 0};
  pipeline.submit(true);
  int asked = 0;
  EXPECT_EQ(pipeline.slot([&] { return ++asked == 3; }), nullptr);
  EXPECT_EQ(asked, 3);
  release = true;
  pipeline.finish();
  EXPECT_EQ(consumed, std::vector<int>{0});
}

// While the next task is not ready, the consuming thread is called again and again, so that it
// can look for a request to stop although no task comes.
TEST(OrderedPipelineTest, TheConsumerIsCalledAgainAndAgainWhileItWaits) {
  std::atomic<bool> release{false};
  std::atomic<int> idleCalls{0};
  std::vector<int> consumed;
  OrderedPipeline<Task> pipeline(
      1, 2,
      [&](Task&) {
        while (!release.load()) std::this_thread::yield();
        return true;
      },
      [&](Task& task) {
        consumed.push_back(task.number);
        return true;
      },
      [&] { ++idleCalls; });
  Task* const task = pipeline.slot(nullptr);
  ASSERT_NE(task, nullptr);
  *task = Task{0, false, 0, false, 0};
  pipeline.submit(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (idleCalls.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GE(idleCalls.load(), 3);
  EXPECT_TRUE(consumed.empty());
  release = true;
  pipeline.finish();
  EXPECT_EQ(consumed, std::vector<int>{0});
}

TEST(OrderedPipelineTest, FinishesWithoutTasks) {
  const Outcome run = runPipeline(2, 4, 0, -1);
  EXPECT_TRUE(run.consumed.empty());
}

}  // namespace
}  // namespace kiv::classify
