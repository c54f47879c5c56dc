/*
 * Asks the system for the running executable's own path, cuts it at the last separator and puts
 * file names behind what is left, asking anew at each call.
 */
#include "program_folder.h"

#include <stdexcept>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>

#include <climits>
#endif

namespace kiv::testing {

std::string programFolder() {
#if defined(_WIN32)
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A result equal to the buffer size means the path was cut short.
  if (length == 0 || length == MAX_PATH) throw std::runtime_error("cannot tell where this program is");
  const std::string program(path, length);
  const std::size_t slash = program.find_last_of("\\/");
#else
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  // readlink cuts a long path silently and adds no terminating null, so a filled buffer counts as
  // failure and the string takes its length from the result.
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof path) {
    throw std::runtime_error("cannot tell where this program is");
  }
  const std::string program(path, static_cast<std::size_t>(length));
  const std::size_t slash = program.find_last_of('/');
#endif
  return program.substr(0, slash == std::string::npos ? 0 : slash);
}

std::string besideProgram(const std::string& fileName) {
#if defined(_WIN32)
  return programFolder() + "\\" + fileName;
#else
  return programFolder() + "/" + fileName;
#endif
}

}  // namespace kiv::testing
