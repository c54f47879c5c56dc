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
//    thread ends by itself. On Windows its handle goes to the control interface, as above.
//  - At process exit on Windows (the release runs under the loader lock while the loader says
//    the process is shutting down) the system ends the worker, perhaps inside a lock, and its
//    handle may not be signalled yet: nothing is waited for and nothing is touched.
// A task that throws is reported on standard error; the worker goes on with the next task.
//
// Queue: every post takes a ticket, the next number of one atomic counter, and the worker runs
// the tickets in number order, so tasks run exactly in posting order. A ticket's task goes into
// a slot of a block of kSlotsPerBlock slots; the blocks of the newest tickets are reached
// through a directory with one entry per block number (modulo its size). Apart from the ticket
// counter, posts write to cache lines of their own, and the worker reads the slots in sequence.
// Blocks are recycled, so a post allocates nothing in steady state (a std::function holding a
// small callable copies without allocating). Only when the queue is deeper than the directory
// reaches does a post put its task into an overflow map under a mutex.
//
// When the queue runs dry the worker spins briefly, then parks on a condition variable; a post
// takes the mutex and notifies it only when it is parked.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "active_object.h"
#include "ao_control.h"
#include "loader_lock.h"
#include "manual_active_object.h"

#if defined(__i386__) || defined(__x86_64__) || defined(_M_IX86) || defined(_M_X64)
#include <immintrin.h>
#define KIV_AO_HAVE_PAUSE 1
#endif

#if defined(_WIN32)
#include <windows.h>
#if defined(__MINGW32__) && __has_include(<pthread.h>)
#include <pthread.h>
#define KIV_AO_HAVE_WINPTHREADS 1
#endif
#else
#include <pthread.h>
#endif

