// The library's one module instance and its single export.
//
// Kept apart from module.cpp so that tests can build Module objects of their own without this
// static instance.
//
// The instance is constructed while the library loads. It is destroyed only when the library
// is really unloaded, never at process exit. At exit the worker may still be inside a step or
// an event task, another thread may be posting, and the platform libraries may still call the
// objects the module handed out; destroying the instance under them frees what they are
// using. So at exit the instance, its objects and its active object are kept as they are, in
// storage that no exit handler frees, until the process ends (reachable from this library's
// static storage, so a leak checker does not count them). A real unload (a library that
// handed nothing out, unloaded by its last holder, with every step it was asked for
// confirmed) destroys it on the unloading thread as before.
//
// How exit is told from unload, from the system loader's own order of events:
//  - Linux (glibc): a library's static destructors are registered with __cxa_atexit under the
//    library's handle. At dlclose the loader runs the library's .fini_array from last to
//    first; the first entry, placed by the compiler's start-up object (crtbeginS.o) ahead of
//    every entry of ours, is the one that calls __cxa_finalize and so the static destructors:
//    our own destructor function (below) runs before the instance's destructor. At exit()
//    the registered handlers run first, the instance's destructor among them (the library was
//    loaded at run time, after the loader's own exit handler was registered), and only then
//    does the loader's _dl_fini run the .fini_array: our destructor function runs after it.
//    So the destructor function marks "being unloaded", and the instance's destructor, seeing
//    no mark, knows that the process is exiting. (Checked with GCC and Clang, also under
//    AddressSanitizer and ThreadSanitizer, with a library opened by dlopen; the host loads
//    the module library that way, by path.)
//  - Windows (MinGW): the system calls DllMain with DLL_PROCESS_DETACH and a non-null reserved
//    argument when the process ends, a null one at FreeLibrary; the runtime's entry point
//    calls our DllMain before it runs the library's static destructors. DllMain records which.
#include <new>
#include <string>

#include "module.h"
#include "platform_export.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using kiv::dvcprx::tarv::maintenance::Module;

// Set once the system loader has begun to unload this library for real. Written and read on
// the thread that runs the library's detach, under the loader's lock.
bool beingUnloaded = false;

// The instance, in storage whose own destruction does nothing: the holder below decides
// whether ~Module runs.
class ModuleHolder {
 public:
  ModuleHolder() { new (&storage_) Module(); }
  ~ModuleHolder() {
    if (beingUnloaded) get().~Module();
  }
  ModuleHolder(const ModuleHolder&) = delete;
  ModuleHolder& operator=(const ModuleHolder&) = delete;

  Module& get() { return *std::launder(reinterpret_cast<Module*>(&storage_)); }

 private:
  alignas(Module) unsigned char storage_[sizeof(Module)];
};

ModuleHolder theModule;

#if !defined(_WIN32)
// Runs before the static destructors at dlclose, after them at exit (see the top of the file).
__attribute__((destructor)) void markBeingUnloaded() { beingUnloaded = true; }
#endif

}  // namespace

extern "C" KIV_DLL_EXPORT kiv::iface::qel2::IModule* GetQel2Module(const std::string& name) {
  return kiv::iface::qel2::Module::GetModule(name);
}

#if defined(_WIN32)
// The library does no per-thread work: no thread attach and detach notifications. (A MinGW
// DLL always has a TLS directory, for its runtime's thread callbacks, and the system does not
// switch notifications off for such a DLL; they then arrive here and are ignored.) The detach
// tells a FreeLibrary (reserved is null) from the end of the process.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  if (reason == DLL_PROCESS_DETACH) beingUnloaded = reserved == nullptr;
  return TRUE;
}
#endif
