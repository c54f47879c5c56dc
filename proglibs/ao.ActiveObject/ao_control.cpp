#include "ao_control.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "annotated_mutex.h"
#include "loader_lock.h"

namespace kiv::ao_control {
namespace {

struct Created {
  kiv::sync::Mutex mutex;
  std::vector<std::weak_ptr<kiv::iface::ao::IActiveObject>> activeObjects GUARDED_BY(mutex);
};

Created& created() {
  static Created* instance = new Created;  // never destroyed: used until process exit
  return *instance;
}

#if defined(_WIN32)
// Handles of the worker threads left to end alone, until a host has seen them end. Kept under
// a slim reader/writer lock of the system rather than a std::mutex: the list is also added to
// under the loader lock, where the thread library's own locks are best left alone.
struct Released {
  SRWLOCK lock = SRWLOCK_INIT;
  std::vector<HANDLE> threads;  // under lock
};

Released& released() {
  static Released* instance = new Released;  // never destroyed: used until process exit
  return *instance;
}

bool ended(HANDLE thread) { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }
#endif

}  // namespace

void recordCreated(const std::shared_ptr<kiv::iface::ao::IActiveObject>& activeObject) {
  Created& all = created();
  kiv::sync::MutexLock lock(all.mutex);
  all.activeObjects.erase(std::remove_if(all.activeObjects.begin(), all.activeObjects.end(),
                                         [](const auto& entry) { return entry.expired(); }),
                          all.activeObjects.end());
  all.activeObjects.push_back(activeObject);
}

std::vector<std::shared_ptr<kiv::iface::ao::IActiveObject>> liveActiveObjects(
    const std::string& name) {
  std::vector<std::shared_ptr<kiv::iface::ao::IActiveObject>> result;
  Created& all = created();
  kiv::sync::MutexLock lock(all.mutex);
  for (const auto& entry : all.activeObjects) {
    if (auto activeObject = entry.lock(); activeObject && activeObject->name() == name) {
      result.push_back(std::move(activeObject));
    }
  }
  return result;
}

#if defined(_WIN32)
void rememberReleasedWorker(void* threadHandle) {
  Released& list = released();
  AcquireSRWLockExclusive(&list.lock);
  // Those that have ended meanwhile go, so that a program that never waits keeps few handles.
  const auto gone = std::partition(list.threads.begin(), list.threads.end(),
                                   [](HANDLE thread) { return !ended(thread); });
  std::for_each(gone, list.threads.end(), [](HANDLE thread) { CloseHandle(thread); });
  list.threads.erase(gone, list.threads.end());
  try {
    list.threads.push_back(static_cast<HANDLE>(threadHandle));
  } catch (...) {
    CloseHandle(static_cast<HANDLE>(threadHandle));  // out of memory: nobody can wait for it
  }
  ReleaseSRWLockExclusive(&list.lock);
}

bool awaitReleasedWorkers(std::chrono::milliseconds timeout) {
  if (kiv::iface::ao::holdsLoaderLock()) return false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const bool unlimited = timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                        Clock::time_point::max() - now);
  const Clock::time_point deadline = unlimited ? Clock::time_point::max() : now + timeout;
  Released& list = released();
  // The caller's own thread, when it is a worker released on itself (a host task on the
  // worker that unloaded the module), cannot end while it waits here: it stays listed, for a
  // wait on another thread.
  const DWORD self = GetCurrentThreadId();
  for (;;) {
    AcquireSRWLockExclusive(&list.lock);
    const auto other = std::find_if(list.threads.rbegin(), list.threads.rend(),
                                    [self](HANDLE thread) { return GetThreadId(thread) != self; });
    const HANDLE next = other == list.threads.rend() ? nullptr : *other;
    if (next != nullptr) list.threads.erase(std::next(other).base());
    ReleaseSRWLockExclusive(&list.lock);
    if (next == nullptr) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const DWORD waitMs = unlimited ? INFINITE
                         : left.count() <= 0
                             ? 0
                             : static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
    if (WaitForSingleObject(next, waitMs) != WAIT_OBJECT_0) {
      // Still running: it stays listed for a later wait.
      AcquireSRWLockExclusive(&list.lock);
      list.threads.push_back(next);
      ReleaseSRWLockExclusive(&list.lock);
      return false;
    }
    CloseHandle(next);
  }
}
#else
bool awaitReleasedWorkers(std::chrono::milliseconds /*timeout*/) { return true; }
#endif

}  // namespace kiv::ao_control
