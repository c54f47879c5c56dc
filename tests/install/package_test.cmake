# The installed layout and the package, used from outside the build tree: installs the build
# into a temporary prefix, checks that it holds exactly the expected files, runs the installed
# tarv-host with its built-in scenario and bootrom-classify on an installed console log
# (without LD_LIBRARY_PATH; under the emulator for a cross build) and tarv-host --version,
# which reads the module's version from its file; then makes the package with cpack, unpacks
# it, checks the same files and runs the unpacked tools the same way. In both: every binary is
# free of debug sections, and the licence and the third-party notices are there, the notices
# naming each runtime DLL. Of the package also: SHA256SUMS holds the right sums of the package
# and its symbols archive; the symbols archive holds one .debug file per binary of ours, each
# named by its binary's debug link; and addr2line turns GetQel2Module's address in the shipped
# module into its source line once (and only once) the symbols archive is unpacked over the
# package. `cmake --install --component module` installs the module alone.
#
#   cmake -DBUILD_DIR=<build tree> -DCPACK=<cpack> -DPACKAGE=<file name without suffix>
#         -DSUFFIX=<.zip|.tar.gz> -DEXPECTED=<relative path|...> -DHOST=<relative path>
#         -DCLASSIFY=<relative path> -DMODULE=<relative path> -DLOG=<relative path>
#         -DOURS=<relative path|...> -DRUNTIME=<relative path|...> -DVERSION=<version>
#         -DOBJDUMP=<objdump> -DOBJCOPY=<objcopy> -DADDR2LINE=<addr2line> [-DNM=<nm>]
#         -DMODULE_SOURCE=<the source file defining GetQel2Module>
#         [-DEMULATOR=<program|arguments...>] [-DCONFIG=<configuration>]
#         -P package_test.cmake
# Lists are separated by "|". Writes only inside a temporary folder of its own and removes it
# (`cmake --install` also records its install_manifest.txt in the build tree).

cmake_minimum_required(VERSION 3.25)

foreach(variable BUILD_DIR CPACK PACKAGE SUFFIX EXPECTED HOST CLASSIFY MODULE LOG OURS VERSION
                 OBJDUMP OBJCOPY ADDR2LINE MODULE_SOURCE)
  if(NOT ${variable})
    message(FATAL_ERROR "package_test: -D${variable}=... is missing")
  endif()
endforeach()
foreach(variable EXPECTED EMULATOR OURS RUNTIME)
  string(REPLACE "|" ";" ${variable} "${${variable}}")
endforeach()
list(SORT EXPECTED)

include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/TarvTemporaryFolder.cmake")
tarv_make_temporary_folder(work tarv-package-test)
string(FIND "${work}/" "${BUILD_DIR}/" inside)
if(inside EQUAL 0)
  message(FATAL_ERROR "package_test: the temporary folder ${work} lies in the build tree")
endif()

set(failures "")
macro(finish)
  file(REMOVE_RECURSE "${work}")
  if(failures)
    list(JOIN failures "\n" report)
    message(FATAL_ERROR "package_test:\n${report}")
  endif()
endmacro()
macro(fail_and_finish what)
  list(APPEND failures "${what}")
  finish()
endmacro()

set(configuration "")
if(CONFIG)
  set(configuration --config "${CONFIG}")
endif()

# The files under `root`, relative to it, against the expected ones.
function(check_layout root what)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
  list(SORT found)
  if(NOT found STREQUAL EXPECTED)
    set(missing ${EXPECTED})
    list(REMOVE_ITEM missing ${found})
    set(extra ${found})
    list(REMOVE_ITEM extra ${EXPECTED})
    list(APPEND failures "${what}: missing [${missing}], not expected [${extra}]")
    set(failures "${failures}" PARENT_SCOPE)
  endif()
endfunction()

