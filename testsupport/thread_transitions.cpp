#include "thread_transitions.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <system_error>
#endif

namespace kiv::testing {

#if defined(_WIN32)
namespace {

// Guards `running`. A slim lock: it needs no setting up, and inside the loader's thread
// notifications nothing may wait for anything that another thread's start or end waits for.
SRWLOCK runningLock = SRWLOCK_INIT;
// The ids of the threads between their attach and detach notifications, and the main thread.
// Never freed: threads are still notified while and after the static destructors run.
std::set<DWORD>* running = nullptr;
// Set at every notification, so that a waiter looks again; made by the first waiter.
std::atomic<HANDLE> changed{nullptr};

void NTAPI onThreadNotification(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_PROCESS_ATTACH && reason != DLL_THREAD_ATTACH && reason != DLL_THREAD_DETACH) {
    return;
  }
  const DWORD id = GetCurrentThreadId();
  AcquireSRWLockExclusive(&runningLock);
  try {
    if (running == nullptr) running = new std::set<DWORD>;
    if (reason == DLL_THREAD_DETACH) {
      running->erase(id);
    } else {
      running->insert(id);
    }
  } catch (...) {
    // Out of memory: the thread is not seen running, and a waiter waits for its end instead.
  }
  ReleaseSRWLockExclusive(&runningLock);
  if (const HANDLE event = changed.load()) SetEvent(event);
}

bool isRunning(DWORD id) {
  AcquireSRWLockShared(&runningLock);
  const bool seen = running != nullptr && running->count(id) != 0;
  ReleaseSRWLockShared(&runningLock);
  return seen;
}

// A thread that is neither the caller nor seen running and has not ended, with a handle to
// wait for its end.
struct Transition {
  DWORD id;
  HANDLE handle;
};

void closeHandles(const std::vector<Transition>& transitions) {
  for (const Transition& transition : transitions) CloseHandle(transition.handle);
}

// ntdll's walk through a process's threads, which opens each in turn: a call per thread of
// this process alone, where a snapshot of the system's threads takes milliseconds under Wine.
using NextThreadFunction = LONG(NTAPI*)(HANDLE process, HANDLE previous, ACCESS_MASK access,
                                        ULONG attributes, ULONG flags, PHANDLE next);
constexpr LONG kNoMoreEntries = static_cast<LONG>(0x8000001AUL);

NextThreadFunction nextThreadFunction() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto function =
      ntdll == nullptr ? nullptr
                       : reinterpret_cast<NextThreadFunction>(
                             reinterpret_cast<void*>(GetProcAddress(ntdll, "NtGetNextThread")));
  if (function == nullptr) throw std::runtime_error("ntdll has no NtGetNextThread");
  return function;
}

std::vector<Transition> currentTransitions(const std::set<DWORD>& leftOut) {
  static const NextThreadFunction nextThread = nextThreadFunction();
  std::vector<Transition> transitions;
  HANDLE previous = nullptr;
  bool keepPrevious = false;
  for (;;) {
    HANDLE thread = nullptr;
    const LONG status = nextThread(GetCurrentProcess(), previous,
                                   SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, 0, 0, &thread);
    if (previous != nullptr && !keepPrevious) CloseHandle(previous);
    if (status == kNoMoreEntries) return transitions;
    if (status != 0) {
      closeHandles(transitions);
      char text[64];
      std::snprintf(text, sizeof text, "NtGetNextThread failed with status 0x%08lx",
                    static_cast<unsigned long>(status));
      throw std::runtime_error(text);
    }
    const DWORD id = GetThreadId(thread);
    keepPrevious = id != GetCurrentThreadId() && leftOut.count(id) == 0 && !isRunning(id) &&
                   WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
    if (keepPrevious) transitions.push_back(Transition{id, thread});
    previous = thread;
  }
}

// The threads that were there at the first call and had not been seen running: the system's.
const std::set<DWORD>& systemThreads() {
  static const std::set<DWORD> threads = [] {
    std::set<DWORD> ids;
    const std::vector<Transition> transitions = currentTransitions({});
    for (const Transition& transition : transitions) ids.insert(transition.id);
    closeHandles(transitions);
    return ids;
  }();
  return threads;
}

HANDLE changedEvent() {
  HANDLE event = changed.load();
  if (event != nullptr) return event;
  const HANDLE made = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (made == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CreateEventW");
  }
  if (changed.compare_exchange_strong(event, made)) return made;
  CloseHandle(made);
  return event;
}

}  // namespace

// The loader calls this for the program at its start and at every thread's start and end. Its
// section puts it in the program's list of thread-notification callbacks.
#if defined(_MSC_VER)
#pragma section(".CRT$XLT", long, read)
extern "C" __declspec(allocate(".CRT$XLT")) const PIMAGE_TLS_CALLBACK tarvThreadNotification =
    onThreadNotification;
#if defined(_M_IX86)
#pragma comment(linker, "/INCLUDE:__tls_used")
#pragma comment(linker, "/INCLUDE:_tarvThreadNotification")
#else
#pragma comment(linker, "/INCLUDE:_tls_used")
#pragma comment(linker, "/INCLUDE:tarvThreadNotification")
#endif
#else
extern "C" __attribute__((section(".CRT$XLT"), used))
const PIMAGE_TLS_CALLBACK tarvThreadNotification = onThreadNotification;
#endif

std::vector<unsigned long> threadsStartingOrEnding() {
  const std::vector<Transition> transitions = currentTransitions(systemThreads());
  std::vector<unsigned long> ids;
  for (const Transition& transition : transitions) ids.push_back(transition.id);
  closeHandles(transitions);
  return ids;
}

bool awaitThreadsStartingOrEnding(std::chrono::milliseconds deadline) {
  const HANDLE event = changedEvent();
  const std::set<DWORD>& leftOut = systemThreads();
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const std::vector<Transition> transitions = currentTransitions(leftOut);
    if (transitions.empty()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      closeHandles(transitions);
      return false;
    }
    // Woken by the first one's end or by any thread's notification, then everything is
    // looked at again.
    const HANDLE handles[] = {event, transitions.front().handle};
    WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(left.count()));
    closeHandles(transitions);
  }
}

void startGoogleTestWatcher() {
  systemThreads();
  // GoogleTest's first thread-local value of this thread: its trace stack.
  const ::testing::ScopedTrace trace(__FILE__, __LINE__, "starting the watcher");
}

#else

void startGoogleTestWatcher() {}

std::vector<unsigned long> threadsStartingOrEnding() { return {}; }

bool awaitThreadsStartingOrEnding(std::chrono::milliseconds) { return true; }

#endif

}  // namespace kiv::testing
