// The version a module library file carries, read from the file without loading it: the
// package note of an ELF file (owner "FDO", a JSON object with "version"), the ProductVersion
// of a PE file's VS_VERSIONINFO resource. Pure functions; any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::host {

// A file that carries no readable version; the message says what is missing or broken.
struct ModuleVersionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The version in the bytes of an ELF or PE file. Throws ModuleVersionError.
std::string moduleVersionOf(const std::vector<unsigned char>& data);

// The version in the file at `path`. Throws ModuleVersionError, whose message names the file.
std::string readModuleVersion(const std::string& path);

// What --version prints after the program's own line: "module library PATH: version V" and
// a line feed. Throws ModuleVersionError.
std::string moduleVersionText(const std::string& path);

}  // namespace kiv::host
