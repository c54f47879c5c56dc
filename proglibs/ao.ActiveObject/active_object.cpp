// Active-object stand-in: one named worker thread per active object, running posted tasks in
// FIFO order.
//
// Stop policy, when the last reference to an active object goes:
//  - Tasks still queued are discarded without running, on the releasing thread.
//  - No task starts once the last reference has gone: the worker checks before each task.
//  - Released on another thread: the worker is told to stop and the releasing thread waits
//    until the worker has finished the task it may be running and left its loop. It does not
//    join the thread: on Windows the release may run under the loader lock (a module's static
//    destructor at FreeLibrary), where a join deadlocks. The thread then ends by itself.
//    A worker that has not started yet (a thread created under the loader lock cannot start
//    before the lock is free) is not waited for: when it starts it sees the stop and leaves.
//  - Released on the worker itself (inside a task): the worker stops after that task; the
//    thread is detached and ends by itself.
//  - At process exit on Windows the worker has already been ended by the system; nothing is
//    waited for.
// A task that throws is reported on standard error; the worker goes on with the next task.
//
// Queue: posting threads link nodes into an intrusive multi-producer, single-consumer list with
// one atomic exchange each, so posters never wait for each other or for the worker. Nodes come
// from a pool owned by the active object and go back to it once their task has run, so a post
// allocates nothing in steady state (a std::function holding a small callable copies without
// allocating). When the queue runs dry the worker spins briefly, then parks on a condition
// variable; a poster takes the mutex and wakes it only when it is parked.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "active_object.h"
#include "ao_control.h"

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

// Keeps data written by different threads on different cache lines.
constexpr std::size_t kCacheLine = 64;

// Tells the processor that this is a spin-wait loop.
inline void spinPause() {
#if defined(KIV_AO_HAVE_PAUSE)
  _mm_pause();
#endif
}

constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

// One queued task. A node is owned by exactly one party at a time: the pool, a posting thread
// filling it, the queue, or the worker.
struct alignas(kCacheLine) Node {
  std::atomic<Node*> next{nullptr};                 // queue link
  std::atomic<std::uint32_t> nextFree{kNoNode};     // pool link, by index
  std::uint32_t index = kNoNode;                    // place in the pool
  Task task;
};

// Nodes handed out to posting threads and given back by the worker. Nodes are allocated in
// segments of doubling size and never freed before the pool; the free list is a lock-free stack
// whose head carries a change count next to the top node's index, so that a node taken and
// given back between a reader's load and its exchange cannot be mistaken for an unchanged head.
class NodePool {
 public:
  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() {
    for (int segment = 0; segment < segmentCount_; ++segment) {
      delete[] segments_[segment].load(std::memory_order_relaxed);
    }
  }

  // A node with an empty task. Any thread.
  Node* acquire() {
    if (Node* node = tryAcquire()) return node;
    return grow();
  }

  // Gives back the nodes first..last, already linked through nextFree. Any thread.
  void release(Node& first, Node& last) {
    std::uint64_t head = freeHead_.load(std::memory_order_relaxed);
    do {
      last.nextFree.store(indexOf(head), std::memory_order_relaxed);
    } while (!freeHead_.compare_exchange_weak(head, pack(countOf(head) + 1, first.index),
                                              std::memory_order_release,
                                              std::memory_order_relaxed));
  }

 private:
  static constexpr std::uint32_t kFirstSegmentSize = 64;
  // Segment s holds kFirstSegmentSize << s nodes; 26 segments use up the 32-bit index space.
  static constexpr int kMaxSegments = 26;

  static std::uint64_t pack(std::uint32_t count, std::uint32_t index) {
    return (static_cast<std::uint64_t>(count) << 32) | index;
  }
  static std::uint32_t indexOf(std::uint64_t head) { return static_cast<std::uint32_t>(head); }
  static std::uint32_t countOf(std::uint64_t head) {
    return static_cast<std::uint32_t>(head >> 32);
  }

  Node* at(std::uint32_t index) const {
    // Segment s starts at kFirstSegmentSize * (2^s - 1).
    const std::uint32_t scaled = index / kFirstSegmentSize + 1;
    int segment = 0;
    while ((scaled >> (segment + 1)) != 0) ++segment;
    const std::uint32_t start = kFirstSegmentSize * ((1u << segment) - 1);
    return segments_[segment].load(std::memory_order_acquire) + (index - start);
  }

