// Loading a module library the way the controller's host does: by path, then its one export
// GetQel2Module. Part of the framework stand-in, for hosts and tests.
//
//   ModuleLibrary library(ModuleLibrary::besideProgram("k540wtz"));
//   IModule* module = library.getModule("TARV_MAINTENANCE");
//
// One owner loads, uses and unloads an object; objects on one path may live on different
// threads and share the library.
#pragma once

#include <string>

#include "qel2_module.h"

namespace kiv::iface::qel2 {

class QEL2_CLIENT_API ModuleLibrary {
 public:
  // Loads the library and finds "GetQel2Module" in it. Throws std::runtime_error naming the
  // path and the system's reason when either fails.
  explicit ModuleLibrary(const std::string& path);
  // Unloads the library if still loaded.
  ~ModuleLibrary();

  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;

  // The module's answer through its export, GetQel2Module(name).
  IModule* getModule(const std::string& name) const;

  // Unloads the library now (its static module instance is destroyed here, unless another
  // ModuleLibrary still holds the library or the module marked it to stay), then waits until
  // the worker threads that the unload left to end have ended (kiv::ao_control::
  // awaitReleasedWorkers). When this unload would unmap the library (no other ModuleLibrary
  // holds it, and no module in it has handed itself out: see libraryHandedOut in
  // step_requests.h), a step asked for through callStep or runStep of a module that lives in
  // the library, by any host, and not confirmed yet is a fatal error: the process stops with
  // the report "module library unloaded while a step is running". Otherwise the unload only
  // drops this object's reference, whatever the steps.
  void unload();

  const std::string& path() const { return path_; }

  // The file of module library `name` in the folder of the running program, with the
  // platform's prefix and suffix ("libk540wtz.so" on Linux, "k540wtz.dll" on Windows).
  static std::string besideProgram(const std::string& name);

  // Whether the library at `path` is mapped in this process now, without loading it or
  // keeping it: after unload(), true for a library that marked itself as never to be unloaded.
  static bool isLoaded(const std::string& path);

 private:
  using GetModuleFunction = IModule* (*)(const std::string&);

  // Whether `address` lies in the loaded library's image, as its static module instances do.
  bool contains(const void* address) const;

  std::string path_;
  void* handle_ = nullptr;
  GetModuleFunction getQel2Module_ = nullptr;
};

}  // namespace kiv::iface::qel2
