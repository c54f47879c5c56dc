# Checks the package note of a built Linux binary as readelf shows it: the packaging metadata
# with the project's version, and no complaint about the notes. A readelf that does not know
# the note type (LLVM's) shows its bytes instead.
# Run with -DREADELF=<readelf> -DBINARY=<path> -DVERSION=<version>.
execute_process(COMMAND ${READELF} -n ${BINARY}
                OUTPUT_VARIABLE notes ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "${READELF} -n ${BINARY} failed (${result}): ${errors}")
endif()
set(metadata "{\"type\":\"tgz\",\"name\":\"tarv-maintenance\",\"version\":\"${VERSION}\"}")
set(expected "Packaging Metadata: ${metadata}")
string(HEX "${metadata}" bytes)
string(REGEX REPLACE "(..)" "\\1 " bytes "${bytes}")
string(FIND "${notes}" "${expected}" at)
string(FIND "${notes}" "description data: ${bytes}00" at_bytes)
if(at EQUAL -1 AND (at_bytes EQUAL -1 OR NOT notes MATCHES "FDO[ \t]+0x[0-9a-f]+[ \t]+Unknown note type: \\(0xcafe1a7e\\)"))
  message(FATAL_ERROR "${BINARY} has no note saying ${expected}:\n${notes}")
endif()
message(STATUS "${BINARY}: ${expected}")
