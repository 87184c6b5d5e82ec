# Toolchain for the released Linux plug-in: it loads on every system with glibc 2.31 or newer
# (Debian 11, Ubuntu 20.04 and later). This machine's clang compiles against a Debian 11 root made by
# scripts/release_root.sh (CORVANE_RELEASE_ROOT, its path): the root's C library, the libc++ of this
# clang and an OpenSSL that the script built against the root. Both are linked statically, so the
# plug-in needs the C library alone; what they call in it is bound to the root's glibc at link time,
# so no symbol newer than that can creep in.
if(NOT CORVANE_RELEASE_ROOT)
  set(CORVANE_RELEASE_ROOT "$ENV{CORVANE_RELEASE_ROOT}")
endif()
if(NOT IS_DIRECTORY "${CORVANE_RELEASE_ROOT}/opt/libcxx" OR NOT IS_DIRECTORY "${CORVANE_RELEASE_ROOT}/opt/openssl")
  message(FATAL_ERROR "CORVANE_RELEASE_ROOT must name a root made by scripts/release_root.sh")
endif()
# try_compile() reads this file again: hand the root on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_RELEASE_ROOT)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_SYSROOT "${CORVANE_RELEASE_ROOT}")
# Headers, libraries and packages come from the root only; programs (python3, strip) from here.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR /opt/openssl)

# libc++ of the root in place of this machine's C++ library, linked statically into every program.
set(libcxx "${CORVANE_RELEASE_ROOT}/opt/libcxx")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${libcxx}/include/c++/v1")
# Links see the compile flags too (-nostdinc++), and the plug-in asks for a static libstdc++, which
# -nostdlib++ makes moot: the driver need not say so.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-nostdlib++ -L${libcxx}/lib -Wno-unused-command-line-argument")
endforeach()
set(CMAKE_CXX_STANDARD_LIBRARIES "-Wl,--start-group -l:libc++.a -l:libc++abi.a -Wl,--end-group -pthread")
