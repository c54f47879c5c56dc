// Where the build's programs and libraries are: the build puts test programs, tools, the
// module and the platform libraries side by side, so each is found beside the running program
// by its file name (the build passes `$<TARGET_FILE_NAME:target>`).
#pragma once

#include <string>

namespace kiv::testing {

// The folder of the running program, without a closing separator.
std::string programFolder();

// The path of `fileName` in the running program's folder.
std::string besideProgram(const std::string& fileName);

}  // namespace kiv::testing
