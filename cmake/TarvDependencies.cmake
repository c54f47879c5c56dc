# Third-party code: Boost.Regex 1.81 (header-only), GoogleTest/GoogleMock, Google Benchmark.

# Windows: shared C++ runtime, and for the cross build its Boost folder and Wine.
if(WIN32)
  include(TarvWindows)
endif()

# Boost 1.81 headers. TARV_BOOST_INCLUDE_DIR may name a folder whose only content is the
# `boost` header tree (the cross build makes one, so no native header leaks in).
find_path(TARV_BOOST_INCLUDE_DIR boost/version.hpp
          DOC "Folder holding the boost/ headers of Boost 1.81" REQUIRED)
file(STRINGS "${TARV_BOOST_INCLUDE_DIR}/boost/version.hpp" _tarv_boost_version
     REGEX "#define BOOST_LIB_VERSION")
if(NOT _tarv_boost_version MATCHES "\"1_81\"")
  message(FATAL_ERROR "Boost 1.81 headers are required; ${TARV_BOOST_INCLUDE_DIR} has ${_tarv_boost_version}")
endif()
add_library(tarv_boost_headers INTERFACE)
target_include_directories(tarv_boost_headers SYSTEM INTERFACE ${TARV_BOOST_INCLUDE_DIR})
# Header-only use: never try to link a compiled Boost library.
target_compile_definitions(tarv_boost_headers INTERFACE BOOST_ALL_NO_LIB)

find_package(Threads REQUIRED)

if(TARV_BUILD_TESTS)
  # GoogleTest from source, so that every preset (sanitizers, cross build) builds it with the
  # same compiler and flags as our code.
  set(TARV_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest source tree")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(BUILD_SHARED_LIBS OFF)
  add_subdirectory(${TARV_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
endif()

if(TARV_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
