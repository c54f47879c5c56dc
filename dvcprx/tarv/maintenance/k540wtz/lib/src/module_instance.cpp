// The library's one module instance and its single export.
//
// Kept apart from module.cpp so that tests can build Module objects of their own without this
// static instance.
#include <string>

#include "module.h"
#include "platform_export.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// Constructed while the library loads, destroyed when it unloads.
kiv::dvcprx::tarv::maintenance::Module theModule;

}  // namespace

extern "C" KIV_DLL_EXPORT kiv::iface::qel2::IModule* GetQel2Module(const std::string& name) {
  return kiv::iface::qel2::Module::GetModule(name);
}

#if defined(_WIN32)
// The library does no per-thread work: no thread attach and detach notifications. (A MinGW
// DLL always has a TLS directory, for its runtime's thread callbacks, and the system does not
// switch notifications off for such a DLL; they then arrive here and are ignored.)
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
#endif
