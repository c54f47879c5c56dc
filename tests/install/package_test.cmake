# The installed layout and the package, used from outside the build tree: installs the build
# into a temporary prefix, checks that it holds exactly the expected files, runs the installed
# tarv-host with its built-in scenario and bootrom-classify on an installed console log
# (without LD_LIBRARY_PATH; under the emulator for a cross build); then makes the package with
# cpack, unpacks it, checks the same files and runs the unpacked tools the same way.
#
#   cmake -DBUILD_DIR=<build tree> -DCPACK=<cpack> -DPACKAGE=<file name without suffix>
#         -DSUFFIX=<.zip|.tar.gz> -DEXPECTED=<relative path|...> -DHOST=<relative path>
#         -DCLASSIFY=<relative path> -DMODULE=<relative path> -DLOG=<relative path>
#         [-DEMULATOR=<program|arguments...>] [-DCONFIG=<configuration>]
#         -P package_test.cmake
# Lists are separated by "|". Writes only inside a temporary folder of its own and removes it
# (`cmake --install` also records its install_manifest.txt in the build tree).

cmake_minimum_required(VERSION 3.25)

foreach(variable BUILD_DIR CPACK PACKAGE SUFFIX EXPECTED HOST CLASSIFY MODULE LOG)
  if(NOT ${variable})
    message(FATAL_ERROR "package_test: -D${variable}=... is missing")
  endif()
endforeach()
foreach(variable EXPECTED EMULATOR)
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

# Installed into a prefix of its own.
set(prefix "${work}/prefix")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}" ${configuration}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  fail_and_finish("cmake --install failed (${status}):\n${out}${err}")
endif()
check_layout("${prefix}" "installed")
run_tools("${prefix}" "installed")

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
check_layout("${work}/unpacked/${PACKAGE}" "packaged")
run_tools("${work}/unpacked/${PACKAGE}" "packaged")

finish()
message(STATUS "package_test: ${PACKAGE}${SUFFIX} and the installed layout hold the expected "
               "files, and their tarv-host and bootrom-classify run")
