// The active object's promises: FIFO and exactly-once delivery from any number of threads, no
// inline runs, its thread identity and name, tasks that throw, and every way it can stop.
#include "active_object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ao_control.h"
#include "tarv_testing.h"
#include "worker_fixture.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(__linux__)
#include <pthread.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace kiv::testing {
namespace {

using kiv::iface::ao::IActiveObject;
using kiv::iface::ao::IObjectFactory;
using ::testing::HasSubstr;

std::shared_ptr<IActiveObject> createActiveObject(const std::string& name = "TARV_MAINTENANCE") {
  return IObjectFactory::GetObjectFactory()->createActiveObject(name);
}

// Waits until `condition` holds; false once the hang deadline has passed.
template <typename Condition>
bool awaitCondition(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kHangDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs `work` on a thread of its own and waits for it to return, failing instead of hanging.
template <typename Work>
void runOnOtherThread(Work work) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(kHangDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "the other thread did not return";
    std::terminate();
  }
  done.get();
}

// Counts how a task's captures end: run, destroyed, and on which thread it was destroyed.
struct TaskFate {
  std::atomic<int> runs{0};
  std::atomic<int> destructions{0};
  std::thread::id destroyedOn;
};

// Copied into a task; only the last copy (the one the queue owns) reports its destruction.
class FateToken {
 public:
  explicit FateToken(TaskFate& fate) : fate_(&fate), last_(std::make_shared<Last>(fate)) {}
  void run() const { fate_->runs.fetch_add(1); }

 private:
  struct Last {
    explicit Last(TaskFate& fate) : fate_(fate) {}
    ~Last() {
      fate_.destroyedOn = std::this_thread::get_id();
      fate_.destructions.fetch_add(1);
    }
    Last(const Last&) = delete;
    Last& operator=(const Last&) = delete;
    TaskFate& fate_;
  };
  TaskFate* fate_;
  std::shared_ptr<Last> last_;
};

// Tells whether a worker thread has ended. On Windows through the thread's handle, signalled
// once the thread has ended completely. On Linux a joined thread may still be listed in
// /proc/self/task for a moment (the kernel wakes the joiner before it drops the thread), so
// the witness there is a thread-local destructor, which runs on the thread's way out after its
// last task. (Under mingw-w64 a thread-local destructor may run after the thread's emulated
// thread-local storage has been freed, so it is no witness there.)
class WorkerThreadProbe {
 public:
  // Attaches to `activeObject`'s worker thread; returns once attached.
  explicit WorkerThreadProbe(IActiveObject& activeObject) {
#if defined(_WIN32)
    handle_ = runOnWorker(activeObject, [] {
      HANDLE handle = nullptr;
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle,
                      SYNCHRONIZE, FALSE, 0);
      return handle;
    });
#else
    auto exited = exited_;
    runOnWorker(activeObject, [exited] { exitWitness.exited = exited; });
#endif
  }
  ~WorkerThreadProbe() {
#if defined(_WIN32)
    if (handle_ != nullptr) CloseHandle(handle_);
#endif
  }
  WorkerThreadProbe(const WorkerThreadProbe&) = delete;
  WorkerThreadProbe& operator=(const WorkerThreadProbe&) = delete;

  // Whether the thread has ended, at this moment.
  bool ended() const {
#if defined(_WIN32)
    return handle_ != nullptr && WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
#else
    return exited_->load();
#endif
  }

 private:
#if defined(_WIN32)
  HANDLE handle_ = nullptr;
#else
  struct ExitWitness {
    ~ExitWitness() {
      if (exited) exited->store(true);
    }
    std::shared_ptr<std::atomic<bool>> exited;
  };
  static thread_local ExitWitness exitWitness;

  std::shared_ptr<std::atomic<bool>> exited_ = std::make_shared<std::atomic<bool>>(false);
#endif
};

#if !defined(_WIN32)
thread_local WorkerThreadProbe::ExitWitness WorkerThreadProbe::exitWitness;
#endif

