# Cross-build for 32-bit Windows (x86) with MinGW-w64 (Debian package mingw-w64):
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TALIQOR_MINGW_TRIPLET i686-w64-mingw32)

set(CMAKE_C_COMPILER ${TALIQOR_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TALIQOR_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${TALIQOR_MINGW_TRIPLET}-windres)

# Do the double arithmetic in SSE2 registers, as on x86-64, instead of in the
# x87 unit's 80-bit registers, so that the 32-bit build rounds like the others.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

set(CMAKE_FIND_ROOT_PATH /usr/${TALIQOR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the Windows test programs under Wine where a loader for them is here.
include(${CMAKE_CURRENT_LIST_DIR}/wine.cmake)
taliqor_find_wine(TALIQOR_WINE /usr/lib/wine/wine)
taliqor_wine_emulator(TALIQOR_WINE)
