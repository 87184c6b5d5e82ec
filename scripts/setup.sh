#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test XP Corvane.
# On macOS: xcode-select --install; brew install cmake ninja googletest google-benchmark openssl@3 boost freetype
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libc++-14-dev libc++abi-14-dev libclang-rt-14-dev
  ccache  # kept across runs and clones: see scripts/ccache.sh
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl libboost-dev
  liburing-dev  # the relay's batched sends
  libhiredis-dev redis-server  # relay nodes that share their pilots through Redis, and its test
  ca-certificates binutils python3 python3-websockets fonts-dejavu-core fonts-dejavu-extra
  libfreetype-dev zlib1g-dev  # the simulated host's pictures of the plug-in's windows
  locales  # locale sources: the settings test builds a comma-decimal locale from them
  g++-mingw-w64-x86-64-posix wine64  # the Windows plug-in: cross-built, and its tests run under Wine
  clang-14 lld-14 llvm-14  # the macOS plug-in: linked by ld64.lld, made universal by llvm-lipo, read by llvm-objdump
  chromium  # the browser tests (headless), driven by playwright-core
  nodejs  # embeds the relay's map page (web/) and drives the browser tests
  xvfb xclip  # the clipboard test on a real X display
  pngcheck  # checks the effect texture the plug-in writes
  python3-matplotlib  # scripts/plot_outage.py, the picture of a drawn track through an outage
  dpkg-dev help2man lintian man-db systemd  # the relay's Debian package: its dependencies, man page, lint, unit check
  python3-prometheus-client  # reads the relay's /metrics in its end-to-end test
)

source "$(dirname "$0")/packages.sh"
install_packages "${packages[@]}"
# Debian's npm, unless the installed nodejs brings its own (as NodeSource's does, which Debian's
# npm package conflicts with).
command -v npm >/dev/null || install_packages npm

# The JavaScript packages, at the versions and digests their package-lock.json pins: the map page's
# libraries (web/), embedded into the relay when it is built, and the browser tests' driver. Once
# installed they are used as they are; npm is asked again only when a lock file changes.
for folder in web tests/e2e/driver; do
  dir="$(dirname "$0")/../$folder"
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.corvane-installed-lock"; then
    npm ci --prefix "$dir" --no-audit --no-fund --ignore-scripts
    cp "$dir/package-lock.json" "$dir/node_modules/.corvane-installed-lock"
  fi
done