TEST(ActiveObjectOrderTest, TasksFromSeveralThreadsRunOnceEachInPostingOrder) {
  struct Case {
    const char* what;
    bool holdWorker;  // queue everything before the first task runs
    int postsEach;
  };
  const Case cases[] = {
      {"worker running along", false, 5000 * testScale()},
      {"worker held: the queue gets three times deeper than its first directory reaches", true,
       50000},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.what);
    struct Run {
      int producer;
      int sequence;
      std::size_t postsCompletedBefore;  // posts that had returned before this one began
    };
    constexpr int kProducers = 4;
    auto activeObject = createActiveObject();
    Latch release;
    if (entry.holdWorker) {
      activeObject->post([&] { release.wait(); });
    } else {
      release.open();
    }
    std::vector<Run> runs;  // worker only until the final task ran
    std::atomic<std::size_t> postsCompleted{0};
    Latch go;
    std::vector<std::thread> producers;
    for (int producer = 0; producer < kProducers; ++producer) {
      producers.emplace_back([&, producer] {
        go.wait();
        for (int sequence = 0; sequence < entry.postsEach; ++sequence) {
          const std::size_t before = postsCompleted.load();
          activeObject->post([&runs, producer, sequence, before] {
            runs.push_back({producer, sequence, before});
          });
          postsCompleted.fetch_add(1);
        }
      });
    }
    go.open();
    for (auto& producer : producers) producer.join();
    release.open();
    std::promise<void> ranAll;
    activeObject->post([&] { ranAll.set_value(); });
    ASSERT_EQ(ranAll.get_future().wait_for(kHangDeadline), std::future_status::ready);

    ASSERT_EQ(runs.size(), static_cast<std::size_t>(kProducers * entry.postsEach));
    std::vector<int> nextSequence(kProducers, 0);
    for (std::size_t position = 0; position < runs.size(); ++position) {
      const Run& run = runs[position];
      // Per producer: each task once, in its posting order.
      ASSERT_EQ(run.sequence, nextSequence[run.producer]++) << "producer " << run.producer;
      // Overall: every post that returned before this one began ran before it.
      ASSERT_LE(run.postsCompletedBefore, position) << "at position " << position;
    }
  }
}

using ActiveObjectTest = WorkerFixture;

TEST_F(ActiveObjectTest, PostNeverRunsTheTaskInline) {
  // From another thread, with the worker held so that an inline run would show.
  Latch release;
  activeObject->post([&] { release.wait(); });
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  activeObject->post([&] {
    ranOn = std::this_thread::get_id();
    ran = true;
  });
  EXPECT_FALSE(ran);
  release.open();
  flush();
  EXPECT_TRUE(ran);
  EXPECT_NE(ranOn, std::this_thread::get_id());

  // From the worker itself.
  IActiveObject* self = activeObject.get();
  const bool ranBeforePostReturned = onWorker([self] {
    auto inner = std::make_shared<bool>(false);
    self->post([inner] { *inner = true; });
    return *inner;
  });
  EXPECT_FALSE(ranBeforePostReturned);
  EXPECT_TRUE(onWorker([] { return true; }));
}

TEST_F(ActiveObjectTest, IsAoThreadHoldsOnlyOnItsOwnWorker) {
  auto other = createActiveObject("other");
  IActiveObject* self = activeObject.get();
  EXPECT_FALSE(activeObject->isAoThread());
  EXPECT_TRUE(onWorker([self] { return self->isAoThread(); }));
  runOnOtherThread([self] { EXPECT_FALSE(self->isAoThread()); });

  // On another active object's worker.
  std::promise<bool> onOther;
  other->post([&] { onOther.set_value(self->isAoThread()); });
  EXPECT_FALSE(onOther.get_future().get());
  EXPECT_FALSE(onWorker([&] { return other->isAoThread(); }));
}

TEST_F(ActiveObjectTest, CountsPendingAndExecutedTasks) {
  const std::size_t executedBefore = activeObject->executedTasks();
  Latch started;
  Latch release;
  activeObject->post([&] {
    started.open();
    release.wait();
  });
  for (int task = 0; task < 3; ++task) activeObject->post([] {});
  ASSERT_TRUE(started.wait());
  EXPECT_EQ(activeObject->pendingTasks(), 3u);
  EXPECT_EQ(activeObject->executedTasks(), executedBefore);  // the held task has not finished
  release.open();
  flush();
  EXPECT_EQ(activeObject->pendingTasks(), 0u);
  // flush()'s own task is counted once it has finished, a moment after it answered.
  EXPECT_TRUE(awaitCondition([&] { return activeObject->executedTasks() == executedBefore + 5; }))
      << activeObject->executedTasks();
}

#if defined(__linux__) || defined(_WIN32)
std::string currentThreadName() {
#if defined(__linux__)
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
#else
  using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto getDescription = reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (getDescription == nullptr) return "<no thread descriptions>";
  PWSTR wide = nullptr;
  if (FAILED(getDescription(GetCurrentThread(), &wide))) return "<no description>";
  std::string name;
  for (const wchar_t* character = wide; *character != 0; ++character) {
    name.push_back(static_cast<char>(*character));
  }
  LocalFree(wide);
  return name;
#endif
}

