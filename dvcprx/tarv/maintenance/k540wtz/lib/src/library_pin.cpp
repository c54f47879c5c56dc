#include "library_pin.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kiv::dvcprx::tarv::maintenance {

void keepLibraryLoaded() {
  // Any address inside this library names it; its visibility is hidden, so the address is
  // this library's own and not one of another copy in the process.
  void* const self = reinterpret_cast<void*>(&keepLibraryLoaded);
#if defined(_WIN32)
  // PIN: the module stays loaded until the process ends, however often FreeLibrary is called
  // afterwards; pinning a pinned module changes nothing. The handle needs no release.
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(self), &module);
#else
  Dl_info info{};
  if (dladdr(self, &info) == 0 || info.dli_fname == nullptr) return;
  // NOLOAD: the library is loaded already, nothing is mapped. NODELETE marks it as never to be
  // unloaded, and the mark outlives this handle: closing it again only returns the reference
  // count to where it was, so repeated calls do not raise it.
  if (void* const handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
    dlclose(handle);
  }
#endif
}

}  // namespace kiv::dvcprx::tarv::maintenance
