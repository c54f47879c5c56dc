#include "library_pin.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kiv::dvcprx::tarv::maintenance {
namespace {

// Any address inside this library.
void addressInThisLibrary() {}

void* referenceThisLibrary() {
#if defined(_WIN32)
  HMODULE self = nullptr;
  // Without GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT this raises the library's count.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&addressInThisLibrary)),
                          &self)) {
    return nullptr;
  }
  return reinterpret_cast<void*>(self);
#else
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&addressInThisLibrary), &info) == 0 ||
      info.dli_fname == nullptr) {
    return nullptr;
  }
  // Already loaded: this only raises its reference count.
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
#endif
}

void dropReference(void* handle) {
#if defined(_WIN32)
  FreeLibrary(reinterpret_cast<HMODULE>(handle));
#else
  dlclose(handle);
#endif
}

}  // namespace

void LibraryPin::acquire() {
  if (handle_ == nullptr) handle_ = referenceThisLibrary();
}

void LibraryPin::brokerHolds() { acquire(); }

void LibraryPin::engineHolds() {
  engineHolds_ = true;
  acquire();
}

void LibraryPin::engineReleased() { engineHolds_ = false; }

void LibraryPin::releaseUnlessHeld(bool serverHeldOutside) {
  if (handle_ == nullptr || engineHolds_ || serverHeldOutside) return;
  // The host still holds its own reference while it waits for this step's confirmation, so
  // this never unloads the code it runs in.
  dropReference(handle_);
  handle_ = nullptr;
}

}  // namespace kiv::dvcprx::tarv::maintenance
