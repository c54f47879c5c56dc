# Helpers that give every target of ours the same compiler settings.

# ccache in front of the compilers when it is installed: a developer's repeated builds take
# seconds, a clean build pays nothing measurable. A launcher given on the command line or in the
# environment (CMAKE_<LANG>_COMPILER_LAUNCHER) is kept; a plain ccache there, like ours, is run
# with the sloppiness that lets it cache compiles with precompiled headers.
option(TARV_USE_CCACHE "Compile through ccache when it is installed" ON)
if(TARV_USE_CCACHE)
  find_program(TARV_CCACHE_PROGRAM ccache DOC "ccache, put in front of the compilers")
  find_program(TARV_ENV_PROGRAM env DOC "env, to run ccache with its settings")
  foreach(_tarv_lang C CXX)
    set(_tarv_launcher "${CMAKE_${_tarv_lang}_COMPILER_LAUNCHER}")
    if(NOT _tarv_launcher AND TARV_CCACHE_PROGRAM)
      set(_tarv_launcher ${TARV_CCACHE_PROGRAM})
    endif()
    if(_tarv_launcher MATCHES "^[^;]*ccache$")
      if(TARV_ENV_PROGRAM)
        set(_tarv_env ${TARV_ENV_PROGRAM})
      else()
        set(_tarv_env ${CMAKE_COMMAND} -E env)
      endif()
      set(CMAKE_${_tarv_lang}_COMPILER_LAUNCHER
          ${_tarv_env} CCACHE_SLOPPINESS=pch_defines,time_macros ${_tarv_launcher})
    endif()
  endforeach()
endif()

# Warnings on our own code (third-party code is built without them). Whether they are errors
# is CMAKE_COMPILE_WARNING_AS_ERROR (on in every preset; `cmake --compile-no-warning-as-error`
# switches it off for one run).
function(tarv_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive- /utf-8)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                             -Wnon-virtual-dtor -Wold-style-cast)
  endif()
endfunction()

# The tools', stand-ins' and test helpers' libraries are unity builds (several sources per
# compiler run), the module's own never: its sources must each compile alone against the
# interface headers. TARV_UNITY_BUILD switches it off, e.g. to see which source a compiler
# message belongs to.
option(TARV_UNITY_BUILD "Compile the tools' and stand-ins' libraries as unity builds" ON)
function(tarv_unity_build)
  if(TARV_UNITY_BUILD)
    set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# tarv_library(), the one way our libraries are made.
include(TarvLibrary)

