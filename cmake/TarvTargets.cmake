# Helpers that give every target of ours the same compiler settings.

# Warnings on our own code (third-party code is built without them).
function(tarv_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive- /utf-8)
    if(TARV_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                             -Wnon-virtual-dtor -Wold-style-cast)
    if(TARV_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()

# A shared library standing for a platform library: the file carries the platform library's
# name ("dml.dus.dll" on Windows, "libdml.dus.so" on Linux) and BUILDING_MACRO marks the
# sources that export its interface.
function(tarv_platform_library target)
  cmake_parse_arguments(ARG "" "BUILDING_MACRO" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${target} DEFINE_SYMBOL ${ARG_BUILDING_MACRO})
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/proglibs/interfaces
                                              ${CMAKE_CURRENT_SOURCE_DIR})
  tarv_set_warnings(${target})
endfunction()

# Seconds a test program may take to list its tests. Under an emulator the first run also
# starts the emulator (Wine on a cold prefix), on a loaded machine.
if(CMAKE_CROSSCOMPILING)
  set(TARV_TEST_DISCOVERY_TIMEOUT 300 CACHE STRING "Seconds allowed for listing a test program's tests")
else()
  set(TARV_TEST_DISCOVERY_TIMEOUT 120 CACHE STRING "Seconds allowed for listing a test program's tests")
endif()

# A GoogleTest program registered with CTest. Tests are discovered when they run, so that
# discovery also works where the program runs under an emulator.
function(tarv_add_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} tarv_test_main)
  tarv_set_warnings(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT ${TARV_TEST_DISCOVERY_TIMEOUT}
                       PROPERTIES TIMEOUT 300)
endfunction()
