#!/usr/bin/env bash
# Builds the released plug-in and publishes it.
#
#   scripts/release.sh [--data DIR] [--version X.Y.Z] [--site HOST] [--force] [--werror]
#
# Makes a Release build of the plug-in (stripped) in build/release and packs its "XP Corvane"
# folder into out/XP-Corvane-VERSION-PLATFORM.zip, which a pilot unpacks into X-Plane's
# Resources/plugins/. On Linux the build is made against a Debian 11 root (scripts/release_root.sh
# makes it once, outside the checkout), so that the plug-in loads on glibc 2.31 and later; the
# Windows plug-in is cross-built there too, with MinGW-w64 and an OpenSSL built once for it
# (scripts/mingw_openssl.sh), in build/release-win, and packed as out/XP-Corvane-VERSION-win.zip.
#
#   --data DIR       the data folder of a corvane-relay: the plug-in file goes to
#                    DIR/plugin/PLATFORM-VERSION.xpl and DIR/plugin/latest.txt, the manifest that
#                    running copies check for updates, names it (scripts/publish.py). Run it on
#                    Linux (Linux and Windows) and on macOS with the same version and data folder
#                    to publish every platform's file.
#   --version X.Y.Z  the version the plug-in reports (default: the project's). A version older than
#                    the published one, or the same one again for this platform, is refused.
#   --site HOST      host name of the web service that the plug-in's texts name (default orbalan.net)
#   --force          publish even over the same or a newer version
#   --werror         warnings are errors
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/release.sh [--data DIR] [--version X.Y.Z] [--site HOST] [--force] [--werror]" >&2
  [ $# -eq 0 ] || echo "release.sh: $*" >&2
  exit 2
}
value_of() {  # the value after an option, which must be there
  [ $# -ge 2 ] && [ -n "$2" ] && [ "${2#--}" = "$2" ] || usage "$1 needs a value"
  echo "$2"
}

data="" version="" site="" force="" werror=OFF
while [ $# -gt 0 ]; do
  case "$1" in
    --data) data=$(value_of "$@"); shift 2 ;;
    --version) version=$(value_of "$@"); shift 2 ;;
    --site) site=$(value_of "$@"); shift 2 ;;
    --force) force=--force; shift ;;
    --werror) werror=ON; shift ;;
    -h|--help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    *) usage "unknown argument: $1" ;;
  esac
done
# Both end up in C++ string literals of the plug-in.
[ -z "$version" ] || [[ "$version" =~ ^[0-9]+(\.[0-9]+)*$ ]] || usage "--version $version: dotted numbers expected, such as 0.6.8"
[ -z "$site" ] || [[ "$site" =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$ ]] ||
  usage "--site $site: a host name expected, such as orbalan.net"
[ -z "$data" ] || [ -d "$data" ] || usage "--data $data: no such folder"
[ -n "$version" ] || version=$(sed -n 's/^project(XPCorvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
site_args=(-UCORVANE_SITE)
[ -z "$site" ] || site_args=(-DCORVANE_SITE="$site")

if [ "$(uname -s)" = Darwin ]; then
  platforms=(mac)
else
  platforms=(lin win)
fi

# Refused before anything is built.
if [ -n "$data" ]; then
  for platform in "${platforms[@]}"; do
    python3 scripts/publish.py --check --data "$data" --platform "$platform" --version "$version" $force
  done
fi

source scripts/packages.sh
[ "${platforms[0]}" = mac ] || install_packages cmake ninja-build clang ccache binutils python3 \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
source scripts/ccache.sh

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p out

# Builds the plug-in for PLATFORM in FOLDER with the CMake options after them, strips it, packs it
# and publishes it when asked.
release() {
  local platform=$1 folder=$2 strip_tool
  shift 2
  case "$platform" in
    mac) strip_tool=(strip -x) ;;
    lin) strip_tool=(strip --strip-unneeded) ;;
    win) strip_tool=(x86_64-w64-mingw32-strip --strip-unneeded) ;;
  esac
  cmake -G Ninja -S . -B "$folder" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_RELAY=OFF \
    -DCORVANE_WERROR="$werror" -DCORVANE_VERSION="$version" "${site_args[@]}" "$@" "${ccache_args[@]}" >/dev/null
  cmake --build "$folder" --target corvane_xpl

  rm -rf "$stage/$platform"
  mkdir "$stage/$platform"
  cp -R "$folder/XP Corvane" "$stage/$platform/"
  local binary="$stage/$platform/XP Corvane/64/$platform.xpl"
  "${strip_tool[@]}" "$binary"

  local zip="out/XP-Corvane-$version-$platform.zip"
  rm -f "$zip"
  (cd "$stage/$platform" && python3 -m zipfile -c "$OLDPWD/$zip" "XP Corvane")
  echo "packed $zip"

  [ -z "$data" ] || python3 scripts/publish.py --data "$data" --platform "$platform" --version "$version" $force "$binary"
}

# A tree configured for another root or OpenSSL (or none) starts afresh: CMake keeps its first
# toolchain and what it found.
fresh_tree() {
  local folder=$1 setting=$2
  if [ -f "$folder/CMakeCache.txt" ] && ! grep -qx "$setting" "$folder/CMakeCache.txt"; then
    rm -rf "$folder"
  fi
}

for platform in "${platforms[@]}"; do
  case "$platform" in
    mac) release mac build/release ;;
    lin)
      root=$(bash scripts/release_root.sh)
      fresh_tree build/release "CORVANE_RELEASE_ROOT:PATH=$root"
      release lin build/release -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/debian11-root.cmake" -DCORVANE_RELEASE_ROOT:PATH="$root"
      ;;
    win)
      openssl=$(bash scripts/mingw_openssl.sh)
      fresh_tree build/release-win "CORVANE_MINGW_OPENSSL:PATH=$openssl"
      release win build/release-win -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
        -DCORVANE_MINGW_OPENSSL:PATH="$openssl"
      ;;
  esac
done
