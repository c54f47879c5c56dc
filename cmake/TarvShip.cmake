# Shipping a binary of ours: its version, its symbols apart, its install rule and component
# (tarv_ship), the compiler's runtime DLLs (tarv_ship_runtime), the third-party notices and
# what cpack needs to finish the packages. Included by TarvPackage.cmake.

# What every shipped binary's version says (tests/CMakeLists.txt lists it again for the test).
set(TARV_PRODUCT_NAME "TARV maintenance module")
set(TARV_COPYRIGHT "Copyright (c) 2026 The TARV maintenance module developers")
# Where each shipped binary's debug information is kept, in the layout of the package:
# symbols/<folder>/<file>.debug, packed by cpack into the symbols archive.
set(TARV_SYMBOLS_DIR ${CMAKE_BINARY_DIR}/symbols)
if(CMAKE_OBJCOPY AND NOT MSVC)
  set(TARV_SPLIT_SYMBOLS ON)
else()
  set(TARV_SPLIT_SYMBOLS OFF)
endif()
set_property(GLOBAL PROPERTY TARV_SHIPPED_SYMBOLS "")

# At install time, runs objcopy with the options after COMPONENT on the installed FILE (relative
# to the install prefix); a failure stops the install.
function(_tarv_install_strip file component)
  set(options "")
  foreach(option IN LISTS ARGN)
    string(APPEND options " \"${option}\"")
  endforeach()
  install(CODE "
    set(_tarv_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\"${options} \"\${_tarv_file}\"
                    RESULT_VARIABLE _tarv_result ERROR_VARIABLE _tarv_error)
    if(NOT _tarv_result EQUAL 0)
      message(FATAL_ERROR \"Cannot strip \${_tarv_file}: \${_tarv_error}\")
    endif()" COMPONENT ${component})
endfunction()

# tarv_ship(TARGET COMPONENT NAME DESTINATION FOLDER DESCRIPTION TEXT)
# One shipped binary: its version (a VS_VERSIONINFO resource on Windows, the package note on
# Linux), its debug information split off into symbols/FOLDER/<file>.debug by the build, and
# its install rule into FOLDER as part of COMPONENT, where the installed copy is stripped and
# linked to that file by its name (.gnu_debuglink). An import library goes to the
# "development" component, which only an explicit --component installs.
function(tarv_ship target)
  cmake_parse_arguments(ARG "" "COMPONENT;DESTINATION;DESCRIPTION" "" ${ARGN})
  foreach(required COMPONENT DESTINATION DESCRIPTION)
    if(NOT ARG_${required})
      message(FATAL_ERROR "tarv_ship(${target}): ${required} is missing")
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "EXECUTABLE")
    set(file_name ${name}${CMAKE_EXECUTABLE_SUFFIX})
  else()
    get_target_property(prefix ${target} PREFIX)
    if(prefix STREQUAL "prefix-NOTFOUND")
      set(prefix ${CMAKE_SHARED_LIBRARY_PREFIX})
    endif()
    set(file_name ${prefix}${name}${CMAKE_SHARED_LIBRARY_SUFFIX})
  endif()

  set(version_dir ${CMAKE_BINARY_DIR}/version)
  if(WIN32)
    string(REPLACE "." "," TARV_RC_VERSION_NUMBERS "${PROJECT_VERSION}")
    string(REGEX MATCHALL "," commas "${TARV_RC_VERSION_NUMBERS}")
    list(LENGTH commas parts)
    foreach(missing RANGE ${parts} 2)
      string(APPEND TARV_RC_VERSION_NUMBERS ",0")
    endforeach()
    if(type STREQUAL "EXECUTABLE")
      set(TARV_RC_FILE_TYPE VFT_APP)
    else()
      set(TARV_RC_FILE_TYPE VFT_DLL)
    endif()
    set(TARV_RC_DESCRIPTION "${ARG_DESCRIPTION}")
    set(TARV_RC_NAME ${name})
    set(TARV_RC_FILE_NAME ${file_name})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${version_dir}/${target}.rc @ONLY)
    # An object library of its own, so that the target's compiler options stay off windres.
    add_library(tarv_version_${target} OBJECT ${version_dir}/${target}.rc)
    target_link_libraries(${target} PRIVATE tarv_version_${target})
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(TARV_NOTE_FILE_NAME ${file_name})
    set(TARV_NOTE_JSON
        "{\"type\":\"tgz\",\"name\":\"tarv-maintenance\",\"version\":\"${PROJECT_VERSION}\"}")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version_note.cpp.in
                   ${version_dir}/${target}_note.cpp @ONLY)
    add_library(tarv_version_${target} OBJECT ${version_dir}/${target}_note.cpp)
    target_compile_features(tarv_version_${target} PRIVATE cxx_std_17)
    # A sanitizer would pad the note and raise its alignment, which makes it unreadable.
    target_compile_options(tarv_version_${target} PRIVATE -fno-sanitize=all)
    tarv_set_warnings(tarv_version_${target})
    target_link_libraries(${target} PRIVATE tarv_version_${target})
  endif()

  install(TARGETS ${target}
          RUNTIME DESTINATION ${ARG_DESTINATION} COMPONENT ${ARG_COMPONENT}
          LIBRARY DESTINATION ${ARG_DESTINATION} COMPONENT ${ARG_COMPONENT}
          ARCHIVE DESTINATION ${ARG_DESTINATION} COMPONENT development EXCLUDE_FROM_ALL)

  if(TARV_SPLIT_SYMBOLS)
    set(debug_file ${TARV_SYMBOLS_DIR}/${ARG_DESTINATION}/${file_name}.debug)
    add_custom_command(OUTPUT ${debug_file}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${TARV_SYMBOLS_DIR}/${ARG_DESTINATION}
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
      DEPENDS ${target}
      COMMENT "Keeping the debug information of ${file_name} apart"
      VERBATIM)
    add_custom_target(tarv_symbols_${target} ALL DEPENDS ${debug_file})
    set_property(GLOBAL APPEND PROPERTY TARV_SHIPPED_SYMBOLS ${ARG_DESTINATION}/${file_name}.debug)
    _tarv_install_strip(${ARG_DESTINATION}/${file_name} ${ARG_COMPONENT}
                        --strip-all "--add-gnu-debuglink=${debug_file}")
  endif()