  Node* tryAcquire() {
    std::uint64_t head = freeHead_.load(std::memory_order_acquire);
    for (;;) {
      const std::uint32_t index = indexOf(head);
      if (index == kNoNode) return nullptr;
      Node* node = at(index);
      // May read a link that is being rewritten: then the count has moved on and the exchange
      // fails.
      const std::uint32_t below = node->nextFree.load(std::memory_order_relaxed);
      if (freeHead_.compare_exchange_weak(head, pack(countOf(head) + 1, below),
                                          std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
        return node;
      }
    }
  }

  Node* grow() {
    std::lock_guard<std::mutex> lock(growMutex_);
    // Another thread may have grown the pool, or nodes came back, while this one waited.
    if (Node* node = tryAcquire()) return node;
    if (segmentCount_ == kMaxSegments) throw std::bad_alloc();
    const std::uint32_t size = kFirstSegmentSize << segmentCount_;
    const std::uint32_t start = kFirstSegmentSize * ((1u << segmentCount_) - 1);
    Node* segment = new Node[size];
    for (std::uint32_t offset = 0; offset < size; ++offset) {
      segment[offset].index = start + offset;
      segment[offset].nextFree.store(start + offset + 1, std::memory_order_relaxed);
    }
    segments_[segmentCount_].store(segment, std::memory_order_release);
    ++segmentCount_;
    release(segment[1], segment[size - 1]);
    return &segment[0];
  }

  alignas(kCacheLine) std::atomic<std::uint64_t> freeHead_{pack(0, kNoNode)};
  alignas(kCacheLine) std::atomic<Node*> segments_[kMaxSegments] = {};
  std::mutex growMutex_;
  int segmentCount_ = 0;  // under growMutex_, and in the destructor
};

// Nodes the worker has finished with, given back to the pool a few at a time so that the worker
// meets the posting threads on the pool's head less often.
class FreedNodes {
 public:
  explicit FreedNodes(NodePool& pool) : pool_(pool) {}
  FreedNodes(const FreedNodes&) = delete;
  FreedNodes& operator=(const FreedNodes&) = delete;
  ~FreedNodes() { flush(); }

  void add(Node& node) {
    if (first_ == nullptr) {
      last_ = &node;
    } else {
      node.nextFree.store(first_->index, std::memory_order_relaxed);
    }
    first_ = &node;
    if (++count_ == kBatch) flush();
  }

  void flush() {
    if (first_ == nullptr) return;
    pool_.release(*first_, *last_);
    first_ = last_ = nullptr;
    count_ = 0;
  }