# The interface target kiv::NAME of one platform library: the headers in FOLDER (relative to
# the calling folder) and the export macros, and the headers of the libraries it USES.
# The build compiles each of these headers on its own (tarv_library's HEADERS).
function(tarv_platform_api name)
  cmake_parse_arguments(ARG "" "FOLDER" "USES" ${ARGN})
  file(GLOB headers RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_FOLDER}/*.h)
  tarv_library(tarv_${name} INTERFACE ALIAS ${name} INCLUDE_DIR ${ARG_FOLDER} HEADERS ${headers}
               INTERFACE kiv::platform_export ${ARG_USES})
endfunction()

# A shared library standing for a platform library, kiv::TARGET: the file carries the platform
# library's name ("dml.dus.dll" on Windows, "libdml.dus.so" on Linux), BUILDING_MACRO marks the
# sources that export its interface API. Linking it gives symbols only, no include folder.
# Its own folder's headers (the stand-in's control interface) are the control target
# kiv::CONTROL, for tests, tools and benchmarks; CONTROL_HEADERS are checked to compile on
# their own with it. The platform libraries are listed in TARV_PLATFORM_LIBRARIES (a global
# property) in the order of these calls.
function(tarv_platform_library target)
  cmake_parse_arguments(ARG "" "BUILDING_MACRO;API;CONTROL" "SOURCES;CONTROL_HEADERS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TARV_PLATFORM_LIBRARIES ${target})
  tarv_library(${target} SHARED NO_INCLUDE_DIR SOURCES ${ARG_SOURCES} PRIVATE ${ARG_API})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${target} DEFINE_SYMBOL ${ARG_BUILDING_MACRO})
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  tarv_unity_build(${target})

  tarv_library(tarv_${ARG_CONTROL} INTERFACE ALIAS ${ARG_CONTROL} HEADERS ${ARG_CONTROL_HEADERS}
               INTERFACE ${ARG_API} kiv::${target})
endfunction()

# Seconds a test program may take to list its tests. Under an emulator the first run also
# starts the emulator (Wine on a cold prefix), on a loaded machine.
if(CMAKE_CROSSCOMPILING)
  set(TARV_TEST_DISCOVERY_TIMEOUT 300 CACHE STRING "Seconds allowed for listing a test program's tests")
else()
  set(TARV_TEST_DISCOVERY_TIMEOUT 120 CACHE STRING "Seconds allowed for listing a test program's tests")
endif()

# Test code (test sources, their helpers, GoogleTest) is compiled with little optimisation and
# with line tables rather than full debug information in optimised builds: backtraces and
# sanitizer reports name files and lines alike, writing the full information for GoogleMock's
# templates is nearly half of their compile time, and optimising them most of the rest, for code
# that runs once per test. GCC's -O1 costs little over -O0 and keeps the tests quick under Wine;
# clang's -O1 nearly doubles a sanitizer build's time, so clang compiles tests at -O0 (the few
# loops that are hot in a test, Boost.Regex's matcher for one, live in the libraries). The code
# under test keeps the preset's optimisation and full debug information.
# TARV_TEST_FULL_DEBUG_INFO gives the tests theirs back, to step through one in a debugger;
# TARV_TEST_OPTIMISATION sets their level ("" keeps the preset's).
option(TARV_TEST_FULL_DEBUG_INFO "Full debug information in test code of optimised builds" OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(_tarv_test_optimisation "-O0")
else()
  set(_tarv_test_optimisation "-O1")
endif()
set(TARV_TEST_OPTIMISATION "${_tarv_test_optimisation}" CACHE STRING
    "Optimisation of test code in optimised builds (empty: the build type's)")

# LEVEL (an optimisation option, or none) instead of the build type's for TARGET's sources in
# optimised builds.
function(_tarv_optimise target level)
  if(level)
    target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo,Release>:${level}>")
  endif()
endfunction()

function(tarv_test_code_options target)
  if(MSVC)
    return()
  endif()
  if(NOT TARV_TEST_FULL_DEBUG_INFO)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  endif()
  _tarv_optimise(${target} "${TARV_TEST_OPTIMISATION}")
endfunction()

# In the sanitizer presets the host's sources and Boost.JSON's are compiled without
# optimisation: the sanitizers check unoptimised code at least as closely, and clang's optimiser
# under a sanitizer is most of those builds' time (the host's sources compile three times as
# fast at -O0). The code that the tests run hot or time (the module, the stand-ins, the
# classifier and its reference, the classifier tool, the schedule explorer) keeps the preset's
# optimisation. TARV_SANITIZED_TOOL_OPTIMISATION sets the level ("" keeps the preset's); the
# other presets keep theirs, the tools being shipped from them.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(_tarv_tool_optimisation "-O0")
else()
  set(_tarv_tool_optimisation "")
endif()
set(TARV_SANITIZED_TOOL_OPTIMISATION "${_tarv_tool_optimisation}" CACHE STRING
    "Optimisation of the host's and Boost.JSON's sources in sanitizer builds (empty: the build type's)")
function(tarv_tool_code_options)
  if(MSVC)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    _tarv_optimise(${target} "${TARV_SANITIZED_TOOL_OPTIMISATION}")
  endforeach()
endfunction()

# Test programs are built with the shared precompiled header of testsupport/ (GoogleTest,
# GoogleMock and the standard headers nearly every test includes) and as unity builds (several
# sources per compiler run). TARV_TEST_PRECOMPILED_HEADERS and TARV_TEST_UNITY_BUILD switch
# them off, e.g. to see which source a compiler message belongs to.
option(TARV_TEST_PRECOMPILED_HEADERS "Compile the test programs with a shared precompiled header" ON)
option(TARV_TEST_UNITY_BUILD "Compile each test program's sources as unity builds" ON)

# What every test source compiles with: the precompiled header made with the test main and
# the unity build. Test sources are compiled position-independent like the donor, whatever
# kind of target they are in, so that the one header fits them all.
function(_tarv_test_compile_settings target pch)
  tarv_set_warnings(${target})
  tarv_test_code_options(${target})
  if(pch)
    set(donor tarv_test_pch_${pch})
  else()
    set(donor tarv_test_main)
  endif()
  if(TARV_TEST_PRECOMPILED_HEADERS AND TARGET ${donor})
    target_precompile_headers(${target} REUSE_FROM ${donor})
  elseif(TARV_TEST_PRECOMPILED_HEADERS AND pch)
    message(FATAL_ERROR "tarv_add_test(${target}): no precompiled header '${pch}' (json, bootrom)")
  endif()
  if(TARV_TEST_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  if(CMAKE_CXX_COMPILE_OPTIONS_PIC)
    target_compile_options(${target} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIC})
  endif()
endfunction()

# A GoogleTest program registered with CTest, linked with the test main (GoogleTest and
# GoogleMock only). Tests that use the shared helpers (record capture, worker fixture) list
# kiv::testsupport. Tests are discovered when they run, so that discovery also works where
# the program runs under an emulator; each test runs in a process of its own either way.
#
#   tarv_add_test(NAME SOURCES ... LIBRARIES ... [GROUP PROGRAM | ALONE] [PCH json|bootrom])
#
# Tests of one library share one program: a folder that sets TARV_TEST_GROUP (or a call with
# GROUP) puts its tests into the program of that name, and NAME becomes the object library of
# these sources inside it, so target_compile_definitions(NAME ...), target_sources(NAME ...)
# and add_dependencies(NAME ...) keep working. Without a group, or with ALONE (programs that
# name their own file, spawn themselves or must not carry other tests' libraries), NAME is
# the program itself. PCH picks a precompiled header with Boost headers (testsupport/): `json`
# for tests on kiv::test_json, `bootrom` for tests on kiv::bootrom.
function(tarv_add_test target)
  cmake_parse_arguments(ARG "ALONE" "GROUP;PCH" "SOURCES;LIBRARIES" ${ARGN})
  set(group "${ARG_GROUP}")
  if(NOT group AND NOT ARG_ALONE)
    set(group "${TARV_TEST_GROUP}")
  endif()
  if(NOT group)
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} kiv::test_main)
    _tarv_test_compile_settings(${target} "${ARG_PCH}")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT ${TARV_TEST_DISCOVERY_TIMEOUT}
                         PROPERTIES TIMEOUT 300)
    return()
  endif()

  if(NOT TARGET ${group})
    # The program's own source is the test main's; its tests come with the object libraries.
    add_executable(${group})
    target_link_libraries(${group} PRIVATE kiv::test_main)
    set_target_properties(${group} PROPERTIES LINKER_LANGUAGE CXX)
    gtest_discover_tests(${group} DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT ${TARV_TEST_DISCOVERY_TIMEOUT}
                         PROPERTIES TIMEOUT 300)
  endif()
  add_library(${target} OBJECT ${ARG_SOURCES})
  target_link_libraries(${target} PUBLIC ${ARG_LIBRARIES} kiv::test_main)
  _tarv_test_compile_settings(${target} "${ARG_PCH}")
  target_link_libraries(${group} PRIVATE ${target})
  # What the sources' program needs beside itself (add_dependencies on NAME) is built with it.
  add_dependencies(${group} ${target})
endfunction()
