// Active-object stand-in: one named worker thread per active object, running posted tasks in
// FIFO order.
//
// Stop policy, when the last reference to an active object goes:
//  - Tasks still queued are discarded without running, on the releasing thread.
//  - No task starts once the last reference has gone: the worker checks before each task.
//  - Released on another thread, outside the loader lock: the worker is told to stop, and the
//    release returns once the worker thread has ended completely (on Windows its handle is
//    signalled; elsewhere it is joined). So a process that ends right after a release never
//    meets a worker thread still on its way out.
//  - Released under the Windows loader lock (a module's static destructor at FreeLibrary):
//    waiting for the thread's end would deadlock, since a thread's exit takes the loader lock.
//    The release waits only until the worker has finished the task it may be running and left
//    its loop, then hands the thread's handle to the control interface; the host waits for it
//    once FreeLibrary has returned (kiv::ao_control::awaitReleasedWorkers). A worker that has
//    not started yet (a thread created under the loader lock cannot start before the lock is
//    free) is not waited for at all: when it starts it sees the stop and leaves. The release
//    tells the loader lock from the process environment block: the thread that holds it is
//    the one running a DllMain, and with it a library's static constructors and destructors.
//  - On Linux dlclose holds the dynamic loader's lock while it runs a library's static
//    destructors, and the release joins the worker there all the same: the worker is not the
//    thread running the destructors, and its way out (thread-local destructors, freeing its
//    stack) takes no loader lock. Only a task still running while the release waits could
//    need that lock (one that loads or looks up a library, lazily binds a symbol of a library
//    loaded at run time, or first uses a thread-local object with a destructor), and a host
//    unloads a module only once every step it asked for is confirmed.
//  - Released on the worker itself (inside a task): the worker stops after that task and its
//    thread ends by itself. On Windows its handle goes to the control interface, as above;
//    a wait there for released workers made on that worker leaves it out (it cannot end while
//    it waits).
//  - At process exit the module keeps its active object: its static instance is not destroyed
//    then, so no release runs while its worker may still be inside a task. A release that does
//    run at exit on Windows (under the loader lock while the loader says the process is
//    shutting down) finds the worker ended by the system, perhaps inside a lock, with its
//    handle perhaps not signalled yet: nothing is waited for and nothing is touched.
//  - In a forked child (which has only the thread that forked, none of the workers) a
//    release of an active object of the parent waits for nothing and touches neither the
//    queue nor the worker's locks: a fork handler has marked those workers gone.
// A task that throws is reported on standard error; the worker goes on with the next task.
//
// The parts: the queue (ticket_queue.h), the worker thread's platform part (worker_thread.h,
// one implementation per system) and, here, the glue: the worker's loop, its parking, and the
// stop handshake.
//
// When the queue runs dry the worker spins for as long as the spin budget says (spin_budget.h:
// long while posts come at short gaps, about a microsecond otherwise), then parks on a
// condition variable; a post takes the mutex and notifies it only when it is parked. The
// worker never yields the processor while it waits: a yielding worker is not parked, so a post
// would not wake it, and on a busy machine it would see the post only at its next time slice,
// milliseconds later.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "active_object.h"
#include "annotated_mutex.h"
#include "ao_control.h"
#include "manual_active_object.h"
#include "spin_budget.h"
#include "spin_pause.h"
#include "ticket_queue.h"
#include "worker_thread.h"

