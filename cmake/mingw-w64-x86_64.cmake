# Cross-building for 64-bit Windows with Debian's MinGW-w64 tool chain (the POSIX threads flavour,
# which std::thread needs):
#   cmake -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DCORVANE_MINGW_OPENSSL=$(bash scripts/mingw_openssl.sh)
# OpenSSL comes from that prefix (static libraries built by the script), everything else from the
# tool chain's own folder; the C and C++ runtimes are linked statically into every program.
# Programs built so (the tests, the simulated host) run under Wine, which CTest and the build call
# through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(corvane_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${corvane_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${corvane_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${corvane_mingw}-windres)
if(NOT CORVANE_MINGW_OPENSSL)
  set(CORVANE_MINGW_OPENSSL "$ENV{CORVANE_MINGW_OPENSSL}")
endif()
# Kept, so that CMake running again by itself finds it.
set(CORVANE_MINGW_OPENSSL "${CORVANE_MINGW_OPENSSL}" CACHE PATH "OpenSSL for MinGW (scripts/mingw_openssl.sh)")
if(NOT EXISTS "${CORVANE_MINGW_OPENSSL}/include/openssl/ssl.h")
  message(FATAL_ERROR "CORVANE_MINGW_OPENSSL must name a prefix made by scripts/mingw_openssl.sh")
endif()
# try_compile() reads this file again: hand the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_MINGW_OPENSSL)
set(CMAKE_FIND_ROOT_PATH /usr/${corvane_mingw} "${CORVANE_MINGW_OPENSSL}")
set(OPENSSL_ROOT_DIR /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Programs carry their C++, GCC and threads runtimes, so that Wine (or Windows) needs no MinGW DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
find_program(CORVANE_WINE wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(CORVANE_WINE)
  # Quiet: Wine's own diagnostics would drown the tests' output.
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all ${CORVANE_WINE})
endif()
