// Manual active objects: tasks run only on runOne/runAll, on the calling thread, in posting
// order; the thread identity holds exactly while a task runs; the factory hands them out only
// while they are switched on.
#include "manual_active_object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kiv::testing {
namespace {

using kiv::ao_control::liveManualActiveObjects;
using kiv::ao_control::ManualActiveObject;
using kiv::ao_control::setManualActiveObjects;
using kiv::ao_control::Ticket;
using kiv::iface::ao::IActiveObject;
using kiv::iface::ao::IObjectFactory;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Switches manual active objects on for one test and makes one.
class ManualActiveObjectTest : public ::testing::Test {
 protected:
  // The switch affects whatever the factory creates from then on, so it is on only around this one
  // creation. It goes off before the assertion, so a failed lookup cannot leave it on for later
  // tests. The object made in between stays manual.
  void SetUp() override {
    setManualActiveObjects(true);
    created_ = IObjectFactory::GetObjectFactory()->createActiveObject(name_);
    setManualActiveObjects(false);
    const auto live = liveManualActiveObjects(name_);
    ASSERT_EQ(live.size(), 1u);
    worker_ = live.front();
  }

  // The lookup goes by name, so each test uses its own: exactly one live object can then be
  // expected under it. The initializer runs while the fixture is constructed, when GoogleTest
  // already knows the current test.
  const std::string name_ =
      "manual-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Both pointers own the same object: one as the factory returned it, one with the manual
  // controls. The object goes only when both have been released.
  std::shared_ptr<IActiveObject> created_;
  std::shared_ptr<ManualActiveObject> worker_;
};

TEST_F(ManualActiveObjectTest, TasksRunOnlyWhenAskedOneAtATimeInPostingOrder) {
  std::vector<int> ran;
  for (int task = 0; task < 3; ++task) worker_->post([&ran, task] { ran.push_back(task); });
  EXPECT_TRUE(ran.empty()) << "post ran a task";
  EXPECT_EQ(worker_->pendingTasks(), 3u);
  EXPECT_THAT(worker_->queuedTickets(), ElementsAre(Ticket{0}, Ticket{1}, Ticket{2}));

  ASSERT_TRUE(worker_->runOne());
  EXPECT_THAT(ran, ElementsAre(0));
  EXPECT_EQ(worker_->executedTasks(), 1u);
  EXPECT_THAT(worker_->queuedTickets(), ElementsAre(Ticket{1}, Ticket{2}));

  // runAll also runs what the tasks post meanwhile.
  worker_->post([&] { worker_->post([&ran] { ran.push_back(9); }); });
  // Four tasks run: the two left from the loop, the one that posts, and the one it posts, which
  // pushes 9. With the earlier runOne that makes the five executed tasks checked below.
  EXPECT_EQ(worker_->runAll(), 4u);
  EXPECT_THAT(ran, ElementsAre(0, 1, 2, 9));
  EXPECT_FALSE(worker_->runOne()) << "an empty queue ran something";
  EXPECT_EQ(worker_->pendingTasks(), 0u);
  EXPECT_EQ(worker_->executedTasks(), 5u);
}

TEST_F(ManualActiveObjectTest, IsTheWorkerThreadExactlyWhileATaskRunsOnTheRunningThread) {
  // Each flag starts at the opposite of what is expected, and 99 is no ticket handed out here, so
  // a task that never ran cannot pass the checks.
  bool insideTask = false;
  bool otherThreadInsideTask = true;
  Ticket running = 99;
  bool runningKnown = false;
  worker_->post([&] {
    insideTask = worker_->isAoThread();
    // get() blocks inside the task, so the other thread asks while the task is still running.
    otherThreadInsideTask =
        std::async(std::launch::async, [&] { return worker_->isAoThread(); }).get();
    runningKnown = worker_->runningTicket(running);
  });
  // The task is already queued here: having work waiting does not make this thread the worker's.
  EXPECT_FALSE(worker_->isAoThread()) << "before the task";
  ASSERT_TRUE(worker_->runOne());
  EXPECT_TRUE(insideTask);
  EXPECT_FALSE(otherThreadInsideTask);
  EXPECT_TRUE(runningKnown);
  EXPECT_EQ(running, 0u);
  EXPECT_FALSE(worker_->isAoThread()) << "after the task";
  Ticket none = 0;
  EXPECT_FALSE(worker_->runningTicket(none));

  // Any thread may be the running thread.
  worker_->post([&] { insideTask = worker_->isAoThread(); });
  // Still true from the first task, so it is cleared before the second runs. Clearing it after the
  // post is fine, because post runs nothing.
  insideTask = false;
  std::thread([&] { worker_->runOne(); }).join();
  EXPECT_TRUE(insideTask);
}

// A disowned run: the task runs, in its turn and counted, while isAoThread answers false.
TEST_F(ManualActiveObjectTest, ADisownedRunIsNotTheWorkerThreadWhileItsTaskRuns) {
  std::vector<std::string> seen;
  // Builds a task that records its name, whether its thread counts as the worker's, and its
  // ticket. The name is captured by value because the parameter is gone by the time the task runs.
  const auto task = [&](const char* name) {
    return [&, name] {
      Ticket running = 99;
      const bool known = worker_->runningTicket(running);
      seen.push_back(std::string(name) + (worker_->isAoThread() ? " owned" : " disowned") +
                     (known ? " ticket " + std::to_string(running) : " no ticket"));
    };
  };
  worker_->post(task("first"));
  worker_->post(task("second"));
  ASSERT_TRUE(worker_->runOneDisowned());
  ASSERT_TRUE(worker_->runOne());
  EXPECT_FALSE(worker_->runOneDisowned()) << "nothing queued";
  EXPECT_THAT(seen, ElementsAre("first disowned ticket 0", "second owned ticket 1"));
  EXPECT_EQ(worker_->executedTasks(), 2u);
}

TEST_F(ManualActiveObjectTest, ThePostListenerHearsEveryTicketOnThePostingThread) {
  std::vector<Ticket> heard;
  std::vector<std::thread::id> threads;
  // The vectors need no lock: the second post's thread is joined before this thread touches them
  // again.
  worker_->setPostListener([&](Ticket ticket) {
    heard.push_back(ticket);
    threads.push_back(std::this_thread::get_id());
  });
  worker_->post([] {});
  std::thread([&] { worker_->post([] {}); }).join();
  const std::thread::id other = threads.back();
  // The third post gets a ticket too, but nobody hears it, so only 0 and 1 are recorded.
  worker_->setPostListener(nullptr);
  worker_->post([] {});
  EXPECT_THAT(heard, ElementsAre(Ticket{0}, Ticket{1}));
  EXPECT_EQ(threads.front(), std::this_thread::get_id());
  EXPECT_NE(other, std::this_thread::get_id());
}

TEST_F(ManualActiveObjectTest, ATaskThatThrowsIsReportedAndTheNextStillRuns) {
  bool nextRan = false;
  worker_->post([] { throw std::runtime_error("boom"); });
  worker_->post([&] { nextRan = true; });
  ::testing::internal::CaptureStderr();
  // A task that throws still counts as run: runOne returns true and the exception does not reach
  // the caller.
  EXPECT_TRUE(worker_->runOne());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("a task threw: boom"));
  EXPECT_TRUE(worker_->runOne());
  EXPECT_TRUE(nextRan);
}

