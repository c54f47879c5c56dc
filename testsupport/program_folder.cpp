/*
 * Builds paths from the running program's folder and throws when the platform can't name it, so
 * callers never get a half-made path.
 */
#include "program_folder.h"

#include <stdexcept>

#include "library_loading.h"

namespace kiv::testing {

std::string programFolder() {
  const auto folder = library_loading::programFolder();
  if (!folder) throw std::runtime_error("cannot tell where this program is");
  return *folder;
}

std::string besideProgram(const std::string& fileName) {
  return programFolder() + library_loading::folderSeparator() + fileName;
}

}  // namespace kiv::testing
