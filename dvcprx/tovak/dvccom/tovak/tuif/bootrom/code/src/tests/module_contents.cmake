# Checks that the built module library holds the boot-ROM classifier whole although nothing in
# it calls the classifier: its operation, both tables and the Boost assertion handlers among the
# library's symbols, the pattern texts and the handler's strings in its data, and none of it
# among the library's exports.
#
#   cmake -DMODULE=<module library> -DNM=<nm program> -DTABLES=<bootrom_tables.inc>
#         [-DEXPORTS=ON] -P module_contents.cmake
#
# The pattern texts come from the tests' copy of the tables, one BOOTROM_TYPE row a line.

foreach(variable MODULE NM TABLES)
  if(NOT ${variable})
    message(FATAL_ERROR "module_contents: -D${variable}=... is missing")
  endif()
endforeach()
if(NOT EXISTS "${MODULE}")
  message(FATAL_ERROR "module_contents: no module library at '${MODULE}'")
endif()

set(failures 0)

file(STRINGS "${TABLES}" rows REGEX "^BOOTROM_TYPE\\(")
set(patterns)
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^BOOTROM_TYPE\\([0-9]+, [A-Za-z_]+, R\"\\((.*)\\)\"\\)$")
    message(FATAL_ERROR "module_contents: ${TABLES}: cannot read the row '${row}'")
  endif()
  list(APPEND patterns "${CMAKE_MATCH_1}")
endforeach()
if(NOT patterns)
  message(FATAL_ERROR "module_contents: no pattern rows in ${TABLES}")
endif()

execute_process(COMMAND "${NM}" -C "${MODULE}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "module_contents: '${NM} -C ${MODULE}' failed (${status}): ${errors}")
endif()
foreach(symbol
    "kiv::dvcprx::tuif::Bootrom::parse("
    "kiv::dvcprx::tuif::classifyLine"
    "kiv::dvcprx::tuif::messagePatterns"
    "kiv::dvcprx::tuif::messageTypeNames"
    "boost::assertion_failed("
    "boost::assertion_failed_msg(")
  string(FIND "${symbols}" "${symbol}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "module_contents: symbol '${symbol}' is not in ${MODULE}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# Strings of the library's data, as the file holds them.
file(STRINGS "${MODULE}" texts)
foreach(text IN LISTS patterns ITEMS
    "MessageType_RequestRebootViaPowerSwitch"
    "kiv::dvcprx::tuif::Bootrom::parse"
    "[Submatch[%d]=%s]"
    "assertion (%s) failed: %s"
    "dus_sds_fatal"
    "dus_sds_log"
    "dml.dus.dll")
  list(FIND texts "${text}" at)
  if(at EQUAL -1)
    # A text may share its line of the file with its neighbours.
    string(FIND "${texts}" "${text}" at)
  endif()
  if(at EQUAL -1)
    message(SEND_ERROR "module_contents: text '${text}' is not in ${MODULE}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# Nothing of the classifier is exported (the dynamic symbol table of an ELF library).
if(EXPORTS)
  execute_process(COMMAND "${NM}" -C -D --defined-only "${MODULE}" OUTPUT_VARIABLE exports
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "module_contents: '${NM} -D ${MODULE}' failed (${status}): ${errors}")
  endif()
  foreach(symbol "Bootrom" "classifyLine" "messagePatterns" "messageTypeNames" "PreTest"
                 "assertion_failed")
    string(FIND "${exports}" "${symbol}" at)
    if(NOT at EQUAL -1)
      message(SEND_ERROR "module_contents: '${symbol}' is exported from ${MODULE}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "module_contents: ${failures} check(s) failed")
endif()
message(STATUS "module_contents: the classifier, its tables and the assertion handlers are in ${MODULE}")
