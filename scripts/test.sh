#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the main build with warnings as errors, a
# clang + libc++ build of the plug-in (the C++ library of macOS), the tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the threaded modules' tests under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)

echo "== main build and tests"
cmake -G Ninja -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

echo "== the relay's Debian package"
bash tests/package/check_relay_package.sh "$(bash scripts/package_relay.sh --build build/test --out build/test/package)"

echo "== plug-in with clang and libc++"
CC=clang CXX=clang++ cmake -G Ninja -S . -B build/libcxx -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=ON \
  -DCORVANE_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS=-stdlib=libc++ >/dev/null
cmake --build build/libcxx -j "$jobs" --target corvane_xpl

echo "== tests under address and undefined-behaviour sanitizers"
cmake -G Ninja -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_WERROR=ON \
  -DCORVANE_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE no_sanitize

echo "== threaded modules under the thread sanitizer"
cmake -G Ninja -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_WERROR=ON -DCORVANE_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$jobs" --target threaded_tests
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threaded
