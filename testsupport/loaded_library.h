// A shared library loaded by path for a test (dlopen, LoadLibraryA) and unloaded when the
// object goes. A module library is loaded the way a host loads it, through the framework's
// kiv::iface::qel2::ModuleLibrary; this is for any other library a test loads itself, and for
// asking whether a library is loaded at all.
//
//   const LoadedLibrary library(besideProgram("libfake_dus_complete.so"));
//   auto* calls = library.function<FakeDusCalls*()>("fake_dus_calls");
#pragma once

#include <string>

namespace kiv::testing {

class LoadedLibrary {
 public:
  // Loads the library; throws std::runtime_error "cannot load library PATH: REASON".
  explicit LoadedLibrary(const std::string& path);
  // Unloads it if still loaded.
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  // The library's exported function `name` as a `Function*`, or nullptr when it has none.
  template <typename Function>
  Function* function(const char* name) const {
    return reinterpret_cast<Function*>(find(name));
  }

  // Unloads the library now (the system unloads it when nothing else holds it).
  void unload();

  const std::string& path() const { return path_; }

  // Whether the library at `path` is loaded in this process, without loading it.
  static bool isLoaded(const std::string& path);

 private:
  using AnyFunction = void (*)();
  AnyFunction find(const char* name) const;

  std::string path_;
  void* handle_ = nullptr;
};

}  // namespace kiv::testing
