# Cross-builds for 64-bit Windows with Debian's mingw-w64 compilers of the posix thread model
# (g++-mingw-w64-x86-64-posix: std::thread and std::mutex need it), everything linked
# statically so that each .exe runs alone. Codec libraries built by cmake/windows/deps.sh are
# found in ADP_WINDOWS_DEPS where it is set.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ADP_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ADP_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ADP_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ADP_MINGW}-windres)
set(CMAKE_AR ${ADP_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ADP_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

# The folder of the static codec libraries is passed on to every try_compile.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ADP_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${ADP_MINGW})
if(ADP_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ADP_WINDOWS_DEPS})
  # pkg-config reads the static libraries' .pc files only, with their private needs.
  set(ENV{PKG_CONFIG_LIBDIR} ${ADP_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(PKG_CONFIG_ARGN --static)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes and winpthread inside each program: no DLL to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and generators built here run under Wine, with its chatter off.
find_program(ADP_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
# Wine's own settings live in the build folder, made at the first run.
if(ADP_WINE)
  # env hands its process over to Wine: a signal sent to a test's program reaches it.
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wine
                                    ${ADP_WINE})
endif()