namespace kiv::iface::ao {
namespace {

using Task = std::function<void()>;
using Ticket = std::size_t;  // wraps around; compared only by difference

// Keeps data written by different threads on different cache lines.
constexpr std::size_t kCacheLine = 64;

constexpr std::size_t kSlotsPerBlock = 64;
constexpr std::size_t kDirectorySize = 1024;  // blocks reachable without the overflow map
// Spare blocks kept beyond this many are freed, so that one burst does not hold its memory.
constexpr std::size_t kMaxSpareBlocks = 16;
// Time the worker spins on an empty queue before it parks.
constexpr std::chrono::microseconds kSpinBeforePark{20};

// Tells the processor that this is a spin-wait loop.
inline void spinPause() {
#if defined(KIV_AO_HAVE_PAUSE)
  _mm_pause();
#endif
}

// True when `position` has reached `target`, both counted with wrap-around.
bool reached(Ticket position, Ticket target) {
  return position - target <= std::numeric_limits<Ticket>::max() / 2;
}

struct alignas(kCacheLine) Slot {
  Task task;
  std::atomic<bool> ready{false};  // the task is in place
};

// The slots of the tickets start .. start + kSlotsPerBlock - 1.
struct Block {
  Ticket start = 0;  // set before the block is installed in the directory
  // The worker's bookkeeping once the block is retired, and the spare-list link.
  Ticket retiredAt = 0;
  Block* nextInList = nullptr;
  Slot slots[kSlotsPerBlock];
};

enum class WorkerState { NotStarted, Running, Left };

// State shared by an active object and its worker thread, so that the worker can finish
// after the public object is gone.
struct Core {
  explicit Core(std::string aoName) : name(std::move(aoName)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() {
    for (auto& entry : directory) delete entry.load(std::memory_order_relaxed);
    deleteList(retiredFirst);
    deleteList(spare);
#if defined(_WIN32)
    if (workerHandle != nullptr) CloseHandle(workerHandle);
    if (workerLeft != nullptr) CloseHandle(workerLeft);
#endif
  }

  static void deleteList(Block* block) {
    while (block != nullptr) delete std::exchange(block, block->nextInList);
  }

  std::atomic<Block*>& entryOf(Ticket ticket) {
    return directory[(ticket / kSlotsPerBlock) % kDirectorySize];
  }

  // An empty block, or null when memory ran out. Any thread.
  Block* takeBlock() {
    {
      std::lock_guard<std::mutex> lock(spareMutex);
      if (spare != nullptr) {
        --spareCount;
        return std::exchange(spare, spare->nextInList);
      }
    }
    return new (std::nothrow) Block;
  }

  // Keeps an empty block for reuse, or frees it. Any thread.
  void giveBlock(Block* block) {
    {
      std::lock_guard<std::mutex> lock(spareMutex);
      if (spareCount < kMaxSpareBlocks) {
        block->nextInList = spare;
        spare = block;
        ++spareCount;
        return;
      }
    }
    delete block;
  }

  // Puts the task of `ticket` into the overflow map; false when memory ran out. Any thread.
  bool addOverflow(Ticket ticket, Task& task) {
    try {
      std::lock_guard<std::mutex> lock(overflowMutex);
      overflow.emplace(ticket, std::move(task));
      overflowCount.fetch_add(1, std::memory_order_release);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Moves the task of `ticket` out of the overflow map, if it is there. Worker only.
  bool takeOverflow(Ticket ticket, Task& task) {
    std::lock_guard<std::mutex> lock(overflowMutex);
    const auto found = overflow.find(ticket);
    if (found == overflow.end()) return false;
    task = std::move(found->second);
    overflow.erase(found);
    overflowCount.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  void wakeWorker() {
    // Taking the mutex orders this wake after the worker's last look at the queue: either it
    // saw the new ticket or it is waiting and gets the notification.
    { std::lock_guard<std::mutex> lock(mutex); }
    wake.notify_one();
  }

  const std::string name;
  // The public object. Set before the worker starts; read only by the worker, which starts no
  // task once it has expired.
  std::weak_ptr<const IActiveObject> owner;

  // Tickets handed out so far. The only data every post writes.
  alignas(kCacheLine) std::atomic<Ticket> tail{0};

  // Entry (ticket / kSlotsPerBlock) % kDirectorySize holds the block of that ticket once a post
  // installed it, until the worker has run the block's tickets. Posts install into empty
  // entries only.
  alignas(kCacheLine) std::atomic<Block*> directory[kDirectorySize] = {};

  // Read by every post, written rarely.
  alignas(kCacheLine) std::atomic<bool> parked{false};
  std::atomic<std::size_t> overflowCount{0};

  std::mutex overflowMutex;
  std::map<Ticket, Task> overflow;  // under overflowMutex

  std::mutex spareMutex;
  Block* spare = nullptr;      // under spareMutex
  std::size_t spareCount = 0;  // under spareMutex

  // The worker's side; it belongs to whoever discards the queue once the worker has left.
  alignas(kCacheLine) Ticket next = 0;  // the ticket that runs next
  Block* current = nullptr;             // the block of `next`, once seen installed
  Block* retiredFirst = nullptr;        // blocks taken out of the directory, oldest first,
  Block* retiredLast = nullptr;         // until no post can still be reading them
  std::atomic<Ticket> started{0};
  std::atomic<std::size_t> executed{0};

  // Parking and the stop handshake.
  std::mutex mutex;
  std::condition_variable wake;  // worker waits for tasks or stop
#if defined(_WIN32)
  // Set when the worker has left its loop. The releasing thread may hold the loader lock, so
  // it waits only through the system: a winpthreads wait can need a lock that an ending thread
  // keeps while it waits for the loader lock.
  HANDLE workerLeft = nullptr;
#else
  std::condition_variable finished;  // releasing thread waits for the worker to leave
#endif
  WorkerState workerState = WorkerState::NotStarted;  // under mutex
  bool stopping = false;                              // under mutex
  bool releasedOnWorker = false;                      // under mutex
#if defined(_WIN32)
  HANDLE workerHandle = nullptr;  // to tell whether the system already ended the worker
  // The worker's system thread id, set by the worker before it runs anything. Compared in
  // place of a thread-local variable, whose first use on a thread goes through winpthreads.
  std::atomic<DWORD> workerThreadId{0};
#endif
};

// Puts the task of `ticket` where the worker will look for it. Any thread, once per ticket.
void place(Core& core, Ticket ticket, Task& task) {
  const Ticket start = ticket - ticket % kSlotsPerBlock;
  std::atomic<Block*>& entry = core.entryOf(ticket);
  for (;;) {
    // A post reads the entry only after taking its ticket (both in one total order with the
    // worker's retirement), which is what lets the worker tell when a retired block is free.
    Block* block = entry.load(std::memory_order_seq_cst);
    if (block == nullptr) {
      Block* fresh = core.takeBlock();
      if (fresh == nullptr) {
        // The ticket is taken: its task must be placed before the worker can go on.
        std::this_thread::yield();
        continue;
      }
      fresh->start = start;
      if (entry.compare_exchange_strong(block, fresh, std::memory_order_seq_cst)) {
        block = fresh;
      } else {
        core.giveBlock(fresh);
      }
    }
    if (block->start == start) {
      Slot& slot = block->slots[ticket % kSlotsPerBlock];
      slot.task = std::move(task);
      slot.ready.store(true, std::memory_order_release);
      return;
    }
    // The entry holds another block number's block: the queue is deeper than the directory.
    if (core.addOverflow(ticket, task)) return;
    std::this_thread::yield();
  }
}

// The core whose worker runs on this thread, if any.
thread_local const Core* currentCore = nullptr;

void nameCurrentThread(const std::string& name) {
#if defined(_WIN32)
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto setDescription =
      kernel == nullptr ? nullptr
                        : reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(
                              GetProcAddress(kernel, "SetThreadDescription")));
  if (setDescription != nullptr) {
    const std::wstring wide(name.begin(), name.end());
    setDescription(GetCurrentThread(), wide.c_str());
  }
#elif defined(__linux__)
  // Linux thread names hold 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

#if defined(_WIN32)
// Keeps this library loaded for the rest of the process: a worker may still be finishing
// after the module that created it was unloaded.
void pinThisLibrary() {
  static const bool pinned = [] {
    HMODULE self = nullptr;
    return GetModuleHandleExW(
               GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
               reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&pinThisLibrary)), &self) != 0;
  }();
  (void)pinned;
}

// The system's handle of a std::thread: its native handle, or under winpthreads the handle
// behind the pthread_t. Owned by the thread object; duplicate it to keep it.
[[maybe_unused]] HANDLE systemHandle(HANDLE handle) { return handle; }
#if defined(KIV_AO_HAVE_WINPTHREADS)
[[maybe_unused]] HANDLE systemHandle(pthread_t thread) { return pthread_gethandle(thread); }
#endif
#endif

void runTask(const Core& core, Task& task) {
  try {
    task();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ao.ActiveObject %s: a task threw: %s\n", core.name.c_str(),
                 error.what());
  } catch (...) {
    std::fprintf(stderr, "ao.ActiveObject %s: a task threw a non-standard exception\n",
                 core.name.c_str());
  }
}

// Gives back the retired blocks that no post can be reading any more: every post that might
// have read one from the directory took its ticket before the block was retired, and all those
// tickets have been dealt with.
void reclaimRetired(Core& core) {
  while (core.retiredFirst != nullptr && reached(core.next, core.retiredFirst->retiredAt)) {
    Block* block = std::exchange(core.retiredFirst, core.retiredFirst->nextInList);
    if (core.retiredFirst == nullptr) core.retiredLast = nullptr;
    core.giveBlock(block);
  }
}

// Moves on past the ticket just dealt with; retires its block after the block's last ticket.
void advance(Core& core) {
  ++core.next;
  if (core.next % kSlotsPerBlock != 0) return;
  if (Block* block = std::exchange(core.current, nullptr)) {
    core.entryOf(core.next - 1).store(nullptr, std::memory_order_seq_cst);
    block->retiredAt = core.tail.load(std::memory_order_seq_cst);
    block->nextInList = nullptr;
    (core.retiredLast == nullptr ? core.retiredFirst : core.retiredLast->nextInList) = block;
    core.retiredLast = block;
  }
  reclaimRetired(core);
}

// The slot of ticket core.next if its task is in place, else null.
Slot* readySlot(Core& core) {
  if (core.current == nullptr) {
    Block* block = core.entryOf(core.next).load(std::memory_order_acquire);
    // The entry may already hold the block of a later ticket (all of this block number's
    // posts went to the overflow map).
    if (block == nullptr || block->start != core.next - core.next % kSlotsPerBlock) {
      return nullptr;
    }
    core.current = block;
  }
  Slot& slot = core.current->slots[core.next % kSlotsPerBlock];
  return slot.ready.load(std::memory_order_acquire) ? &slot : nullptr;
}

// Runs (or, with `discard`, only destroys) the task of ticket core.next if it is there.
// Returns false when it is not there yet.
bool dealWithNext(Core& core, bool discard) {
  if (Slot* slot = readySlot(core)) {
    if (!discard) {
      core.started.store(core.next + 1, std::memory_order_release);
      runTask(core, slot->task);
    }
    slot->task = nullptr;  // the task's captures go here, before the next task
    slot->ready.store(false, std::memory_order_relaxed);
  } else {
    Task task;
    if (core.overflowCount.load(std::memory_order_acquire) == 0 ||
        !core.takeOverflow(core.next, task)) {
      return false;
    }
    if (!discard) {
      core.started.store(core.next + 1, std::memory_order_release);
      runTask(core, task);
    }
  }
  if (!discard) {
    core.executed.store(core.executed.load(std::memory_order_relaxed) + 1,
                        std::memory_order_release);
  }
  advance(core);
  return true;
}

// Destroys the queued tasks without running them, oldest first. Only when no worker loop runs
// and nobody posts.
void discardQueued(Core& core) {
  while (core.next != core.tail.load(std::memory_order_acquire)) {
    if (!dealWithNext(core, true)) break;  // only a post still under way could leave a gap
  }
}

// How long the worker has been finding nothing to run.
struct IdleSpell {
  int looks = 0;
  std::chrono::steady_clock::time_point since;
};

// Waits a little before the worker looks for ticket core.next again, and parks the worker once
// it has found nothing for kSpinBeforePark. The first waits spin and grow: every look pulls the
// posting threads' cache lines over, so looking less often lets posts run ahead undisturbed
// and the worker then takes their tasks in a row. Later waits give the processor away, so that
// on a machine with few cores the posting threads get to run.
void awaitNext(Core& core, IdleSpell& idle) {
  if (idle.looks == 0) idle.since = std::chrono::steady_clock::now();
  ++idle.looks;
  if (idle.looks < 7) {
    for (int pause = 0; pause < 1 << idle.looks; ++pause) spinPause();
    return;
  }
  std::this_thread::yield();
  if (std::chrono::steady_clock::now() - idle.since < kSpinBeforePark) return;
  const Ticket empty = core.next;
  // A post that has its ticket and is still placing the task will be done in a moment.
  if (core.tail.load(std::memory_order_seq_cst) != empty) return;
  reclaimRetired(core);
  std::unique_lock<std::mutex> lock(core.mutex);
  for (;;) {
    // A post takes its ticket and then reads `parked`; the worker writes `parked` and then
    // reads the ticket count. With both in one total order, one of the two sees the other.
    core.parked.store(true, std::memory_order_seq_cst);
    if (core.tail.load(std::memory_order_seq_cst) != empty || core.stopping) break;
    core.wake.wait(lock);
  }
  core.parked.store(false, std::memory_order_relaxed);
  idle.looks = 0;
}

void workerLoop(std::shared_ptr<Core> core) {
#if defined(_WIN32)
  core->workerThreadId.store(GetCurrentThreadId(), std::memory_order_relaxed);
#endif
  // Named before the worker counts as running: on Windows naming may wait for the loader lock,
  // which the releasing thread may hold (a module's FreeLibrary), and only a running worker is
  // waited for.
  nameCurrentThread(core->name);
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    if (core->stopping) {
      // Released before this thread could start: the releasing thread discarded the queue.
      core->workerState = WorkerState::Left;
      return;
    }
    core->workerState = WorkerState::Running;
  }
  currentCore = core.get();
  IdleSpell idle;
  // The releasing thread asks to stop only after the last reference went, so `owner` expires
  // first.
  while (!core->owner.expired()) {
    if (dealWithNext(*core, false)) {
      idle.looks = 0;
    } else {
      awaitNext(*core, idle);
    }
  }
  bool releasedHere = false;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    releasedHere = core->releasedOnWorker;
    core->workerState = WorkerState::Left;
  }
#if defined(_WIN32)
  SetEvent(core->workerLeft);
#else
  core->finished.notify_all();
#endif
  // Stopped from inside a task: what is left is discarded here.
  if (releasedHere) discardQueued(*core);
  currentCore = nullptr;
}

class ActiveObject final : public IActiveObject {
 public:
  explicit ActiveObject(const std::string& name) : core_(new Core(name)) {}