 private:
  static constexpr int kBatch = 16;
  NodePool& pool_;
  Node* first_ = nullptr;
  Node* last_ = nullptr;
  int count_ = 0;
};

enum class WorkerState { NotStarted, Running, Left };

// State shared by an active object and its worker thread, so that the worker can finish
// after the public object is gone.
struct Core {
  explicit Core(std::string aoName) : name(std::move(aoName)) {
    Node* stub = pool.acquire();
    back.store(stub, std::memory_order_relaxed);
    front = stub;
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
#if defined(_WIN32)
  ~Core() {
    if (workerHandle != nullptr) CloseHandle(workerHandle);
  }
#endif

  const std::string name;
  NodePool pool;
  // The public object. Set before the worker starts; read only by the worker, which starts no
  // task once it has expired.
  std::weak_ptr<const IActiveObject> owner;

  // Written by every post.
  alignas(kCacheLine) std::atomic<Node*> back{nullptr};  // the node linked last
  std::atomic<std::size_t> posted{0};

  // Read by every post, written when the worker parks or stop is asked.
  alignas(kCacheLine) std::atomic<bool> parked{false};
  std::atomic<bool> stopping{false};

  // The worker's side. `front` is the node whose successor runs next; it belongs to the worker
  // while it runs and to whoever discards the queue afterwards.
  alignas(kCacheLine) Node* front = nullptr;
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> executed{0};

  // Parking and the stop handshake.
  std::mutex mutex;
  std::condition_variable wake;      // worker waits for tasks or stop
  std::condition_variable finished;  // releasing thread waits for the worker to leave
  WorkerState workerState = WorkerState::NotStarted;  // under mutex
  bool releasedOnWorker = false;                      // under mutex
#if defined(_WIN32)
  HANDLE workerHandle = nullptr;  // to tell whether the system already ended the worker
#endif

  void wakeWorker() {
    // Taking the mutex orders this wake after the worker's last look at the queue: either it
    // saw the new node or it is waiting and gets the notification.
    { std::lock_guard<std::mutex> lock(mutex); }
    wake.notify_one();
  }
};

// Time the worker spins on an empty queue before it parks.
constexpr std::chrono::microseconds kSpinBeforePark{20};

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

// Destroys the queued tasks without running them. Only when no worker loop runs and nobody
// posts.
void discardQueued(Core& core) {
  FreedNodes freed(core.pool);
  Node* front = core.front;
  for (Node* next = front->next.load(std::memory_order_acquire); next != nullptr;
       next = front->next.load(std::memory_order_acquire)) {
    next->task = nullptr;
    freed.add(*front);
    front = next;
  }
  core.front = front;
}

// Returns once a node may follow `front`, or stop was asked.
void awaitTask(Core& core, const Node& front) {
  const auto spinUntil = std::chrono::steady_clock::now() + kSpinBeforePark;
  for (;;) {
    for (int round = 0; round < 64; ++round) {
      if (front.next.load(std::memory_order_acquire) != nullptr ||
          core.stopping.load(std::memory_order_relaxed)) {
        return;
      }
      spinPause();
    }
    if (std::chrono::steady_clock::now() >= spinUntil) break;
  }
  if (core.back.load(std::memory_order_seq_cst) != &front) {
    // A poster has taken its place but not linked its node yet; let it run.
    std::this_thread::yield();
    return;
  }
  std::unique_lock<std::mutex> lock(core.mutex);
  for (;;) {
    // A poster exchanges `back` and then reads `parked`; the worker writes `parked` and then
    // reads `back`. With both in one total order, one of the two sees the other.
    core.parked.store(true, std::memory_order_seq_cst);
    if (core.back.load(std::memory_order_seq_cst) != &front ||
        core.stopping.load(std::memory_order_relaxed)) {
      break;
    }
    core.wake.wait(lock);
  }
  core.parked.store(false, std::memory_order_relaxed);
}

void workerLoop(std::shared_ptr<Core> core) {
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    if (core->stopping.load(std::memory_order_relaxed)) {
      // Released before this thread could start: the releasing thread discarded the queue.
      core->workerState = WorkerState::Left;
      return;
    }
    core->workerState = WorkerState::Running;
  }
  currentCore = core.get();
  nameCurrentThread(core->name);
  {
    FreedNodes freed(core->pool);
    Node* front = core->front;
    // The releasing thread asks to stop only after the last reference went, so `owner`
    // expires first.
    while (!core->owner.expired()) {
      Node* next = front->next.load(std::memory_order_acquire);
      if (next == nullptr) {
        freed.flush();
        awaitTask(*core, *front);
        continue;
      }
      core->started.store(core->started.load(std::memory_order_relaxed) + 1,
                          std::memory_order_release);
      runTask(*core, next->task);
      next->task = nullptr;  // the task's captures go on the worker, before the next task
      core->executed.store(core->executed.load(std::memory_order_relaxed) + 1,
                           std::memory_order_release);
      freed.add(*front);
      front = next;
    }
    core->front = front;
  }
  bool releasedHere = false;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    releasedHere = core->releasedOnWorker;
    core->workerState = WorkerState::Left;
  }
  core->finished.notify_all();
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
    worker_ = std::thread(workerLoop, core_);
#if defined(_WIN32)
    DuplicateHandle(GetCurrentProcess(), systemHandle(worker_.native_handle()),
                    GetCurrentProcess(), &core_->workerHandle, SYNCHRONIZE, FALSE, 0);
#endif
  }

  ~ActiveObject() override {
    Core& core = *core_;
    if (!worker_.joinable()) {
      discardQueued(core);  // the worker never started
      return;
    }
    if (currentCore == &core) {
      // Last reference dropped by one of our own tasks: the worker cannot wait for itself.
      std::lock_guard<std::mutex> lock(core.mutex);
      core.releasedOnWorker = true;
      core.stopping.store(true, std::memory_order_release);
      worker_.detach();
      return;
    }
#if defined(_WIN32)
    if (core.workerHandle != nullptr &&
        WaitForSingleObject(core.workerHandle, 0) == WAIT_OBJECT_0) {
      // Process exit: the system ended the worker, possibly inside a lock. Touch nothing.
      worker_.detach();
      return;
    }
#endif
    {
      std::unique_lock<std::mutex> lock(core.mutex);
      core.stopping.store(true, std::memory_order_release);
      if (core.workerState == WorkerState::Running) {
        core.wake.notify_one();
        core.finished.wait(lock, [&] { return core.workerState == WorkerState::Left; });
      }
    }
    discardQueued(core);
#if defined(_WIN32)
    worker_.detach();
#else
    worker_.join();
#endif
  }

  ActiveObject(const ActiveObject&) = delete;
  ActiveObject& operator=(const ActiveObject&) = delete;

  const std::string& name() const override { return core_->name; }

  std::size_t pendingTasks() const override {
    // Started first: every start counted was posted before, so the difference never goes
    // below zero.
    const std::size_t started = core_->started.load(std::memory_order_acquire);
    return core_->posted.load(std::memory_order_acquire) - started;
  }

  std::size_t executedTasks() const override {
    return core_->executed.load(std::memory_order_acquire);
  }

  void post(const std::function<void()>& task) override {
    Core& core = *core_;
    Node* node = core.pool.acquire();
    try {
      node->task = task;
    } catch (...) {
      core.pool.release(*node, *node);
      throw;
    }
    node->next.store(nullptr, std::memory_order_relaxed);
    core.posted.fetch_add(1, std::memory_order_relaxed);
    Node* previous = core.back.exchange(node, std::memory_order_seq_cst);
    previous->next.store(node, std::memory_order_release);
    if (core.parked.load(std::memory_order_seq_cst)) core.wakeWorker();
  }

  bool isAoThread() const override { return currentCore == core_.get(); }

 private:
  std::shared_ptr<Core> core_;
  std::thread worker_;
};

class ObjectFactory final : public IObjectFactory {
 public:
  std::shared_ptr<IActiveObject> createActiveObject(const std::string& name) override {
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
