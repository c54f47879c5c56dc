#include "module_library.h"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "annotated_mutex.h"
#include "ao_control.h"
#include "dml_dus.h"
#include "library_loading.h"
#include "step_requests.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#endif

namespace kiv::iface::qel2 {
namespace {

constexpr int kFatalErrorCode = 11504;
constexpr const char* kFrameworkComponent = "QEL2";

// The libraries loaded through ModuleLibrary, by the system's handle (one per library however
// often it is loaded), with the number of ModuleLibrary objects that hold each. Never
// destroyed: a ModuleLibrary may unload after the statics of this library are gone.
struct LoadedLibraries {
  kiv::sync::Mutex mutex;
  std::map<void*, std::size_t> holders GUARDED_BY(mutex);
};

LoadedLibraries& loadedLibraries() {
  static LoadedLibraries* const instance = new LoadedLibraries;
  return *instance;
}

void addHolder(void* handle) {
  LoadedLibraries& libraries = loadedLibraries();
  kiv::sync::MutexLock lock(libraries.mutex);
  ++libraries.holders[handle];
}

// Drops one holder of `handle`; true when it was the last ModuleLibrary holding it. A holder
// is counted from after its own load to before its own unload, so the count never exceeds the
// system's references: when it says "not the last", the unload cannot unmap the library.
bool dropHolder(void* handle) {
  LoadedLibraries& libraries = loadedLibraries();
  kiv::sync::MutexLock lock(libraries.mutex);
  const auto found = libraries.holders.find(handle);
  if (found == libraries.holders.end()) return true;
  if (--found->second > 0) return false;
  libraries.holders.erase(found);
  return true;
}

}  // namespace

ModuleLibrary::ModuleLibrary(const std::string& path) : path_(path) {
  handle_ = library_loading::load(path);
  if (handle_ == nullptr) {
    throw std::runtime_error("cannot load module library " + path + ": " +
                             library_loading::lastError());
  }
  addHolder(handle_);
  getQel2Module_ =
      reinterpret_cast<GetModuleFunction>(library_loading::find(handle_, "GetQel2Module"));
  if (getQel2Module_ == nullptr) {
    const std::string reason = library_loading::lastError();
    unload();
    throw std::runtime_error("module library " + path + " has no GetQel2Module: " + reason);
  }
}

ModuleLibrary::~ModuleLibrary() { unload(); }

IModule* ModuleLibrary::getModule(const std::string& name) const {
  if (getQel2Module_ == nullptr) {
    throw std::logic_error("module library " + path_ + " is not loaded");
  }
  return getQel2Module_(name);
}

void ModuleLibrary::unload() {
  if (handle_ == nullptr) return;
  // A step still running runs the module's code, and its task refers to the module instance
  // that an unload which unmaps the library destroys. Only such an unload is refused: the last
  // holder's, of a library not marked to stay. Steps count per library, whoever asked.
  //
  // Neither system loader tells whether a library is marked to stay (glibc keeps
  // RTLD_NODELETE, Windows the pin, in loader records of their own), so the framework's view
  // stands in for the mark: a module that confirmed its register or connect step after an init
  // step (with no terminate step since) had marked its library before it confirmed. That is
  // inexact where the module marks its library inside the step's task, before the
  // confirmation: unloaded in between, the library stays, yet the unload is refused. And it
  // relies on the modules' rule that such a step, and only one after an init, marks the
  // library: a module that confirmed one without marking would be unloaded with its step
  // running. Likewise, references taken past ModuleLibrary (a host's own dlopen or
  // LoadLibrary) are not counted: with one, an unload taken for the last may be refused
  // although it would not unmap the library.
  const bool lastHolder = dropHolder(handle_);
  const auto inThisLibrary = [this](const IModule& module) { return contains(&module); };
  if (lastHolder && !libraryHandedOut(inThisLibrary) && stepUnconfirmed(inThisLibrary)) {
    dus_sds_log(
        __FILE__, __LINE__, "kiv::iface::qel2::ModuleLibrary::unload", kFrameworkComponent,
        dus_sds_fatal(1, kFatalErrorCode, "%s", "module library unloaded while a step is running"));
    std::abort();
  }
  library_loading::unload(handle_);
  handle_ = nullptr;
  getQel2Module_ = nullptr;
  // The module's static destructor ran under the loader lock, where its active object could
  // not wait for its worker thread to end: that is waited for here. The worker has left its
  // loop already and needs only the loader lock, free now, to end.
  kiv::ao_control::awaitReleasedWorkers(std::chrono::milliseconds::max());
}

bool ModuleLibrary::contains(const void* address) const {
  if (handle_ == nullptr) return false;
#if defined(_WIN32)
  HMODULE owner = nullptr;
  return GetModuleHandleExW(
             GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
             static_cast<LPCWSTR>(address), &owner) != 0 &&
         owner == reinterpret_cast<HMODULE>(handle_);
#else
  link_map* library = nullptr;
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &library) != 0) return false;
  Dl_info info;
  link_map* owner = nullptr;
  return dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) != 0 &&
         owner == library;
#endif
}

std::string ModuleLibrary::besideProgram(const std::string& name) {
  const std::string folder = library_loading::programFolder().value_or(".");
#if defined(_WIN32)
  return folder + "\\" + name + ".dll";
#else
  return folder + "/lib" + name + ".so";
#endif
}

bool ModuleLibrary::isLoaded(const std::string& path) { return library_loading::isLoaded(path); }

}  // namespace kiv::iface::qel2
