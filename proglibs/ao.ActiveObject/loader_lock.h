// Whether the calling thread holds the Windows loader lock. Internal to the active-object
// stand-in.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <winternl.h>

#include <cstddef>

namespace kiv::iface::ao {

// True when the calling thread holds the system loader's lock, that is, runs inside a DllMain:
// also a library's static constructors and destructors at load, FreeLibrary and process exit.
// A thread's exit takes that lock, so a thread that holds it cannot wait for another thread to
// end. The loader keeps a pointer to its lock, a critical section, in the process environment
// block, at one offset in every Windows version since NT 4 and under Wine; a critical section
// records the id of the thread that owns it.
inline bool holdsLoaderLock() {
  constexpr std::size_t kLoaderLockOffset = sizeof(void*) == 8 ? 0x110 : 0xa0;
#if defined(__GNUC__)
  // NtCurrentTeb reads the thread's segment at a fixed offset, which GCC takes for an access
  // outside an array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
  const auto* environment =
      reinterpret_cast<const unsigned char*>(NtCurrentTeb()->ProcessEnvironmentBlock);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  const auto* loaderLock =
      *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(environment + kLoaderLockOffset);
  if (loaderLock == nullptr) return false;
  // Another thread may change the owner at any time, but only this thread can make it its
  // own id, so one read tells.
  const HANDLE owner = *static_cast<const volatile HANDLE*>(&loaderLock->OwningThread);
  return reinterpret_cast<ULONG_PTR>(owner) == GetCurrentThreadId();
}

// True while the process is ending: ExitProcess has had the system end every other thread and
// now detaches the libraries, with the loader lock held. Those threads' handles may not be
// signalled yet, and a lock one of them held stays locked. Call it only while holding the
// loader lock, which the look-up of the loader's answer takes.
inline bool processEnding() {
  using ShutdownQuery = BOOLEAN(WINAPI*)();
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto query = ntdll == nullptr ? nullptr
                                      : reinterpret_cast<ShutdownQuery>(reinterpret_cast<void*>(
                                            GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
  return query != nullptr && query() != 0;
}

}  // namespace kiv::iface::ao
#endif
