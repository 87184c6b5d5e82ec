# Cross-building for macOS on Linux, one architecture a tree:
#   cmake -B build/mac-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/macos-cross.cmake -DCORVANE_MAC_ARCH=arm64 \
#     -DCORVANE_MAC_TOOLCHAIN=$(bash scripts/mac_toolchain.sh) -DCORVANE_MAC_OPENSSL=$(bash scripts/mac_openssl.sh)
# The compilers are the tool chain's (zig's clang with the macOS headers and libc++; linked by
# ld64.lld); OpenSSL comes from the prefix that scripts/mac_openssl.sh built, in its ARCH folder.
# scripts/release.sh joins the two architectures' plug-ins into one universal file. The programs
# built so (the tests, the simulated host) are built to be sure they build; they cannot run here.
set(CMAKE_SYSTEM_NAME Darwin)
foreach(setting CORVANE_MAC_ARCH CORVANE_MAC_TOOLCHAIN CORVANE_MAC_OPENSSL)
  if(NOT ${setting})
    set(${setting} "$ENV{${setting}}")
  endif()
  # Kept, so that CMake running again by itself finds them.
  set(${setting} "${${setting}}" CACHE STRING "macOS cross build (cmake/macos-cross.cmake)")
endforeach()
if(CORVANE_MAC_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
  set(corvane_zig_arch aarch64)
elseif(CORVANE_MAC_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(corvane_zig_arch x86_64)
else()
  message(FATAL_ERROR "CORVANE_MAC_ARCH must be arm64 or x86_64")
endif()
if(NOT EXISTS "${CORVANE_MAC_TOOLCHAIN}/bin/zig-clang++")
  message(FATAL_ERROR "CORVANE_MAC_TOOLCHAIN must name a folder made by scripts/mac_toolchain.sh")
endif()
set(corvane_mac_openssl "${CORVANE_MAC_OPENSSL}/${CORVANE_MAC_ARCH}")
if(NOT EXISTS "${corvane_mac_openssl}/include/openssl/ssl.h")
  message(FATAL_ERROR "CORVANE_MAC_OPENSSL must name a prefix made by scripts/mac_openssl.sh")
endif()
# try_compile() reads this file again: hand the settings on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_MAC_ARCH CORVANE_MAC_TOOLCHAIN CORVANE_MAC_OPENSSL)

set(CMAKE_C_COMPILER "${CORVANE_MAC_TOOLCHAIN}/bin/zig-clang")
set(CMAKE_CXX_COMPILER "${CORVANE_MAC_TOOLCHAIN}/bin/zig-clang++")
# The deployment target is the project's (CMAKE_OSX_DEPLOYMENT_TARGET, 13.3), said in zig's way.
set(CMAKE_C_FLAGS_INIT "-target ${corvane_zig_arch}-macos.13.3")
set(CMAKE_CXX_FLAGS_INIT "-target ${corvane_zig_arch}-macos.13.3")
set(CMAKE_AR llvm-ar-14 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-14 CACHE FILEPATH "")
set(CMAKE_STRIP llvm-strip-14 CACHE FILEPATH "")
set(CMAKE_INSTALL_NAME_TOOL llvm-install-name-tool-14 CACHE FILEPATH "")
# No SDK folder: the compiler brings the system's headers, and the linker the libSystem stub.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")

set(CMAKE_FIND_ROOT_PATH "${corvane_mac_openssl}")
set(OPENSSL_ROOT_DIR /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
