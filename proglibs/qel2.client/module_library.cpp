#include "module_library.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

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

}  // namespace

ModuleLibrary::ModuleLibrary(const std::string& path) : path_(path) {
  handle_ = library_loading::load(path);
  if (handle_ == nullptr) {
    throw std::runtime_error("cannot load module library " + path + ": " +
                             library_loading::lastError());
  }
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
  // that the unload destroys.
  if (stepUnconfirmed([this](const IModule& module) { return contains(&module); })) {
    dus_sds_log(__FILE__, __LINE__, "kiv::iface::qel2::ModuleLibrary::unload",
                kFrameworkComponent,
                dus_sds_fatal(1, kFatalErrorCode, "%s",
                              "module library unloaded while a step is running"));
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
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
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
