# Install rules and packages (layout in TarvLayout.cmake):
#   cmake --install build/<preset> [--prefix DIR]   the layout, in the preset's install folder
#   cpack --preset <preset>                         build/<preset>/packages/
#       tarv-maintenance-<version>-win32.zip        from the mingw-i686 preset
#       tarv-maintenance-<version>-Linux-x86_64.tar.gz
#       the same names with -symbols: the shipped binaries' debug information
#       SHA256SUMS of both
# Installed programs find their libraries through their RPATH, without LD_LIBRARY_PATH;
# tarv-host finds the module in module/ when none is beside it.

set(_tarv_tools tarv-host bootrom-classify)

# Components: "module" is the module alone (what a controller build takes:
# `cmake --install <build> --component module`), "host-kit" the tools, stand-ins, runtime and
# examples, "documents" the README, licence and notices; a plain install takes all three.
# Each binary of ours gets its version and is stripped on install (tarv_ship, TarvShip.cmake).
include(TarvShip)
tarv_ship(k540wtz COMPONENT module DESTINATION ${TARV_INSTALL_MODULE_DIR}
          DESCRIPTION "TARV maintenance module")
tarv_ship(dml.dus COMPONENT host-kit DESTINATION ${TARV_INSTALL_KIT_LIB_DIR}
          DESCRIPTION "Diagnostics library stand-in (host kit only)")
tarv_ship(ao.ActiveObject COMPONENT host-kit DESTINATION ${TARV_INSTALL_KIT_LIB_DIR}
          DESCRIPTION "Active-object library stand-in (host kit only)")
tarv_ship(qel2.client COMPONENT host-kit DESTINATION ${TARV_INSTALL_KIT_LIB_DIR}
          DESCRIPTION "Module framework stand-in (host kit only)")
tarv_ship(tarvimaintenance.cplusplus2 COMPONENT host-kit DESTINATION ${TARV_INSTALL_KIT_LIB_DIR}
          DESCRIPTION "Maintenance broker stand-in (host kit only)")
tarv_ship(tuifi.cplusplus COMPONENT host-kit DESTINATION ${TARV_INSTALL_KIT_LIB_DIR}
          DESCRIPTION "Engine interface stand-in (host kit only)")
tarv_ship(tarv-host COMPONENT host-kit DESTINATION ${TARV_INSTALL_KIT_BIN_DIR}
          DESCRIPTION "Host program that runs the maintenance module")
tarv_ship(bootrom-classify COMPONENT host-kit DESTINATION ${TARV_INSTALL_KIT_BIN_DIR}
          DESCRIPTION "Boot-ROM message classifier for console logs")
if(MINGW)
  # The one C++ runtime of the process, beside the kit's programs.
  tarv_ship_runtime(FILES ${TARV_RUNTIME_DLL_PATHS} DESTINATION ${TARV_INSTALL_KIT_BIN_DIR}
                    COMPONENT host-kit)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${TARV_INSTALL_EXAMPLES_DIR}
        COMPONENT host-kit)
# The package's README.txt.
if(WIN32)
  set(TARV_PACKAGE_MODULE_FILE k540wtz.dll)
  set(TARV_PACKAGE_MODULE_NOTE "This one file is what a controller takes: it\n      goes into the controller's module folder, and nothing else of this package goes with it.")
  set(TARV_PACKAGE_STAND_IN_FOLDER "bin/*.dll")
  set(TARV_PACKAGE_RUNTIME_NOTE ",\n      and the compiler's C++ runtime DLLs, which the kit's programs and libraries share")
  set(TARV_PACKAGE_VERSION_WHERE "file properties, or tarv-host --version for the module")
  set(TARV_PACKAGE_SUFFIX .zip)
else()
  set(TARV_PACKAGE_MODULE_FILE libk540wtz.so)
  set(TARV_PACKAGE_MODULE_NOTE "The Linux build, for running and testing the\n      module on this machine; a controller takes the k540wtz.dll of the win32 package.")
  set(TARV_PACKAGE_STAND_IN_FOLDER "lib/")
  set(TARV_PACKAGE_RUNTIME_NOTE "")
  set(TARV_PACKAGE_VERSION_WHERE "readelf -n, or tarv-host --version for the module")
  set(TARV_PACKAGE_SUFFIX .tar.gz)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/package-readme.txt.in
               ${CMAKE_BINARY_DIR}/package/README.txt @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/README.txt DESTINATION . COMPONENT documents)
# The licence and what the package holds of others' code.
tarv_configure_notices(${CMAKE_BINARY_DIR}/package/THIRD-PARTY-NOTICES.txt)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT documents)
install(FILES ${CMAKE_BINARY_DIR}/package/THIRD-PARTY-NOTICES.txt DESTINATION .
        COMPONENT documents)

if(UNIX AND NOT APPLE)
  # The stand-ins find each other beside themselves, the tools find them in ../lib, and the
  # module finds the kit's stand-ins when a host has not loaded them already.
  file(RELATIVE_PATH _tarv_bin_to_lib /prefix/${TARV_INSTALL_KIT_BIN_DIR}
       /prefix/${TARV_INSTALL_KIT_LIB_DIR})
  file(RELATIVE_PATH _tarv_module_to_lib /prefix/${TARV_INSTALL_MODULE_DIR}
       /prefix/${TARV_INSTALL_KIT_LIB_DIR})
  set_target_properties(${TARV_PLATFORM_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")
  set_target_properties(${_tarv_tools} PROPERTIES INSTALL_RPATH "$ORIGIN/${_tarv_bin_to_lib}")
  set_target_properties(k540wtz PROPERTIES INSTALL_RPATH "$ORIGIN/${_tarv_module_to_lib}")
endif()

tarv_package_finish()
include(CPack)