TEST(ActiveObjectNameTest, TheWorkerIsNamedAfterTheActiveObject) {
  struct Case {
    const char* name;
    const char* linuxThreadName;  // Linux keeps 15 characters
  };
  const Case cases[] = {
      {"TARV_MAINTENANCE", "TARV_MAINTENANC"},
      {"short", "short"},
  };
  for (const Case& entry : cases) {
    auto activeObject = createActiveObject(entry.name);
    EXPECT_EQ(activeObject->name(), entry.name);
    std::promise<std::string> threadName;
    activeObject->post([&] { threadName.set_value(currentThreadName()); });
#if defined(__linux__)
    EXPECT_EQ(threadName.get_future().get(), entry.linuxThreadName);
#else
    const std::string seen = threadName.get_future().get();
    if (seen.front() == '<') GTEST_SKIP() << "this system keeps no thread descriptions";
    EXPECT_EQ(seen, entry.name);
#endif
  }
}
#endif

TEST_F(ActiveObjectTest, ATaskThatThrowsIsReportedAndTheWorkerGoesOn) {
  ::testing::internal::CaptureStderr();
  std::vector<int> ran;
  activeObject->post([&] {
    ran.push_back(1);
    throw std::runtime_error("boom");
  });
  activeObject->post([&] {
    ran.push_back(2);
    throw 42;
  });
  activeObject->post([&] { ran.push_back(3); });
  flush();
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_THAT(output, HasSubstr("ao.ActiveObject TARV_MAINTENANCE: a task threw: boom"));
  EXPECT_THAT(output, HasSubstr("ao.ActiveObject TARV_MAINTENANCE: a task threw a "
                                "non-standard exception"));
}

TEST_F(ActiveObjectTest, ATaskThatPostsRunsItsFollowerAfterItself) {
  IActiveObject* self = activeObject.get();
  const int depth = 1000 * testScale();
  std::vector<std::string> events;  // worker only until the chain ends
  Latch chainEnded;
  std::function<void(int)> link = [&](int level) {
    events.push_back("start " + std::to_string(level));
    if (level + 1 < depth) {
      self->post([&, level] { link(level + 1); });
    } else {
      chainEnded.open();
    }
    events.push_back("end " + std::to_string(level));
  };
  activeObject->post([&] { link(0); });
  ASSERT_TRUE(chainEnded.wait());
  flush();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(2 * depth));
  for (int level = 0; level < depth; ++level) {
    EXPECT_EQ(events[2 * level], "start " + std::to_string(level));
    EXPECT_EQ(events[2 * level + 1], "end " + std::to_string(level));
  }
}

TEST_F(ActiveObjectTest, PostsAfterIdleGapsAreNeverLost) {
  // Gaps shorter and longer than the worker's spin before it parks, so that posts meet the
  // worker spinning, parking and parked.
  const std::chrono::microseconds gaps[] = {
      std::chrono::microseconds(0), std::chrono::microseconds(5), std::chrono::microseconds(30),
      std::chrono::microseconds(200)};
  const int rounds = 200 * testScale();
  std::atomic<int> lost{0};
  std::vector<std::thread> posters;
  for (int poster = 0; poster < 3; ++poster) {
    posters.emplace_back([&, poster] {
      for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_for(gaps[(round + poster) % 4]);
        auto ran = std::make_shared<Latch>();
        activeObject->post([ran] { ran->open(); });
        if (!ran->wait()) lost.fetch_add(1);
      }
    });
  }
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(lost, 0);
}

TEST(ActiveObjectStopTest, QueuedTasksAreDiscardedOnTheReleasingThread) {
  for (const int queued : {50, 200000}) {  // the second grows the queue's directory twice
    SCOPED_TRACE(queued);
    auto activeObject = createActiveObject();
    std::weak_ptr<IActiveObject> watch = activeObject;
    Latch holding;
    bool gone = false;
    // Holds the worker until the last reference has gone, so the tasks behind it are queued
    // then.
    activeObject->post([&] {
      holding.open();
      gone = awaitCondition([&] { return watch.expired(); });
    });
    std::vector<TaskFate> fates(static_cast<std::size_t>(queued));
    for (TaskFate& fate : fates) {
      FateToken token(fate);
      activeObject->post([token] { token.run(); });
    }
    ASSERT_TRUE(holding.wait());
    std::thread::id releasedOn;
    runOnOtherThread([&] {
      releasedOn = std::this_thread::get_id();
      activeObject.reset();  // waits for the holding task, then returns
    });
    EXPECT_TRUE(gone);
    int wrong = 0;
    for (const TaskFate& fate : fates) {
      if (fate.runs != 0 || fate.destructions != 1 || fate.destroyedOn != releasedOn) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "tasks run, not destroyed once, or destroyed elsewhere";
  }
}

// A process may end right after a release: the release returns only once the worker thread
// has ended, not merely left its loop. Checked at once, without waiting.
TEST(ActiveObjectStopTest, AReleaseOnAnotherThreadReturnsOnceTheWorkerThreadHasEnded) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "released while a task runs" : "released while idle");
    auto activeObject = createActiveObject();
    const WorkerThreadProbe worker(*activeObject);
    if (busy) {
      // Runs until the last reference has gone, so the release meets it.
      std::weak_ptr<IActiveObject> watch = activeObject;
      Latch running;
      activeObject->post([watch, &running] {
        running.open();
        awaitCondition([&] { return watch.expired(); });
      });
      ASSERT_TRUE(running.wait());
    }
    runOnOtherThread([&] { activeObject.reset(); });
    EXPECT_TRUE(worker.ended());
  }
}

