/*
 * Owns one library handle through the platform's loading calls: the constructor loads or throws,
 * and lookups work until the handle is given up.
 */
#include "loaded_library.h"

#include <stdexcept>

#include "library_loading.h"

namespace kiv::testing {

LoadedLibrary::LoadedLibrary(const std::string& path) : path_(path) {
  handle_ = library_loading::load(path);
  if (handle_ == nullptr) {
    throw std::runtime_error("cannot load library " + path + ": " + library_loading::lastError());
  }
}

LoadedLibrary::~LoadedLibrary() { unload(); }

LoadedLibrary::AnyFunction LoadedLibrary::find(const char* name) const {
  // Reached only after unload(), which keeps the path for this message.
  if (handle_ == nullptr) throw std::logic_error("library " + path_ + " is not loaded");
  return library_loading::find(handle_, name);
}

void LoadedLibrary::unload() {
  // Makes a second call harmless, including the destructor's after an explicit unload.
  if (handle_ == nullptr) return;
  library_loading::unload(handle_);
  handle_ = nullptr;
}

bool LoadedLibrary::isLoaded(const std::string& path) { return library_loading::isLoaded(path); }

}  // namespace kiv::testing
