# Helpers that give every target of ours the same compiler settings.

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

# The interface target kiv::NAME of one platform library: the headers in FOLDER (relative to
# the calling folder) and the export macros, and the headers of the libraries it USES.
function(tarv_platform_api name)
  cmake_parse_arguments(ARG "" "FOLDER" "USES" ${ARGN})
  add_library(tarv_${name} INTERFACE)
  target_include_directories(tarv_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_FOLDER})
  target_link_libraries(tarv_${name} INTERFACE kiv::platform_export ${ARG_USES})
  target_compile_features(tarv_${name} INTERFACE cxx_std_17)
  add_library(kiv::${name} ALIAS tarv_${name})
endfunction()

# A shared library standing for a platform library, kiv::TARGET: the file carries the platform
# library's name ("dml.dus.dll" on Windows, "libdml.dus.so" on Linux), BUILDING_MACRO marks the
# sources that export its interface API. Linking it gives symbols only, no include folder.
# Its own folder's headers (the stand-in's control interface) are the control target
# kiv::CONTROL, for tests, tools and benchmarks.
function(tarv_platform_library target)
  cmake_parse_arguments(ARG "" "BUILDING_MACRO;API;CONTROL" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  add_library(kiv::${target} ALIAS ${target})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${target} DEFINE_SYMBOL ${ARG_BUILDING_MACRO})
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_API})
  tarv_set_warnings(${target})

  add_library(tarv_${ARG_CONTROL} INTERFACE)
  target_include_directories(tarv_${ARG_CONTROL} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(tarv_${ARG_CONTROL} INTERFACE ${ARG_API} kiv::${target})
  add_library(kiv::${ARG_CONTROL} ALIAS tarv_${ARG_CONTROL})
endfunction()

# Seconds a test program may take to list its tests. Under an emulator the first run also
# starts the emulator (Wine on a cold prefix), on a loaded machine.
if(CMAKE_CROSSCOMPILING)
  set(TARV_TEST_DISCOVERY_TIMEOUT 300 CACHE STRING "Seconds allowed for listing a test program's tests")
else()
  set(TARV_TEST_DISCOVERY_TIMEOUT 120 CACHE STRING "Seconds allowed for listing a test program's tests")
endif()

# A GoogleTest program registered with CTest, linked with the test main (GoogleTest and
# GoogleMock only). Tests that use the shared helpers (record capture, worker fixture) list
# kiv::testsupport. Tests are discovered when they run, so that discovery also works where
# the program runs under an emulator.
function(tarv_add_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} kiv::test_main)
  tarv_set_warnings(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT ${TARV_TEST_DISCOVERY_TIMEOUT}
                       PROPERTIES TIMEOUT 300)
endfunction()