namespace kiv::iface::ao {
namespace {

using Task = TicketQueue::Task;
using Ticket = TicketQueue::Ticket;

using Clock = std::chrono::steady_clock;

enum class WorkerState { NotStarted, Running, Left };

// State shared by an active object and its worker thread, so that the worker can finish
// after the public object is gone.
struct Core {
  explicit Core(std::string aoName) : name(std::move(aoName)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void wakeWorker() {
    {
      // Taking the mutex orders this wake after the worker's last look at the queue: either
      // it saw the new ticket or it is waiting and gets the notification.
      kiv::sync::MutexLock lock(mutex);
      // The first post to wake a parked worker tells it when posts came back.
      if (!wokenAtKnown) {
        wokenAt = Clock::now();
        wokenAtKnown = true;
      }
    }
    wake.notify_one();
  }

  const std::string name;
  // The public object. Set before the worker starts; read only by the worker, which starts no
  // task once it has expired.
  std::weak_ptr<const IActiveObject> owner;

  // Its worker's side belongs to whoever discards the queue once the worker has left.
  TicketQueue queue;

  // Read by every post, written rarely.
  alignas(64) std::atomic<bool> parked{false};

  // Written by the worker, read by pendingTasks and executedTasks.
  alignas(64) std::atomic<Ticket> started{0};
  std::atomic<std::size_t> executed{0};

  // Parking and the stop handshake.
  kiv::sync::Mutex mutex;
  std::condition_variable wake;  // worker waits for tasks or stop
  LeftSignal left;               // releasing thread waits for the worker to leave
  WorkerState workerState GUARDED_BY(mutex) = WorkerState::NotStarted;
  bool stopping GUARDED_BY(mutex) = false;
  bool releasedOnWorker GUARDED_BY(mutex) = false;
  Clock::time_point wokenAt GUARDED_BY(mutex);
  bool wokenAtKnown GUARDED_BY(mutex) = false;
  SpinBudget spin;  // the worker's
};

// The core whose worker runs on this thread, if any.
thread_local const Core* currentCore = nullptr;

void runTask(const Core& core, Task& task) {
  try {
    task();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ao.ActiveObject %s: a task threw: %s\n", core.name.c_str(), error.what());
  } catch (...) {
    std::fprintf(stderr, "ao.ActiveObject %s: a task threw a non-standard exception\n",
                 core.name.c_str());
  }
}

// How long the worker has been finding nothing to run.
struct IdleSpell {
  int looks = 0;
  Clock::time_point since;  // read at the first look that reads the clock
  // The latest clock reading, taken right after a look that found nothing: the gap lasted at
  // least until then. (The time the next look finds a task would count a spell in which the
  // worker itself was preempted.)
  Clock::time_point stillEmpty;
  Clock::duration budget{};
  bool parked = false;
  Clock::time_point wokenAt;  // when parked and woken by a post: when that post came
  bool wokenAtKnown = false;
};

// Looks the worker takes before it next reads the clock; they find a post that follows the last
// one at once without the cost of a clock read (14 pauses, about half a microsecond).
constexpr int kLooksBeforeClock = 3;
// The longest pause between two looks, in pause instructions (about a microsecond).
constexpr int kMostPausesPerLook = 32;

// Waits a little before the worker looks for the next task again, and parks the worker once
// it has found nothing for its spin budget. The waits between looks spin and grow: every look
// pulls the posting threads' cache lines over, so looking less often lets posts run ahead
// undisturbed and the worker then takes their tasks in a row.
void awaitNext(Core& core, IdleSpell& idle) {
  ++idle.looks;
  if (idle.looks > kLooksBeforeClock) {
    idle.stillEmpty = Clock::now();
    if (idle.looks == kLooksBeforeClock + 1) {
      // The spell is counted from here: the first looks took a fraction of a microsecond.
      idle.since = idle.stillEmpty;
      idle.budget = core.spin.budget();
    }
  }
  if (idle.looks <= kLooksBeforeClock || idle.stillEmpty - idle.since < idle.budget) {
    const int pauses = idle.looks < 5 ? 1 << idle.looks : kMostPausesPerLook;
    for (int pause = 0; pause < pauses; ++pause) spinPause();
    return;
  }
  const Ticket empty = core.queue.head();
  // A post that has its ticket and is still placing the task will be done in a moment.
  if (core.queue.tickets() != empty) return;
  // Memory a burst left behind is freed now, a little at a time between looks.
  if (core.queue.reclaim()) return;
  kiv::sync::UniqueLock lock(core.mutex);
  core.wokenAtKnown = false;
  for (;;) {
    // A post takes its ticket and then reads `parked`; the worker writes `parked` and then
    // reads the ticket count. With both in one total order, one of the two sees the other.
    core.parked.store(true, std::memory_order_seq_cst);
    if (core.queue.tickets() != empty || core.stopping) break;
    core.wake.wait(lock.native());
  }
  core.parked.store(false, std::memory_order_relaxed);
  idle.parked = true;
  idle.wokenAt = core.wokenAt;
  idle.wokenAtKnown = core.wokenAtKnown;
}

// The spell ended with a task in the queue: tells the spin budget how long the gap was.
void endIdleSpell(Core& core, IdleSpell& idle) {
  if (idle.looks <= kLooksBeforeClock) {
    core.spin.observe(SpinBudget::Duration::zero());  // the post followed at once
  } else {
    const Clock::time_point came =
        idle.parked && idle.wokenAtKnown ? idle.wokenAt : idle.stillEmpty;
    core.spin.observe(std::chrono::duration_cast<SpinBudget::Duration>(came - idle.since));
  }
  idle = IdleSpell();
}

void workerLoop(const std::shared_ptr<Core>& core) {
  // Named before the worker counts as running: on Windows naming may wait for the loader lock,
  // which the releasing thread may hold (a module's FreeLibrary), and only a running worker is
  // waited for.
  nameCurrentThread(core->name);
  {
    kiv::sync::MutexLock lock(core->mutex);
    if (core->stopping) {
      // Released before this thread could start: the releasing thread discarded the queue.
      core->workerState = WorkerState::Left;
      return;
    }
    core->workerState = WorkerState::Running;
  }
  currentCore = core.get();
  TicketQueue& queue = core->queue;
  IdleSpell idle;
  // The releasing thread asks to stop only after the last reference went, so `owner` expires
  // first.
  while (!core->owner.expired()) {
    if (Task* task = queue.front()) {
      if (idle.looks != 0) endIdleSpell(*core, idle);
      core->started.store(queue.head() + 1, std::memory_order_release);
      runTask(*core, *task);
      queue.pop();
      core->executed.store(core->executed.load(std::memory_order_relaxed) + 1,
                           std::memory_order_release);
    } else {
      awaitNext(*core, idle);
    }
  }
  bool releasedHere = false;
  {
    kiv::sync::MutexLock lock(core->mutex);
    releasedHere = core->releasedOnWorker;
    core->workerState = WorkerState::Left;
  }
  core->left.set();
  // Stopped from inside a task: what is left is discarded here.
  if (releasedHere) queue.discardAll();
  currentCore = nullptr;
}

class ActiveObject final : public IActiveObject {
 public:
  explicit ActiveObject(const std::string& name) : core_(new Core(name)) {}