  // Starts the worker; `self` is this object's own shared ownership.
  void start(const std::shared_ptr<const IActiveObject>& self) {
#if defined(_WIN32)
    pinThisLibrary();
#endif
    core_->owner = self;
#if defined(_WIN32)
    core_->workerLeft = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (core_->workerLeft == nullptr) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "CreateEventW");
    }
#endif
    worker_ = std::thread(workerLoop, core_);
    started_ = true;
#if defined(_WIN32)
    DuplicateHandle(GetCurrentProcess(), systemHandle(worker_.native_handle()),
                    GetCurrentProcess(), &core_->workerHandle, SYNCHRONIZE, FALSE, 0);
    // Detached now rather than in the destructor, which may run under the loader lock
    // (FreeLibrary of a module): under winpthreads a detach takes the lock that an ending
    // thread holds while its thread-local destructors run, and those may wait for the loader
    // lock themselves (libstdc++ releases the library of each such destructor).
    worker_.detach();
#endif
  }

  ~ActiveObject() override {
#if defined(_WIN32)
    // Process exit: the system is ending the worker, perhaps inside a lock. Touch nothing.
    if (holdsLoaderLock() && processEnding()) return;
#endif
    if (!started_) {
      discardQueued(*core_);  // the worker never started
    } else if (onWorker()) {
      // Last reference dropped by one of our own tasks: the worker cannot wait for itself.
      {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->releasedOnWorker = true;
        core_->stopping = true;
      }
      leaveThreadToEndAlone();
    } else {
      releaseFromOtherThread();
    }
  }

  ActiveObject(const ActiveObject&) = delete;
  ActiveObject& operator=(const ActiveObject&) = delete;

  const std::string& name() const override { return core_->name; }

  std::size_t pendingTasks() const override {
    // Started first: every ticket started was taken before, so the difference is never
    // negative.
    const Ticket started = core_->started.load(std::memory_order_acquire);
    return core_->tail.load(std::memory_order_acquire) - started;
  }

  std::size_t executedTasks() const override {
    return core_->executed.load(std::memory_order_acquire);
  }

  void post(const std::function<void()>& task) override {
    Task copy(task);  // before the ticket: copying may throw, and a ticket must be filled
    Core& core = *core_;
    const Ticket ticket = core.tail.fetch_add(1, std::memory_order_seq_cst);
    place(core, ticket, copy);
    if (core.parked.load(std::memory_order_seq_cst)) core.wakeWorker();
  }

  bool isAoThread() const override { return currentCore == core_.get(); }

 private:
  // True on this object's worker thread.
  bool onWorker() const {
#if defined(_WIN32)
    return GetCurrentThreadId() == core_->workerThreadId.load(std::memory_order_relaxed);
#else
    return currentCore == core_.get();
#endif
  }

  // Tells the worker to stop and waits until it has left its loop (and so runs no task and
  // touches the queue no more). A worker that has not started is not waited for: it leaves
  // as soon as it starts.
  void stopWorker() {
    Core& core = *core_;
    std::unique_lock<std::mutex> lock(core.mutex);
    core.stopping = true;
    if (core.workerState != WorkerState::Running) return;
    core.wake.notify_one();
#if defined(_WIN32)
    lock.unlock();
    // A system wait: the releasing thread may hold the loader lock.
    WaitForSingleObject(core.workerLeft, INFINITE);
#else
    core.finished.wait(lock, [&] { return core.workerState == WorkerState::Left; });
#endif
  }

