#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the main build with warnings as errors; the
# released plug-in (clang and libc++, the C++ library of macOS, against a Debian 11 root) with its
# test in that root; the tests again under AddressSanitizer and UndefinedBehaviorSanitizer; and the
# threaded modules' tests under ThreadSanitizer. The release also cross-builds the Windows plug-in
# with MinGW-w64 (against an OpenSSL built once for it, scripts/mingw_openssl.sh); its file is
# checked, the unit tests (all but those of weapons and plugin) run cross-built under Wine, and so
# does the simulated host with the Windows plug-in, flying with a Linux pilot. It cross-builds the
# macOS plug-in too (zig's macOS headers and libc++, linked by ld64.lld: scripts/mac_toolchain.sh),
# checks the universal file it packs, and builds the test programs and the simulated host for
# arm64 macOS (they cannot run here). Every build compiles through ccache (scripts/ccache.sh),
# whose cache, like the Debian 11 root and those OpenSSL builds, outlives the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/ccache.sh

jobs=$(nproc)

echo "== main build and tests"
cmake -G Ninja -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON "${ccache_args[@]}" >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

echo "== the relay's Debian package"
bash tests/package/check_relay_package.sh "$(bash scripts/package_relay.sh --build build/test --out build/test/package)"

echo "== released plug-ins (Linux, Windows and macOS); the Linux one loaded by the simulated host in the Debian 11 root it was built against"
bash scripts/release.sh --werror
root=$(sed -n 's/^CORVANE_RELEASE_ROOT:PATH=//p' build/release/CMakeCache.txt)
version=$(sed -n 's/^CORVANE_VERSION:STRING=//p' build/release/CMakeCache.txt)
if [ -f build/release-sim/CMakeCache.txt ] && ! grep -qx "CORVANE_RELEASE_ROOT:PATH=$root" build/release-sim/CMakeCache.txt; then
  rm -rf build/release-sim  # made against another root: CMake keeps its first toolchain
fi
cmake -G Ninja -S . -B build/release-sim -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/debian11-root.cmake" \
  -DCORVANE_RELEASE_ROOT:PATH="$root" -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=ON -DCORVANE_BUILD_TESTS=OFF \
  -DCORVANE_BUILD_SIMHOST=ON -DCORVANE_BUILD_RELAY=OFF "${ccache_args[@]}" >/dev/null
cmake --build build/release-sim -j "$jobs" --target corvane-sim
(cd tests/release && CORVANE_RELEASE_ZIP="$PWD/../../out/XP-Corvane-$version-lin.zip" CORVANE_RELEASE_ROOT="$root" \
  CORVANE_BUILD_DIR="$PWD/../../build/release-sim" PYTHONPATH="$PWD/../../scripts" PYTHONDONTWRITEBYTECODE=1 \
  python3 -m unittest -v test_release)

echo "== Windows plug-in as packed by the release: a 64-bit DLL needing only Windows' own libraries"
unpacked=$(mktemp -d)
python3 -m zipfile -e "out/XP-Corvane-$version-win.zip" "$unpacked"
(cd tests/win && CORVANE_WIN_XPL="$unpacked/XP Corvane/64/win.xpl" PYTHONDONTWRITEBYTECODE=1 python3 -m unittest -v test_win_xpl)
rm -rf "$unpacked"

echo "== macOS plug-in as packed by the release: one universal bundle (arm64, x86-64) needing only libSystem, signed"
mac_toolchain=$(bash scripts/mac_toolchain.sh)
(cd tests/mac && CORVANE_MAC_ZIP="$PWD/../../out/XP-Corvane-$version-mac.zip" \
  CORVANE_MAC_MINOS="$(sed -n 's/^CMAKE_OSX_DEPLOYMENT_TARGET:STRING=//p' ../../build/release-mac-arm64/CMakeCache.txt)" \
  CORVANE_MAC_LIBSYSTEM="$(echo "$mac_toolchain"/zig/node_modules/*/zig-linux-x64/lib/libc/darwin/libSystem.13.tbd)" \
  PYTHONDONTWRITEBYTECODE=1 python3 -m unittest -v test_mac_xpl)

echo "== test programs, plug-in tests and simulated host cross-built for macOS (arm64): built, not run"
mac_openssl=$(bash scripts/mac_openssl.sh)
if [ -f build/mac/CMakeCache.txt ] && ! grep -qx "CORVANE_MAC_OPENSSL:STRING=$mac_openssl" build/mac/CMakeCache.txt; then
  rm -rf build/mac  # made with another tool chain or OpenSSL: CMake keeps what it found first
fi
cmake -G Ninja -S . -B build/mac -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/macos-cross.cmake" -DCORVANE_MAC_ARCH=arm64 \
  -DCORVANE_MAC_TOOLCHAIN="$mac_toolchain" -DCORVANE_MAC_OPENSSL="$mac_openssl" -DCMAKE_BUILD_TYPE=Debug \
  -DCORVANE_WERROR=ON -DCORVANE_BUILD_RELAY=OFF "${ccache_args[@]}" >/dev/null
cmake --build build/mac -j "$jobs" --target mac_tests

echo "== unit tests cross-built for Windows, and a Windows pilot with a Linux one, run under Wine"
openssl_win=$(bash scripts/mingw_openssl.sh)
if [ -f build/win/CMakeCache.txt ] && ! grep -qx "CORVANE_MINGW_OPENSSL:PATH=$openssl_win" build/win/CMakeCache.txt; then
  rm -rf build/win  # found another OpenSSL: CMake keeps what it found first
fi
# The Linux pilot and the relay of the Windows pilot's tests come from the main build.
cmake -G Ninja -S . -B build/win -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCORVANE_MINGW_OPENSSL:PATH="$openssl_win" -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=ON \
  -DCORVANE_BUILD_RELAY=OFF -DCORVANE_LINUX_BUILD_DIR="$PWD/build/test" "${ccache_args[@]}" >/dev/null
cmake --build build/win -j "$jobs" --target wine_tests wine_e2e
# The plug-in's file was checked in the release's zip above.
ctest --test-dir build/win --output-on-failure -E win_xpl_file

echo "== tests under address and undefined-behaviour sanitizers"
cmake -G Ninja -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_WERROR=ON \
  -DCORVANE_SANITIZE=address,undefined "${ccache_args[@]}" >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE no_sanitize

echo "== threaded modules under the thread sanitizer"
cmake -G Ninja -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_WERROR=ON -DCORVANE_SANITIZE=thread \
  "${ccache_args[@]}" >/dev/null
cmake --build build/tsan -j "$jobs" --target threaded_tests
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threaded