  // Starts the worker; `self` is this object's own shared ownership.
  void start(const std::shared_ptr<const IActiveObject>& self) {
    core_->owner = self;
    worker_.start([core = core_] { workerLoop(core); });
  }

  ~ActiveObject() override {
    // Process exit: the system is ending the worker, perhaps inside a lock. Touch nothing.
    if (inProcessExit()) return;
    if (!worker_.started()) {
      core_->queue.discardAll();  // the worker never started
    } else if (worker_.isCurrent()) {
      // Last reference dropped by one of our own tasks: the worker cannot wait for itself.
      {
        kiv::sync::MutexLock lock(core_->mutex);
        core_->releasedOnWorker = true;
        core_->stopping = true;
      }
      worker_.leaveToEndAlone();
    } else if (!worker_.endedAlready()) {  // else nothing to stop or wait for
      stopWorker();
      core_->queue.discardAll();
      worker_.awaitEnd();
    }
  }

  ActiveObject(const ActiveObject&) = delete;
  ActiveObject& operator=(const ActiveObject&) = delete;

  const std::string& name() const override { return core_->name; }

  std::size_t pendingTasks() const override {
    // Started first: every ticket started was taken before, so the difference is never
    // negative.
    const Ticket started = core_->started.load(std::memory_order_acquire);
    return core_->queue.tickets() - started;
  }

  std::size_t executedTasks() const override {
    return core_->executed.load(std::memory_order_acquire);
  }

  void post(const std::function<void()>& task) override {
    Task copy(task);  // before the ticket: copying may throw, and a ticket must be filled
    Core& core = *core_;
    core.queue.push(copy);
    if (core.parked.load(std::memory_order_seq_cst)) core.wakeWorker();
  }

  bool isAoThread() const override { return currentCore == core_.get(); }

 private:
  // Tells the worker to stop and waits until it has left its loop (and so runs no task and
  // touches the queue no more). A worker that has not started is not waited for: it leaves
  // as soon as it starts.
  void stopWorker() {
    Core& core = *core_;
    {
      kiv::sync::MutexLock lock(core.mutex);
      core.stopping = true;
      if (core.workerState != WorkerState::Running) return;
      core.wake.notify_one();
    }
    core.left.await();
  }

  std::shared_ptr<Core> core_;
  WorkerThread worker_;
};

class ObjectFactory final : public IObjectFactory {
 public:
  std::shared_ptr<IActiveObject> createActiveObject(const std::string& name) override {
    // A schedule explorer may have asked for active objects that run only when it says.
    if (auto manual = kiv::ao_control::createManualIfSwitchedOn(name)) {
      kiv::ao_control::recordCreated(manual);
      return manual;
    }
    auto activeObject = std::make_shared<ActiveObject>(name);
    activeObject->start(activeObject);
    kiv::ao_control::recordCreated(activeObject);
    return activeObject;
  }
};

}  // namespace

std::shared_ptr<IObjectFactory> IObjectFactory::GetObjectFactory() {
  return std::make_shared<ObjectFactory>();
}

}  // namespace kiv::iface::ao
