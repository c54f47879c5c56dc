/*
 * Holds one system library handle from construction until it is unloaded, by call or by the
 * destructor. A null handle marks the unloaded state, in which lookups throw; function pointers
 * obtained earlier must not be called once the library has left the process.
 */
#include "loaded_library.h"

#include <stdexcept>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kiv::testing {

LoadedLibrary::LoadedLibrary(const std::string& path) : path_(path) {
#if defined(_WIN32)
  handle_ = reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
  if (handle_ == nullptr) {
    throw std::runtime_error("cannot load library " + path + ": system error " +
                             std::to_string(GetLastError()));
  }
#else
  // RTLD_NOW makes an unresolved function fail here instead of at its first call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // Read once and kept, because dlerror clears its message when called.
    const char* reason = dlerror();
    throw std::runtime_error("cannot load library " + path + ": " +
                             (reason == nullptr ? "unknown reason" : reason));
  }
#endif
}

LoadedLibrary::~LoadedLibrary() { unload(); }

LoadedLibrary::AnyFunction LoadedLibrary::find(const char* name) const {
  if (handle_ == nullptr) throw std::logic_error("library " + path_ + " is not loaded");
#if defined(_WIN32)
  return reinterpret_cast<AnyFunction>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
  return reinterpret_cast<AnyFunction>(dlsym(handle_, name));
#endif
}

void LoadedLibrary::unload() {
  if (handle_ == nullptr) return;
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
  // Makes the destructor's later call do nothing after an explicit unload.
  handle_ = nullptr;
}

bool LoadedLibrary::isLoaded(const std::string& path) {
#if defined(_WIN32)
  return GetModuleHandleA(path.c_str()) != nullptr;
#else
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // A successful RTLD_NOLOAD open still adds a reference, which would keep the library loaded if
  // not released.
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
#endif
}

}  // namespace kiv::testing
