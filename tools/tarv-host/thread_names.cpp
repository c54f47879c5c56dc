/*
 * Keeps one name per thread id in a map behind a mutex and asks the system for a name where the
 * host gave none. A learned name stays until the host sets another for that id. The system is
 * asked only about the calling thread, so a lookup by another thread's id falls back to a number.
 * New names are made in learnLocked, which expects its caller to hold the lock.
 */
#include "thread_names.h"

#include <algorithm>
#include <utility>

#include "annotated_mutex.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <pthread.h>
#endif

namespace kiv::host {

std::string currentSystemThreadName() {
#if defined(_WIN32)
  using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time: a program linked directly to GetThreadDescription would not start on a
  // Windows that lacks it.
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto getDescription =
      kernel == nullptr ? nullptr
                        : reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void*>(
                              GetProcAddress(kernel, "GetThreadDescription")));
  if (getDescription == nullptr) return {};
  PWSTR description = nullptr;
  std::string name;
  if (getDescription(GetCurrentThread(), &description) >= 0 && description != nullptr) {
    for (const wchar_t* c = description; *c != L'\0'; ++c) {
      name += *c < 0x80 ? static_cast<char>(*c) : '?';
    }
    LocalFree(description);
  }
  return name;
#elif defined(__linux__)
  // Linux limits a thread name to 15 bytes and the terminating null.
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
#else
  return {};
#endif
}

void ThreadNames::nameCurrent(const std::string& name) {
  this->name(std::this_thread::get_id(), name);
}

void ThreadNames::name(std::thread::id id, const std::string& name) {
  kiv::sync::MutexLock lock(mutex_);
  names_[id] = name;
}

std::string ThreadNames::current() {
  const std::thread::id id = std::this_thread::get_id();
  {
    // The lock is let go before the system is asked; learn searches again under a new lock, so a
    // name given in between wins.
    kiv::sync::MutexLock lock(mutex_);
    const auto known = names_.find(id);
    if (known != names_.end()) return known->second;
  }
  return learn(id, currentSystemThreadName());
}

std::string ThreadNames::of(std::thread::id id) {
  kiv::sync::MutexLock lock(mutex_);
  return learnLocked(id, {});
}

std::string ThreadNames::learn(std::thread::id id, std::string systemName) {
  kiv::sync::MutexLock lock(mutex_);
  return learnLocked(id, std::move(systemName));
}

std::string ThreadNames::learnLocked(std::thread::id id, std::string systemName) {
  const auto known = names_.find(id);
  if (known != names_.end()) return known->second;
  std::string name =
      systemName.empty() ? "thread-" + std::to_string(++unnamed_) : std::move(systemName);
  // Several threads may carry one system name: keep the names apart.
  const auto taken = [&](const std::string& candidate) REQUIRES(mutex_) {
    return std::any_of(names_.begin(), names_.end(),
                       [&](const auto& entry) { return entry.second == candidate; });
  };
  if (taken(name)) {
    // A second thread called "worker" becomes "worker#2", a third "worker#3".
    std::size_t suffix = 2;
    while (taken(name + "#" + std::to_string(suffix))) ++suffix;
    name += "#" + std::to_string(suffix);
  }
  names_.emplace(id, name);
  return name;
}

}  // namespace kiv::host