# Runs the tools of the layout under `root` from the temporary folder, without
# LD_LIBRARY_PATH: tarv-host must load the layout's own module and finish its scenario.
function(run_tools root what)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                          ${EMULATOR} "${root}/${HOST}"
                  WORKING_DIRECTORY "${work}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  get_filename_component(module_file "${MODULE}" NAME)
  get_filename_component(module_folder "${MODULE}" DIRECTORY)
  string(REGEX REPLACE "[][.+*?^$()|\\\\]" "\\\\\\0" module_file_pattern "${module_file}")
  if(NOT status EQUAL 0)
    list(APPEND failures "${what}: tarv-host failed (${status}):\n${out}${err}")
  elseif(NOT out MATCHES "tarv-host: module library ([^\n]*)[/\\\\]${module_folder}[/\\\\]${module_file_pattern}, scenario <built-in>")
    list(APPEND failures "${what}: tarv-host did not load the layout's module:\n${out}")
  elseif(NOT out MATCHES "tarv-host: done")
    list(APPEND failures "${what}: tarv-host did not finish its scenario:\n${out}${err}")
  endif()
  # Also as Wine shows the build tree.
  string(REPLACE "/" "\\" build_dir_backslashed "${BUILD_DIR}")
  string(FIND "${out}" "${BUILD_DIR}" at)
  string(FIND "${out}" "${build_dir_backslashed}" at_backslashed)
  if(NOT at EQUAL -1 OR NOT at_backslashed EQUAL -1)
    list(APPEND failures "${what}: tarv-host used the build tree:\n${out}")
  endif()

  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                          ${EMULATOR} "${root}/${HOST}" --version
                  WORKING_DIRECTORY "${work}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[][.+*?^$()|\\\\]" "\\\\\\0" version_pattern "${VERSION}")
  if(NOT status EQUAL 0 OR NOT out MATCHES
     "^tarv-host ${version_pattern}\r?\nmodule library [^\n]*[/\\\\]${module_folder}[/\\\\]${module_file_pattern}: version ${version_pattern}\r?\n$")
    list(APPEND failures "${what}: tarv-host --version did not show the module's version (${status}):\n${out}${err}")
  endif()

  file(RELATIVE_PATH log "${work}" "${root}/${LOG}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                          ${EMULATOR} "${root}/${CLASSIFY}" --summary "${log}"
                  WORKING_DIRECTORY "${work}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out MATCHES "^\\{\"files\":1,")
    list(APPEND failures "${what}: bootrom-classify failed (${status}):\n${out}${err}")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# No binary under `root` carries debug sections.
function(check_stripped root what)
  foreach(binary IN LISTS OURS RUNTIME)
    execute_process(COMMAND "${OBJDUMP}" -h "${root}/${binary}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
      list(APPEND failures "${what}: objdump -h ${binary} failed (${status}): ${err}")
    elseif(out MATCHES "[ \t](\\.debug_[a-z_]+|\\.zdebug_[a-z_]+)[ \t]")
      list(APPEND failures "${what}: ${binary} carries debug information (${CMAKE_MATCH_1})")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# The licence, and notices that name Boost's licence and each runtime DLL with its licence.
function(check_notices root what)
  file(READ "${root}/LICENSE.txt" licence)
  if(NOT licence MATCHES "^MIT License\n")
    list(APPEND failures "${what}: LICENSE.txt is not the MIT licence")
  endif()
  file(READ "${root}/THIRD-PARTY-NOTICES.txt" notices)
  set(wanted "Boost Software License - Version 1.0")
  if(RUNTIME)
    list(APPEND wanted "GCC RUNTIME LIBRARY EXCEPTION" "GNU GENERAL PUBLIC LICENSE"
                       "mingw-w64 winpthreads")
  endif()
  foreach(dll IN LISTS RUNTIME)
    get_filename_component(name "${dll}" NAME)
    list(APPEND wanted "${name}")
  endforeach()
  foreach(text IN LISTS wanted)
    string(FIND "${notices}" "${text}" at)
    if(at EQUAL -1)
      list(APPEND failures "${what}: THIRD-PARTY-NOTICES.txt does not say \"${text}\"")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# The address of GetQel2Module in the module under `root`, from its export table.
function(module_export_address root result)
  if(MODULE MATCHES "\\.dll$")
    execute_process(COMMAND "${OBJDUMP}" -p "${root}/${MODULE}" OUTPUT_VARIABLE out
                    RESULT_VARIABLE status)
    if(status EQUAL 0 AND out MATCHES "ImageBase[ \t]+([0-9a-fA-F]+)")
      set(base "${CMAKE_MATCH_1}")
      if(out MATCHES "\\[ *0\\] \\+base\\[ *[0-9]+\\] ([0-9a-fA-F]+) Export RVA")
        math(EXPR address "0x${base} + 0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
      endif()
    endif()
  else()
    execute_process(COMMAND "${NM}" -D --defined-only "${root}/${MODULE}" OUTPUT_VARIABLE out
                    RESULT_VARIABLE status)
    if(status EQUAL 0 AND out MATCHES "(^|\n)([0-9a-fA-F]+) T GetQel2Module\n")
      set(address "0x${CMAKE_MATCH_2}")
    endif()
  endif()
  set(${result} "${address}" PARENT_SCOPE)
endfunction()

# What addr2line says of `address` in the module under `root`.
function(source_line root address result)
  execute_process(COMMAND "${ADDR2LINE}" -e "${root}/${MODULE}" "${address}"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${result} "${out}${err}" PARENT_SCOPE)
endfunction()

# Installed into a prefix of its own.
set(prefix "${work}/prefix")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}" ${configuration}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  fail_and_finish("cmake --install failed (${status}):\n${out}${err}")
endif()
check_layout("${prefix}" "installed")
run_tools("${prefix}" "installed")
check_stripped("${prefix}" "installed")
check_notices("${prefix}" "installed")

# The module component alone: the module file and nothing else.
set(module_prefix "${work}/module-only")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${module_prefix}"
                        --component module ${configuration}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  fail_and_finish("cmake --install --component module failed (${status}):\n${out}${err}")
endif()
file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${module_prefix}" "${module_prefix}/*")
if(NOT found STREQUAL MODULE)
  list(APPEND failures "the module component installs [${found}] instead of ${MODULE} alone")
endif()

# The package, unpacked.
set(package_configuration "")
if(CONFIG)
  set(package_configuration -C "${CONFIG}")
endif()
execute_process(COMMAND "${CPACK}" --config "${BUILD_DIR}/CPackConfig.cmake" -B "${work}/packages"
                        ${package_configuration}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(archive "${work}/packages/${PACKAGE}${SUFFIX}")
if(NOT status EQUAL 0)
  fail_and_finish("cpack failed (${status}):\n${out}${err}")
endif()
if(NOT EXISTS "${archive}")
  file(GLOB made "${work}/packages/*${SUFFIX}")
  fail_and_finish("cpack made [${made}] instead of ${PACKAGE}${SUFFIX}")
endif()
file(MAKE_DIRECTORY "${work}/unpacked")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${archive}"
                WORKING_DIRECTORY "${work}/unpacked" RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  fail_and_finish("cannot unpack ${archive}: ${err}")
endif()
file(GLOB top LIST_DIRECTORIES true RELATIVE "${work}/unpacked" "${work}/unpacked/*")
if(NOT top STREQUAL PACKAGE)
  fail_and_finish("the package holds [${top}] at its top instead of the folder ${PACKAGE}")
endif()
set(unpacked "${work}/unpacked/${PACKAGE}")
check_layout("${unpacked}" "packaged")
run_tools("${unpacked}" "packaged")
check_stripped("${unpacked}" "packaged")
check_notices("${unpacked}" "packaged")

# SHA256SUMS of the package and its symbols archive.
set(symbols_archive "${work}/packages/${PACKAGE}-symbols${SUFFIX}")
set(names "${PACKAGE}${SUFFIX}" "${PACKAGE}-symbols${SUFFIX}")
list(SORT names)
set(sums "")
foreach(name IN LISTS names)
  if(EXISTS "${work}/packages/${name}")
    file(SHA256 "${work}/packages/${name}" hash)
    list(APPEND sums "${hash}  ${name}")
  endif()
endforeach()
if(NOT EXISTS "${work}/packages/SHA256SUMS")
  list(APPEND failures "cpack wrote no SHA256SUMS")
else()
  file(STRINGS "${work}/packages/SHA256SUMS" written)
  if(NOT written STREQUAL sums)
    list(APPEND failures "SHA256SUMS holds [${written}] instead of [${sums}]")
  endif()
endif()

# The symbols archive: a .debug file for each binary of ours, under the package's folder.
if(NOT EXISTS "${symbols_archive}")
  fail_and_finish("cpack made no ${PACKAGE}-symbols${SUFFIX}")
endif()
file(MAKE_DIRECTORY "${work}/symbols")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${symbols_archive}"
                WORKING_DIRECTORY "${work}/symbols" RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  fail_and_finish("cannot unpack ${symbols_archive}: ${err}")
endif()
set(expected_symbols "")
foreach(binary IN LISTS OURS)
  list(APPEND expected_symbols "${binary}.debug")
endforeach()
list(SORT expected_symbols)
file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${work}/symbols/${PACKAGE}"
     "${work}/symbols/${PACKAGE}/*")
list(SORT found)
if(NOT found STREQUAL expected_symbols)
  list(APPEND failures "the symbols archive holds [${found}] instead of [${expected_symbols}]")
endif()
# Each binary's debug link names its .debug file.
foreach(binary IN LISTS OURS)
  file(REMOVE "${work}/debuglink")
  execute_process(COMMAND "${OBJCOPY}" "--dump-section=.gnu_debuglink=${work}/debuglink"
                          "${unpacked}/${binary}" "${work}/copy"
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
  get_filename_component(name "${binary}" NAME)
  set(link "")
  if(status EQUAL 0 AND EXISTS "${work}/debuglink")
    file(STRINGS "${work}/debuglink" link LIMIT_COUNT 1)
  endif()
  if(NOT link STREQUAL "${name}.debug")
    list(APPEND failures "packaged ${binary} has the debug link [${link}] instead of ${name}.debug ${err}")
  endif()
endforeach()
file(REMOVE "${work}/debuglink" "${work}/copy")

# GetQel2Module's source line: unknown from the package alone, found with the symbols beside
# the binaries. Its lines in the source: from the one that names it to the closing brace.
file(STRINGS "${MODULE_SOURCE}" source_lines)
set(number 0)
set(first "")
set(last "")
foreach(line IN LISTS source_lines)
  math(EXPR number "${number} + 1")
  if(NOT first AND line MATCHES "GetQel2Module\\(")
    set(first ${number})
  elseif(first AND NOT last AND line STREQUAL "}")
    set(last ${number})
  endif()
endforeach()
module_export_address("${unpacked}" address)
if(NOT address OR NOT first OR NOT last)
  fail_and_finish("no address of GetQel2Module in the packaged ${MODULE} [${address}] or no lines "
                  "of it in ${MODULE_SOURCE} [${first}-${last}]")
endif()
source_line("${unpacked}" "${address}" without)
if(NOT without MATCHES "^\\?\\?:")
  list(APPEND failures "addr2line finds ${address} of the packaged module without its symbols: ${without}")
endif()
file(COPY "${work}/symbols/${PACKAGE}/" DESTINATION "${unpacked}")
source_line("${unpacked}" "${address}" with)
get_filename_component(source_name "${MODULE_SOURCE}" NAME)
set(line 0)
if(with MATCHES "[/\\\\]${source_name}:([0-9]+)")
  set(line ${CMAKE_MATCH_1})
endif()
if(line LESS first OR line GREATER last)
  list(APPEND failures "addr2line with the symbols archive places GetQel2Module (${address}) at "
                       "[${with}], not in ${source_name}:${first}-${last}")
endif()

finish()
message(STATUS "package_test: ${PACKAGE}${SUFFIX} and the installed layout hold the expected "
               "files, and their tarv-host and bootrom-classify run")
