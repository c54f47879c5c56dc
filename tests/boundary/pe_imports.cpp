// Prints the import table of a PE file, one "dll<TAB>name" line per imported name (the DLL in
// lower case, "#<ordinal>" for an import by ordinal), for the module's import check.
#include <cstdio>
#include <exception>
#include <string>

#include "pe_image.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pe_imports FILE.dll\n");
    return 2;
  }
  try {
    const kiv::testing::pe::PeTables tables = kiv::testing::pe::tablesOf(argv[1]);
    for (const auto& [dll, names] : tables.importedNames) {
      for (const std::string& name : names) {
        if (std::printf("%s\t%s\n", dll.c_str(), name.c_str()) < 0) {
          std::fprintf(stderr, "pe_imports: cannot write the table\n");
          return 1;
        }
      }
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "pe_imports: %s\n", failure.what());
    return 1;
  }
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "pe_imports: cannot write the table\n");
    return 1;
  }
  return 0;
}
