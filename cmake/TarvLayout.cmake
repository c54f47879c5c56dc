# Where `cmake --install` and the packages put things, relative to the install prefix. The
# module, which is what a controller takes, is kept apart from the host kit, which runs it
# here: our stand-ins for the platform libraries, the tools and, on Windows, the compiler's
# runtime DLLs.
#
#   module/                 k540wtz.dll | libk540wtz.so
#   host-kit/bin/           tarv-host, bootrom-classify (Windows: and every DLL they load)
#   host-kit/lib/           (Linux) the stand-ins' shared libraries
#   host-kit/examples/      scenario files and console logs
#   README.txt
set(TARV_INSTALL_MODULE_DIR module)
set(TARV_INSTALL_KIT_BIN_DIR host-kit/bin)
if(WIN32)
  set(TARV_INSTALL_KIT_LIB_DIR ${TARV_INSTALL_KIT_BIN_DIR})
else()
  set(TARV_INSTALL_KIT_LIB_DIR host-kit/lib)
endif()
set(TARV_INSTALL_EXAMPLES_DIR host-kit/examples)

# The module's folder as seen from the kit's programs, for tarv-host's default module.
file(RELATIVE_PATH TARV_MODULE_DIR_FROM_KIT_BIN /prefix/${TARV_INSTALL_KIT_BIN_DIR}
     /prefix/${TARV_INSTALL_MODULE_DIR})

# The package: tarv-maintenance-<version>-win32.zip from the 32-bit Windows build,
# tarv-maintenance-<version>-Linux-<processor>.tar.gz from a Linux build; the archive holds
# one folder of that name (CPack's default for archives). The system name and the file name are
# CPack's defaults but are wanted before CPack is included (the notices, tests/install), and a
# Linux name carries the processor too.
set(CPACK_PACKAGE_NAME tarv-maintenance)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TARV maintenance module and its host kit")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME win32)
  else()
    set(CPACK_SYSTEM_NAME win64)
  endif()
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