#if defined(_WIN32)
  void releaseFromOtherThread() {
    if (workerThreadEnded()) return;  // ended by someone else: nothing to stop or wait for
    const bool underLoaderLock = holdsLoaderLock();
    stopWorker();
    discardQueued(*core_);
    if (underLoaderLock || core_->workerHandle == nullptr) {
      leaveThreadToEndAlone();
    } else {
      WaitForSingleObject(core_->workerHandle, INFINITE);
    }
  }

  bool workerThreadEnded() const {
    return core_->workerHandle != nullptr &&
           WaitForSingleObject(core_->workerHandle, 0) == WAIT_OBJECT_0;
  }

  // The thread ends by itself (it was detached at start); the hosts wait for it later.
  void leaveThreadToEndAlone() {
    HANDLE handle = nullptr;
    if (core_->workerHandle != nullptr &&
        DuplicateHandle(GetCurrentProcess(), core_->workerHandle, GetCurrentProcess(), &handle,
                        SYNCHRONIZE, FALSE, 0)) {
      kiv::ao_control::rememberReleasedWorker(handle);
    }
  }
#else
  void releaseFromOtherThread() {
    stopWorker();
    discardQueued(*core_);
    worker_.join();
  }

  // The thread ends by itself once the task that released the object has returned.
  void leaveThreadToEndAlone() { worker_.detach(); }
#endif

  std::shared_ptr<Core> core_;
  std::thread worker_;
  bool started_ = false;  // the worker thread was created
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
