#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test XP Corvane.
# On macOS: xcode-select --install; brew install cmake ninja googletest google-benchmark openssl@3 boost freetype
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libc++-14-dev libc++abi-14-dev libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl libboost-dev
  liburing-dev  # the relay's batched sends
  libhiredis-dev redis-server  # relay nodes that share their pilots through Redis, and its test
  ca-certificates binutils python3 python3-websockets fonts-dejavu-core fonts-dejavu-extra
  libfreetype-dev zlib1g-dev  # the simulated host's pictures of the plug-in's windows
  locales  # locale sources: the settings test builds a comma-decimal locale from them
  chromium  # the local map server's test in a real browser (headless)
  xvfb xclip  # the clipboard test on a real X display
  pngcheck  # checks the effect texture the plug-in writes
  python3-matplotlib  # scripts/plot_outage.py, the picture of a drawn track through an outage
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
