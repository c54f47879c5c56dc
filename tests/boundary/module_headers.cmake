# The module's include boundary: each of the module's targets is given an interface folder
# (one under INTERFACES among its include folders), and with the target's usage requirements a
# translation unit including any control header of a stand-in fails because the header is not
# found. That the interface and control headers compile on their own with their targets is
# checked by the build (their header sets, tarv_library's HEADERS), so the failures here are
# the boundary's and not broken headers.
#
#   cmake -DCOMPILER=<c++> [-DMSVC_STYLE=ON] -DTARGETS=<name|...>
#         -DINCLUDES_<name>=<dir|...> -DDEFINES_<name>=<def|...>
#         -DINTERFACES=<folder of the interface folders> -DCONTROL_HEADERS=<h|...>
#         -P module_headers.cmake
# Lists are separated by "|". Writes only inside a temporary folder of its own.

cmake_minimum_required(VERSION 3.25)

foreach(variable COMPILER TARGETS INTERFACES CONTROL_HEADERS)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "module_headers: -D${variable}=... is missing")
  endif()
endforeach()
foreach(variable TARGETS CONTROL_HEADERS)
  string(REPLACE "|" ";" ${variable} "${${variable}}")
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/TarvTemporaryFolder.cmake")
tarv_make_temporary_folder(work tarv-module-headers)

set(failures "")

# Compiles `source` with `includes` and `defines` (CMake lists); sets `status` and `output`.
function(compile source includes defines)
  if(MSVC_STYLE)
    set(command "${COMPILER}" /nologo /Zs /std:c++17 /EHsc)
    foreach(folder IN LISTS includes)
      list(APPEND command "/I${folder}")
    endforeach()
    foreach(definition IN LISTS defines)
      list(APPEND command "/D${definition}")
    endforeach()
  else()
    set(command "${COMPILER}" -fsyntax-only -std=c++17)
    foreach(folder IN LISTS includes)
      list(APPEND command "-I${folder}")
    endforeach()
    foreach(definition IN LISTS defines)
      list(APPEND command "-D${definition}")
    endforeach()
  endif()
  execute_process(COMMAND ${command} "${source}" WORKING_DIRECTORY "${work}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(status "${result}" PARENT_SCOPE)
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

foreach(target IN LISTS TARGETS)
  string(REPLACE "|" ";" includes "${INCLUDES_${target}}")
  string(REPLACE "|" ";" defines "${DEFINES_${target}}")
  set(interface_folders 0)
  foreach(folder IN LISTS includes)
    string(FIND "${folder}/" "${INTERFACES}/" at)
    if(at EQUAL 0)
      math(EXPR interface_folders "${interface_folders} + 1")
    endif()
  endforeach()
  if(interface_folders EQUAL 0)
    list(APPEND failures "${target}: is given no interface folder")
  endif()
  foreach(header IN LISTS CONTROL_HEADERS)
    string(MAKE_C_IDENTIFIER "${header}" name)
    set(source "${work}/${target}_${name}.cpp")
    file(WRITE "${source}" "#include \"${header}\"\n")
    compile("${source}" "${includes}" "${defines}")
    string(REPLACE "." "\\." header_pattern "${header}")
    if(status EQUAL 0)
      list(APPEND failures "${target}: the control header ${header} is reachable")
    elseif(NOT output MATCHES "${header_pattern}'?:? *(No such file|file not found)")
      list(APPEND failures "${target}: ${header} fails for another reason than not being found:\n${output}")
    endif()
  endforeach()
endforeach()

file(REMOVE_RECURSE "${work}")

list(LENGTH TARGETS target_count)
list(LENGTH CONTROL_HEADERS header_count)
if(failures)
  list(JOIN failures "\n" report)
  message(FATAL_ERROR "module_headers:\n${report}")
endif()
message(STATUS "module_headers: ${target_count} module targets are given their interface "
               "folders and see none of the ${header_count} control headers")
