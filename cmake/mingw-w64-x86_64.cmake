# Cross-builds the 64-bit Windows module with Debian's MinGW-w64 toolchain
# (g++-mingw-w64-x86-64-posix, binutils-mingw-w64-x86-64). Programs built
# here run on this machine under Wine, which ctest uses as the emulator.
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HALO_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix flavour: std::thread and std::mutex need its threads model.
find_program(CMAKE_C_COMPILER NAMES ${HALO_MINGW_TRIPLE}-gcc-posix ${HALO_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${HALO_MINGW_TRIPLE}-g++-posix ${HALO_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${HALO_MINGW_TRIPLE}-windres)
find_program(CMAKE_OBJDUMP NAMES ${HALO_MINGW_TRIPLE}-objdump)
find_program(HALO_DLLTOOL NAMES ${HALO_MINGW_TRIPLE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${HALO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(HALO_WINE NAMES wine)
if(HALO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HALO_WINE})
endif()
