# Cross-build for 64-bit Windows with MinGW-w64 (Debian package mingw-w64):
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TALIQOR_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TALIQOR_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TALIQOR_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${TALIQOR_MINGW_TRIPLET}-windres)

# Look for libraries and headers only in the MinGW sysroot, programs on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TALIQOR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the Windows test programs under Wine where a loader for them is here.
include(${CMAKE_CURRENT_LIST_DIR}/wine.cmake)
taliqor_find_wine(TALIQOR_WINE /usr/lib/wine/wine64 /usr/lib64/wine/wine64 wine64)
taliqor_wine_emulator(TALIQOR_WINE)
