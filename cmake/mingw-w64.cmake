# Cross-compiling mossdrop.exe for 64-bit Windows with Debian's mingw-w64
# (the -posix variant: its C++ library has std::thread and std::mutex).
# Programs built here run under wine, which CTest uses as the emulator, so
# the unit tests run on this machine.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DMOSSDROP_WIN_PREFIX=<deps>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_AR ${MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The dependencies built by tools/windows-deps.
set(MOSSDROP_WIN_PREFIX "" CACHE PATH "prefix of the Windows builds of the dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE} ${MOSSDROP_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run through tools/wine-run (a private wine prefix, no
# debugging chatter, the wine server kept running between programs).
get_filename_component(_mossdrop_top ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_mossdrop_top}/tools/wine-run)
