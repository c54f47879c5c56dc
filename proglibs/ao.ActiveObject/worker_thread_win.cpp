// The worker thread on Windows: a std::thread detached at start, followed through a duplicate
// of its system handle; the left signal is a system event. See worker_thread.h for why.
#include <windows.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "ao_control.h"
#include "loader_lock.h"
#include "worker_thread.h"

#if defined(__MINGW32__) && __has_include(<pthread.h>)
#include <pthread.h>
#define KIV_AO_HAVE_WINPTHREADS 1
#endif

namespace kiv::iface::ao {
namespace {

// Keeps this library loaded for the rest of the process.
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

}  // namespace

struct WorkerThread::Platform {
  // With SYNCHRONIZE and THREAD_QUERY_LIMITED_INFORMATION access (a wait, GetThreadId); null
  // when it could not be duplicated.
  HANDLE handle = nullptr;
  // Compared in place of a thread-local variable, whose first use on a thread goes through
  // winpthreads.
  DWORD id = 0;
  bool started = false;
};

WorkerThread::WorkerThread() : platform_(new Platform) {}

WorkerThread::~WorkerThread() {
  if (platform_->handle != nullptr) CloseHandle(platform_->handle);
}

void WorkerThread::start(std::function<void()> body) {
  pinThisLibrary();
  std::thread thread(std::move(body));
  platform_->started = true;
  const HANDLE system = systemHandle(thread.native_handle());
  platform_->id = GetThreadId(system);
  DuplicateHandle(GetCurrentProcess(), system, GetCurrentProcess(), &platform_->handle,
                  SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0);
  // Detached now rather than at the release, which may run under the loader lock.
  thread.detach();
}

bool WorkerThread::started() const { return platform_->started; }

bool WorkerThread::isCurrent() const { return GetCurrentThreadId() == platform_->id; }

bool WorkerThread::endedAlready() const {
  return platform_->handle != nullptr && WaitForSingleObject(platform_->handle, 0) == WAIT_OBJECT_0;
}

void WorkerThread::awaitEnd() {
  if (holdsLoaderLock() || platform_->handle == nullptr) {
    leaveToEndAlone();
  } else {
    WaitForSingleObject(platform_->handle, INFINITE);
  }
}

void WorkerThread::leaveToEndAlone() {
  HANDLE handle = nullptr;
  if (platform_->handle != nullptr &&
      DuplicateHandle(GetCurrentProcess(), platform_->handle, GetCurrentProcess(), &handle,
                      SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
    kiv::ao_control::rememberReleasedWorker(handle);
  }
}

struct LeftSignal::Platform {
  HANDLE event = nullptr;
};

LeftSignal::LeftSignal() : platform_(new Platform) {
  platform_->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (platform_->event == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CreateEventW");
  }
}

LeftSignal::~LeftSignal() { CloseHandle(platform_->event); }

void LeftSignal::set() { SetEvent(platform_->event); }

// A system wait: the releasing thread may hold the loader lock.
void LeftSignal::await() { WaitForSingleObject(platform_->event, INFINITE); }

bool inProcessExit() { return holdsLoaderLock() && processEnding(); }

void nameCurrentThread(const std::string& name) {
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
}

}  // namespace kiv::iface::ao
