# Cross build for 32-bit Windows with Debian's mingw-w64 (posix thread model), run under Wine.
#
#   cmake --preset mingw-i686      (or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32.cmake)
#
# Every binary links the C++ runtime as shared DLLs (libstdc++-6.dll, libgcc_s_dw2-1.dll,
# libwinpthread-1.dll): exceptions and std::string cross our DLL boundaries, and with DWARF-2
# unwinding a second copy of libgcc in the process aborts the first exception that crosses
# between the copies. The project copies those DLLs beside its binaries (cmake/TarvWindows.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(TARV_MINGW_TRIPLET i686-w64-mingw32)
set(TARV_MINGW_SYSROOT /usr/${TARV_MINGW_TRIPLET} CACHE PATH "Root of the mingw-w64 target headers and libraries")

find_program(CMAKE_C_COMPILER NAMES ${TARV_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TARV_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TARV_MINGW_TRIPLET}-windres)
find_program(CMAKE_OBJDUMP NAMES ${TARV_MINGW_TRIPLET}-objdump)

# Headers and libraries come from the target root only; programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH ${TARV_MINGW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The g++ driver links DLLs against the shared libgcc but programs against a static copy;
# -shared-libgcc makes programs share the DLL too. libstdc++ and winpthread are linked through
# their import libraries by default. Never add -static, -static-libgcc or -static-libstdc++.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-shared-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-shared-libgcc")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-shared-libgcc")

# Test programs run under Wine. The project replaces this by a wrapper that gives Wine a prefix
# of its own inside the build tree (scripts/wine-run.sh).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(TARV_WINE_PROGRAM NAMES wine)
  if(TARV_WINE_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TARV_WINE_PROGRAM})
  endif()
endif()
