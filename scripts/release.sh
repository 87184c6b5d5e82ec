#!/usr/bin/env bash
# Builds the released plug-in and publishes it.
#
#   scripts/release.sh [--data DIR] [--version X.Y.Z] [--site HOST] [--force] [--werror]
#
# Makes a Release build of the plug-in (stripped) in build/release and packs its "XP Corvane"
# folder into out/XP-Corvane-VERSION-PLATFORM.zip, which a pilot unpacks into X-Plane's
# Resources/plugins/. On Linux the build is made against a Debian 11 root (scripts/release_root.sh
# makes it once, outside the checkout), so that the plug-in loads on glibc 2.31 and later.
#
#   --data DIR       the data folder of a corvane-relay: the plug-in file goes to
#                    DIR/plugin/PLATFORM-VERSION.xpl and DIR/plugin/latest.txt, the manifest that
#                    running copies check for updates, names it (scripts/publish.py). Run it on
#                    Linux and on macOS with the same version and data folder to publish both files.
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
  platform=mac
  strip_args=(-x)
else
  platform=lin
  strip_args=(--strip-unneeded)
fi

# Refused before anything is built.
[ -z "$data" ] || python3 scripts/publish.py --check --data "$data" --platform "$platform" --version "$version" $force

build_args=()
if [ "$platform" = lin ]; then
  source scripts/packages.sh
  install_packages cmake ninja-build clang ccache binutils python3
  root=$(bash scripts/release_root.sh)
  # A tree configured for another root (or none) starts afresh: CMake keeps its first toolchain.
  if [ -f build/release/CMakeCache.txt ] && ! grep -qx "CORVANE_RELEASE_ROOT:[A-Z]*=$root" build/release/CMakeCache.txt; then
    rm -rf build/release
  fi
  build_args=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/debian11-root.cmake" -DCORVANE_RELEASE_ROOT:PATH="$root")
fi
source scripts/ccache.sh

cmake -G Ninja -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_RELAY=OFF \
  -DCORVANE_WERROR="$werror" -DCORVANE_VERSION="$version" "${site_args[@]}" "${build_args[@]}" "${ccache_args[@]}" >/dev/null
cmake --build build/release --target corvane_xpl

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -R "build/release/XP Corvane" "$stage/"
binary="$stage/XP Corvane/64/$platform.xpl"
strip "${strip_args[@]}" "$binary"

mkdir -p out
zip="out/XP-Corvane-$version-$platform.zip"
rm -f "$zip"
(cd "$stage" && python3 -m zipfile -c "$OLDPWD/$zip" "XP Corvane")
echo "packed $zip"

[ -z "$data" ] || python3 scripts/publish.py --data "$data" --platform "$platform" --version "$version" $force "$binary"
