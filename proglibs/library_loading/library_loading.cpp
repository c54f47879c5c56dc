/*
 * Chooses Windows or POSIX loader calls at compile time and turns their differing failure signs
 * into one set of results. No state is kept here: the handle from load goes back in through find
 * and unload, and the caller pairs each successful load with one unload. The failure reason lives
 * in the system, so lastError has to be read before another loader call replaces it.
 */
#include "library_loading.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

namespace kiv::library_loading {

std::optional<std::string> programFolder() {
#if defined(_WIN32)
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A length equal to the buffer size means the path was cut short.
  if (length == 0 || length == MAX_PATH) return std::nullopt;
  const std::string program(path, length);
  const std::size_t slash = program.find_last_of("\\/");
#else
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  // readlink adds no terminator and truncates silently, so a completely filled buffer is treated
  // as failure.
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof path) return std::nullopt;
  const std::string program(path, static_cast<std::size_t>(length));
  const std::size_t slash = program.find_last_of('/');
#endif
  if (slash == std::string::npos) return std::nullopt;
  return program.substr(0, slash);
}

const char* folderSeparator() {
#if defined(_WIN32)
  return "\\";
#else
  return "/";
#endif
}

void* load(const std::string& path) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
#else
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

std::string lastError() {
#if defined(_WIN32)
  return "system error " + std::to_string(GetLastError());
#else
  // dlerror clears the message as it returns it, so asking twice gives "unknown reason" the second
  // time.
  const char* reason = dlerror();
  return reason == nullptr ? "unknown reason" : reason;
#endif
}

AnyFunction find(void* library, const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<AnyFunction>(
      reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name)));
#else
  return reinterpret_cast<AnyFunction>(dlsym(library, name));
#endif
}

bool unload(void* library) {
#if defined(_WIN32)
  return FreeLibrary(static_cast<HMODULE>(library)) != 0;
#else
  return dlclose(library) == 0;
#endif
}

bool isLoaded(const std::string& path) {
#if defined(_WIN32)
  HMODULE handle = nullptr;
  // The flag leaves the reference count alone, so there is no handle to release here.
  return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &handle) !=
         0;
#else
  // RTLD_LAZY: the query changes nothing about how a loaded library binds its symbols.
  void* const handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);  // the reference the query took
  return handle != nullptr;
#endif
}

}  // namespace kiv::library_loading
