// The system's loader in one place: where the running program is, loading a shared library by
// path (dlopen, LoadLibraryA), finding its functions, unloading it, and asking whether one is
// loaded. For the framework stand-in's ModuleLibrary and for tests and their child programs;
// never for the module.
//
//   const auto folder = kiv::library_loading::programFolder();
//   void* library = kiv::library_loading::load(*folder + "/libk540wtz.so");
//   if (library == nullptr) report(kiv::library_loading::lastError());
//
// Thread rules are the system's: every function may be called on any thread.
#pragma once

#include <optional>
#include <string>

namespace kiv::library_loading {

// The folder of the running program, without a closing separator; none when the system
// cannot tell.
std::optional<std::string> programFolder();

// The platform's folder separator: "\\" on Windows, "/" elsewhere.
const char* folderSeparator();

// Loads the library at `path` with its symbols resolved now and kept to itself; nullptr when
// that fails (lastError() says why).
void* load(const std::string& path);

// The system's reason for the last failed load or lookup on this thread: "system error N" on
// Windows, the loader's message elsewhere ("unknown reason" when it has none).
std::string lastError();

using AnyFunction = void (*)();

// The exported function `name` of a loaded library, or nullptr when it has none.
AnyFunction find(void* library, const char* name);

// Drops the reference `library` holds (the system unloads it when nothing else holds it);
// false when the system refuses.
bool unload(void* library);

// Whether the library at `path` is loaded in this process now, without loading it or keeping
// a reference to it.
bool isLoaded(const std::string& path);

}  // namespace kiv::library_loading