endfunction()

# Files shipped as they come from elsewhere (the compiler's runtime DLLs), installed with
# their debug information stripped, without a version or symbols of ours.
function(tarv_ship_runtime)
  cmake_parse_arguments(ARG "" "COMPONENT;DESTINATION" "FILES" ${ARGN})
  install(FILES ${ARG_FILES} DESTINATION ${ARG_DESTINATION} COMPONENT ${ARG_COMPONENT})
  if(TARV_SPLIT_SYMBOLS)
    foreach(file IN LISTS ARG_FILES)
      get_filename_component(file_name ${file} NAME)
      _tarv_install_strip(${ARG_DESTINATION}/${file_name} ${ARG_COMPONENT} --strip-debug)
    endforeach()
  endif()
endfunction()

# THIRD-PARTY-NOTICES.txt for this platform's package, at OUTPUT: what the package holds of
# others' code and their licences (the texts in cmake/licenses/).
function(tarv_configure_notices output)
  set(licenses ${PROJECT_SOURCE_DIR}/cmake/licenses)
  file(READ ${licenses}/BSL-1.0.txt TARV_NOTICE_BSL)
  file(READ ${licenses}/GCC-exception-3.1.txt TARV_NOTICE_GCC_EXCEPTION)
  file(READ ${licenses}/GPL-3.0.txt TARV_NOTICE_GPL)
  set(TARV_NOTICES_RUNTIME "")
  set(TARV_NOTICES_RUNTIME_TEXTS "")
  if(MINGW)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpfullversion OUTPUT_VARIABLE gcc_version
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    # Debian's driver says "12-posix".
    string(REGEX MATCH "^[0-9.]+" gcc_version "${gcc_version}")
    if(NOT status EQUAL 0 OR gcc_version STREQUAL "")
      set(gcc_version ${CMAKE_CXX_COMPILER_VERSION})
    endif()
    set(gcc_dlls ${TARV_RUNTIME_DLLS})
    list(REMOVE_ITEM gcc_dlls libwinpthread-1.dll)
    list(JOIN gcc_dlls ", " gcc_dlls)
    string(CONCAT TARV_NOTICES_RUNTIME
      "\nThe compiler's runtime DLLs in host-kit/bin/, as the mingw-w64 GCC ${gcc_version} "
      "compiler ships them\n(with their debug information stripped):\n"
      "    ${gcc_dlls}: GCC's C++ library and support library.\n"
      "        GNU General Public License version 3 with the GCC Runtime Library Exception 3.1,\n"
      "        below. Their source is that of GCC ${gcc_version}.\n"
      "    libwinpthread-1.dll: mingw-w64's winpthreads library. MIT licence, with parts under\n"
      "        BSD licences and in the public domain, below.\n")
    file(READ ${licenses}/winpthreads.txt winpthreads)
    string(CONCAT TARV_NOTICES_RUNTIME_TEXTS
      "========================================================================================\n"
      "mingw-w64 winpthreads (libwinpthread-1.dll)\n\n" "${winpthreads}\n")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/third-party-notices.txt.in ${output} @ONLY)
endfunction()

# Hands cpack what it needs to finish the packages (cmake/TarvPackageFinish.cmake): the
# symbols archive beside each package, members in name order dated from the commit, and
# SHA256SUMS. Called once, after every tarv_ship() and before include(CPack).
function(tarv_package_finish)
  get_property(symbols GLOBAL PROPERTY TARV_SHIPPED_SYMBOLS)
  set(CPACK_TARV_SYMBOL_FILES "${symbols}" PARENT_SCOPE)
  set(CPACK_TARV_SYMBOLS_DIR ${TARV_SYMBOLS_DIR} PARENT_SCOPE)
  set(CPACK_TARV_SOURCE_DIR ${PROJECT_SOURCE_DIR} PARENT_SCOPE)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/TarvPackageFinish.cmake PARENT_SCOPE)
endfunction()