TEST_F(ManualActiveObjectTest, QueuedTasksAreDiscardedUnrunOnTheReleasingThread) {
  struct Capture {
    bool* destroyed;
    ~Capture() { *destroyed = true; }
  };
  bool ran = false;
  bool destroyed = false;
  auto capture = std::make_shared<Capture>(Capture{&destroyed});
  worker_->post([&ran, capture] { ran = true; });
  capture.reset();
  // Both owners are released on this thread, so the last reference goes here, with the task still
  // queued.
  std::thread([this] {
    created_.reset();
    worker_.reset();
  }).join();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(destroyed);
  // Holds only if the list of live objects does not itself keep them alive.
  EXPECT_TRUE(liveManualActiveObjects(name_).empty());
}

TEST(ManualActiveObjectFactoryTest, TheFactoryHandsThemOutOnlyWhileSwitchedOn) {
  const auto factory = IObjectFactory::GetObjectFactory();
  const auto threaded = factory->createActiveObject("factory-threaded");
  EXPECT_TRUE(liveManualActiveObjects("factory-threaded").empty());
  std::promise<bool> ranOnWorker;
  // Nobody calls runOne here, so the future becomes ready only if the object has a thread of its
  // own.
  threaded->post([&] { ranOnWorker.set_value(threaded->isAoThread()); });
  EXPECT_TRUE(ranOnWorker.get_future().get()) << "a threaded active object runs its own tasks";

  setManualActiveObjects(true);
  const auto manual = factory->createActiveObject("factory-manual");
  setManualActiveObjects(false);
  const auto live = liveManualActiveObjects("factory-manual");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live.front().get(), manual.get());
  EXPECT_EQ(manual->name(), "factory-manual");
}

}  // namespace
}  // namespace kiv::testing