#if !defined(_WIN32)
// A forked child has none of the parent's workers: there the release of an active object of
// the parent must neither wait for its worker nor join it, whatever the worker was doing at
// the fork (a child that calls exit would hang in it otherwise).
TEST(ActiveObjectStopTest, AReleaseInAForkedChildReturnsAtOnce) {
  enum class AtFork { JustCreated, Idle, InsideATask };
  for (const AtFork atFork : {AtFork::JustCreated, AtFork::Idle, AtFork::InsideATask}) {
    SCOPED_TRACE(atFork == AtFork::JustCreated ? "just created"
                 : atFork == AtFork::Idle      ? "idle"
                                               : "inside a task");
    auto activeObject = createActiveObject();
    Latch running;
    auto release = std::make_shared<Latch>();
    if (atFork == AtFork::Idle) flushWorker(*activeObject);
    if (atFork == AtFork::InsideATask) {
      activeObject->post([&running, release] {
        running.open();
        release->wait();
      });
      ASSERT_TRUE(running.wait());
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      activeObject.reset();
      _exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + kHangDeadline;
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (ended == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    release->open();
    EXPECT_EQ(ended, child) << "the release in the child still waited at the deadline";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}
#endif

TEST(ActiveObjectStopTest, LastReferenceReleasedInsideATaskStopsTheWorkerAfterIt) {
  // The last reference goes in the task's body, or with its captures after it ran.
  for (const bool inBody : {true, false}) {
    SCOPED_TRACE(inBody ? "released in the body" : "released with the captures");
    auto activeObject = createActiveObject();
    const WorkerThreadProbe worker(*activeObject);
    IActiveObject* self = activeObject.get();
    Latch release;
    Latch released;
    std::thread::id workerId;
    constexpr int kQueued = 20;
    std::vector<TaskFate> fates(kQueued);
    auto holder = std::make_shared<std::shared_ptr<IActiveObject>>(std::move(activeObject));
    self->post([&, holder, inBody] {
      workerId = std::this_thread::get_id();
      release.wait();
      if (inBody) holder->reset();
      released.open();
    });
    holder.reset();  // the posted task now holds the last reference
    for (TaskFate& fate : fates) {
      FateToken token(fate);
      self->post([token] { token.run(); });
    }
    release.open();
    ASSERT_TRUE(released.wait());
    ASSERT_TRUE(awaitCondition([&] { return fates.back().destructions.load() == 1; }));
    // The worker could not wait for its own end; it ends alone. On Windows it was handed to
    // the hosts' wait.
#if defined(_WIN32)
    ASSERT_TRUE(kiv::ao_control::awaitReleasedWorkers(kHangDeadline));
    EXPECT_TRUE(worker.ended());
#else
    EXPECT_TRUE(awaitCondition([&] { return worker.ended(); }));
#endif
    for (const TaskFate& fate : fates) {
      EXPECT_EQ(fate.runs, 0);
      EXPECT_EQ(fate.destructions, 1);
      EXPECT_EQ(fate.destroyedOn, workerId);
    }
  }
}

TEST(ActiveObjectStopTest, StopWithTasksQueuedRunsOrDiscardsEachTaskOnce) {
  // The release meets the worker not yet started, running, spinning or parked. Whatever ran
  // ran in order, whatever did not was destroyed, and the releasing thread came back.
  const int rounds = 200 * testScale();
  for (int round = 0; round < rounds; ++round) {
    const int queued = 1 + round % 64;
    std::vector<TaskFate> fates(static_cast<std::size_t>(queued));
    std::vector<int> order;  // worker only until the release returned
    {
      auto activeObject = createActiveObject();
      if (round % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
      for (int task = 0; task < queued; ++task) {
        FateToken token(fates[static_cast<std::size_t>(task)]);
        activeObject->post([token, &order, task] {
          token.run();
          order.push_back(task);
        });
      }
      if (round % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
    }
    for (std::size_t position = 0; position < order.size(); ++position) {
      ASSERT_EQ(order[position], static_cast<int>(position)) << "round " << round;
    }
    for (int task = 0; task < queued; ++task) {
      const TaskFate& fate = fates[static_cast<std::size_t>(task)];
      ASSERT_EQ(fate.runs, task < static_cast<int>(order.size()) ? 1 : 0)
          << "round " << round << " task " << task;
      ASSERT_EQ(fate.destructions, 1) << "round " << round << " task " << task;
    }
  }
}

}  // namespace
}  // namespace kiv::testing
