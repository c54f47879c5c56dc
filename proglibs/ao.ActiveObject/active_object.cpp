// Active-object stand-in: one named worker thread per active object, running posted tasks in
// FIFO order.
//
// Stop policy, when the last reference to an active object goes:
//  - Tasks still queued are discarded without running, on the releasing thread.
//  - Released on another thread: the worker is told to stop and the releasing thread waits
//    until the worker has finished the task it may be running and left its loop. It does not
//    join the thread: on Windows the release may run under the loader lock (a module's static
//    destructor at FreeLibrary), where a join deadlocks. The thread then ends by itself.
//  - Released on the worker itself (inside a task): the worker stops after that task; the
//    thread is detached and ends by itself.
//  - At process exit on Windows the worker has already been ended by the system; nothing is
//    waited for.
// A task that throws is reported on standard error; the worker goes on with the next task.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "active_object.h"
#include "ao_control.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace kiv::iface::ao {
namespace {

using Task = std::function<void()>;

// State shared by an active object and its worker thread, so that the worker can finish
// after the public object is gone.
struct Core {
  explicit Core(std::string aoName) : name(std::move(aoName)) {}

  const std::string name;
  mutable std::mutex mutex;
  std::condition_variable wake;      // worker waits for tasks or stop
  std::condition_variable finished;  // releasing thread waits for the worker to leave
  std::deque<Task> queue;
  bool stopping = false;
  bool workerLeft = false;
  std::size_t executed = 0;
#if defined(_WIN32)
  HANDLE workerHandle = nullptr;  // to tell whether the system already ended the worker
#endif
};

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

void workerLoop(std::shared_ptr<Core> core) {
  currentCore = core.get();
  nameCurrentThread(core->name);
  std::unique_lock<std::mutex> lock(core->mutex);
  for (;;) {
    core->wake.wait(lock, [&] { return core->stopping || !core->queue.empty(); });
    if (core->stopping) break;
    Task task = std::move(core->queue.front());
    core->queue.pop_front();
    lock.unlock();
    runTask(*core, task);
    task = nullptr;  // the task's captures go on the worker, before the next task
    lock.lock();
    ++core->executed;
  }
  // Stopped from inside a task: what is left is discarded here.
  std::deque<Task> discarded;
  discarded.swap(core->queue);
  core->workerLeft = true;
  lock.unlock();
  core->finished.notify_all();
  discarded.clear();
  currentCore = nullptr;
}

class ActiveObject final : public IActiveObject {
 public:
  explicit ActiveObject(const std::string& name) : core_(std::make_shared<Core>(name)) {
#if defined(_WIN32)
    pinThisLibrary();
#endif
    worker_ = std::thread(workerLoop, core_);
#if defined(_WIN32)
    DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(worker_.native_handle()),
                    GetCurrentProcess(), &core_->workerHandle, SYNCHRONIZE, FALSE, 0);
#endif
  }

  ~ActiveObject() override {
    if (currentCore == core_.get()) {
      // Last reference dropped by one of our own tasks: the worker cannot wait for itself.
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->stopping = true;
      worker_.detach();
      return;
    }
#if defined(_WIN32)
    if (core_->workerHandle != nullptr &&
        WaitForSingleObject(core_->workerHandle, 0) == WAIT_OBJECT_0) {
      // Process exit: the system ended the worker, possibly inside a lock. Touch nothing.
      worker_.detach();
      return;
    }
#endif
    std::deque<Task> discarded;
    {
      std::unique_lock<std::mutex> lock(core_->mutex);
      core_->stopping = true;
      discarded.swap(core_->queue);
      core_->wake.notify_one();
      core_->finished.wait(lock, [&] { return core_->workerLeft; });
    }
    discarded.clear();
#if defined(_WIN32)
    CloseHandle(core_->workerHandle);
    worker_.detach();
#else
    worker_.join();
#endif
  }

  const std::string& name() const override { return core_->name; }

  std::size_t pendingTasks() const override {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->queue.size();
  }

  std::size_t executedTasks() const override {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->executed;
  }

  void post(const std::function<void()>& task) override {
    Task copy(task);
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->queue.push_back(std::move(copy));
    }
    core_->wake.notify_one();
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
    kiv::ao_control::recordCreated(activeObject);
    return activeObject;
  }
};

}  // namespace

std::shared_ptr<IObjectFactory> IObjectFactory::GetObjectFactory() {
  return std::make_shared<ObjectFactory>();
}

}  // namespace kiv::iface::ao
