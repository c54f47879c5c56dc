# Third-party code: Boost.Regex 1.81 (header-only), GoogleTest/GoogleMock, Google Benchmark.

# Windows: shared C++ runtime, and for the cross build its Boost folder and Wine.
if(WIN32)
  include(TarvWindows)
endif()

# Boost 1.81 headers, kiv::boost_headers. Natively from Boost's own CMake package (Debian's
# libboost1.81-dev has one). A build with TARV_BOOST_INCLUDE_DIR takes that folder instead:
# the cross build makes one whose only content is the `boost` header tree, so that no native
# header leaks in, and a Windows build may name its Boost headers there.
set(TARV_BOOST_INCLUDE_DIR "" CACHE PATH "Folder holding the boost/ headers of Boost 1.81 (empty: Boost's CMake package)")
add_library(tarv_boost_headers INTERFACE)
add_library(kiv::boost_headers ALIAS tarv_boost_headers)
if(TARV_BOOST_INCLUDE_DIR)
  file(STRINGS "${TARV_BOOST_INCLUDE_DIR}/boost/version.hpp" _tarv_boost_version
       REGEX "#define BOOST_LIB_VERSION")
  if(NOT _tarv_boost_version MATCHES "\"1_81\"")
    message(FATAL_ERROR "Boost 1.81 headers are required; ${TARV_BOOST_INCLUDE_DIR} has ${_tarv_boost_version}")
  endif()
  target_include_directories(tarv_boost_headers SYSTEM INTERFACE ${TARV_BOOST_INCLUDE_DIR})
else()
  # Boost's version file wants all three parts for an exact match.
  find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
  target_link_libraries(tarv_boost_headers INTERFACE Boost::headers)
endif()
# Header-only use: never try to link a compiled Boost library.
target_compile_definitions(tarv_boost_headers INTERFACE BOOST_ALL_NO_LIB)

find_package(Threads REQUIRED)

if(TARV_BUILD_TESTS)
  # GoogleTest from source, so that every preset (sanitizers, cross build) builds it with the
  # same compiler and flags as our code.
  # Its settings stay inside the block: static libraries, nothing installed, the shared C
  # runtime with MSVC, C++17, and its own warnings never errors.
  set(TARV_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest source tree")
  block()
    # Its subfolders' option() calls take the values set here rather than their defaults.
    set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
    set(BUILD_SHARED_LIBS OFF)
    set(INSTALL_GTEST OFF)
    set(gtest_force_shared_crt ON)
    set(CMAKE_COMPILE_WARNING_AS_ERROR OFF)
    # Compiled as the same C++ as the test programs that link it.
    set(CMAKE_CXX_STANDARD 17)
    add_subdirectory(${TARV_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  endblock()
  foreach(_tarv_googletest_target gtest gmock)
    tarv_test_code_options(${_tarv_googletest_target})
  endforeach()
  include(GoogleTest)
endif()

if(TARV_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
