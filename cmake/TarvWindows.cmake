# Windows builds: the shared C++ runtime beside the binaries (MinGW), and for the cross build
# the Boost include folder and Wine as the test emulator.
#
# Included by TarvDependencies.cmake before any target exists, so that the emulator set here
# reaches every test program.

# Version resources (cmake/version.rc.in) are compiled by the toolchain's resource compiler.
enable_language(RC)

# MinGW: one C++ runtime in the process. Every DLL and EXE links libstdc++, libgcc and
# winpthread as DLLs (the toolchain adds -shared-libgcc), and those DLLs are copied into the
# folder that holds all our binaries, as a Windows installation ships one CRT beside its
# programs. TARV_RUNTIME_DLLS lists their file names, TARV_RUNTIME_DLL_PATHS their files.
if(MINGW)
  set(_tarv_runtime_candidates libstdc++-6.dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll
                               libgcc_s_sjlj-1.dll libwinpthread-1.dll)
  set(TARV_RUNTIME_DLLS "")
  set(TARV_RUNTIME_DLL_PATHS "")
  foreach(_tarv_dll IN LISTS _tarv_runtime_candidates)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_tarv_dll}
                    OUTPUT_VARIABLE _tarv_dll_path OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _tarv_result)
    # The driver echoes the bare name when it has no such file.
    if(_tarv_result EQUAL 0 AND IS_ABSOLUTE "${_tarv_dll_path}" AND EXISTS "${_tarv_dll_path}")
      get_filename_component(_tarv_dll_path "${_tarv_dll_path}" REALPATH)
      list(APPEND TARV_RUNTIME_DLLS ${_tarv_dll})
      list(APPEND TARV_RUNTIME_DLL_PATHS ${_tarv_dll_path})
    endif()
  endforeach()
  foreach(_tarv_required libstdc++-6.dll libwinpthread-1.dll)
    if(NOT _tarv_required IN_LIST TARV_RUNTIME_DLLS)
      message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${_tarv_required}: the build needs the "
                          "shared C++ runtime of a posix-thread MinGW compiler")
    endif()
  endforeach()
  if(NOT TARV_RUNTIME_DLLS MATCHES "libgcc_s_")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no shared libgcc DLL")
  endif()
  message(STATUS "Shared C++ runtime: ${TARV_RUNTIME_DLLS}")

  # Copied at configure time, so that programs run as soon as they are built, and again by
  # the build should the copies go missing.
  file(MAKE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  foreach(_tarv_dll_path IN LISTS TARV_RUNTIME_DLL_PATHS)
    file(COPY ${_tarv_dll_path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  endforeach()
  add_custom_target(tarv_runtime_dlls ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TARV_RUNTIME_DLL_PATHS}
            ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
    COMMENT "Copying the shared C++ runtime beside the binaries"
    VERBATIM)
endif()

if(CMAKE_CROSSCOMPILING)
  # Boost is header-only here. The cross compiler gets a folder whose only content is the
  # build machine's `boost` header tree, so that no other native header can leak in.
  if(NOT TARV_BOOST_INCLUDE_DIR)
    find_path(TARV_BOOST_HOST_INCLUDE_DIR boost/version.hpp
              PATHS ENV BOOST_ROOT /usr/include /usr/local/include
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
              DOC "Build machine folder holding the boost/ headers, exposed to the cross build")
    if(NOT TARV_BOOST_HOST_INCLUDE_DIR)
      message(FATAL_ERROR "No boost/version.hpp found for the cross build; set "
                          "TARV_BOOST_INCLUDE_DIR to a folder holding only the boost/ headers")
    endif()
    set(_tarv_boost_only ${CMAKE_BINARY_DIR}/boost-include)
    file(MAKE_DIRECTORY ${_tarv_boost_only})
    if(NOT EXISTS ${_tarv_boost_only}/boost/version.hpp)
      file(REMOVE ${_tarv_boost_only}/boost)
      file(CREATE_LINK ${TARV_BOOST_HOST_INCLUDE_DIR}/boost ${_tarv_boost_only}/boost
           RESULT _tarv_link_result COPY_ON_ERROR SYMBOLIC)
      if(NOT _tarv_link_result EQUAL 0)
        message(FATAL_ERROR "Cannot expose ${TARV_BOOST_HOST_INCLUDE_DIR}/boost in "
                            "${_tarv_boost_only}: ${_tarv_link_result}")
      endif()
    endif()
    set(TARV_BOOST_INCLUDE_DIR ${_tarv_boost_only} CACHE PATH
        "Folder holding the boost/ headers of Boost 1.81" FORCE)
  endif()

  # Windows test programs run under Wine, in a prefix of this build tree's own, created here
  # once so that test discovery and parallel test runs find it ready.
  if(WIN32)
    find_program(TARV_WINE_PROGRAM NAMES wine)
    if(TARV_WINE_PROGRAM)
      set(TARV_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
      set(CMAKE_CROSSCOMPILING_EMULATOR
          ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${TARV_WINE_PREFIX})
      if(TARV_BUILD_TESTS AND NOT EXISTS ${TARV_WINE_PREFIX}/.tarv-prefix-ready)
        message(STATUS "Creating the Wine prefix ${TARV_WINE_PREFIX}")
        execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --init
                        RESULT_VARIABLE _tarv_wine_result)
        if(NOT _tarv_wine_result EQUAL 0)
          message(WARNING "Wine could not create ${TARV_WINE_PREFIX}; the tests will try again")
        endif()
      endif()
    else()
      message(WARNING "No wine found: the Windows test programs cannot run on this machine "
                      "(scripts/setup.sh windows installs it)")
    endif()
  endif()
endif()
