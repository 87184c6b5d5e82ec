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
# (scripts/mingw_openssl.sh), in build/release-win, and packed as out/XP-Corvane-VERSION-win.zip;
# and so is the macOS one, for arm64 and x86-64 (build/release-mac-ARCH, with the tool chain of
# scripts/mac_toolchain.sh and an OpenSSL of scripts/mac_openssl.sh), joined into one universal
# file and packed as out/XP-Corvane-VERSION-mac.zip. On a Mac the build is native. The zips are the
# same bytes from any clone of the same commit (file paths, times and modes are fixed), and
# out/SHA256SUMS lists their digests.
#
#   --data DIR       the data folder of a corvane-relay: the plug-in file goes to
#                    DIR/plugin/PLATFORM-VERSION.xpl and DIR/plugin/latest.txt, the manifest that
#                    running copies check for updates, names it (scripts/publish.py), for every
#                    platform built.
#   --version X.Y.Z  the version the plug-in reports (default: the project's). A version older than
#                    the published one, or the same one again for this platform, is refused.
#   --site HOST      host name of the web service that the plug-in's texts name (default orbalan.net)
#   --force          publish even over the same or a newer version
#   --werror         warnings are errors
set -euo pipefail
shopt -s inherit_errexit  # a build that fails inside $(...) stops the release too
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
  platforms=(lin win mac)
fi

# Refused before anything is built.
if [ -n "$data" ]; then
  for platform in "${platforms[@]}"; do
    python3 scripts/publish.py --check --data "$data" --platform "$platform" --version "$version" $force
  done
fi

source scripts/packages.sh
[ "${platforms[0]}" = mac ] || install_packages cmake ninja-build clang ccache binutils python3 git \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 clang-14 lld-14 llvm-14
source scripts/ccache.sh

# Every file the release makes carries the commit's time, not the build's (reproducible builds).
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 315532800)
export SOURCE_DATE_EPOCH

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p out

# Builds the plug-in in FOLDER with the CMake options after it: prints the built file's path.
build_plugin() {
  local folder=$1
  shift
  cmake -G Ninja -S . -B "$folder" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_RELAY=OFF \
    -DCORVANE_REPRODUCIBLE=ON -DCORVANE_WERROR="$werror" -DCORVANE_VERSION="$version" "${site_args[@]}" "$@" \
    "${ccache_args[@]}" >/dev/null
  cmake --build "$folder" --target corvane_xpl >&2
  local binary
  binary=$(echo "$folder/XP Corvane/64/"*.xpl)
  [ -f "$binary" ] || { echo "release.sh: $folder built no plug-in" >&2; exit 1; }
  echo "$binary"
}

# Lays out the "XP Corvane" folder for PLATFORM with FILE, stripped by the command after it, as
# its 64/PLATFORM.xpl, beside the pilots' README.txt and the licences, packs it into out/ and
# publishes it when asked.
pack() {
  local platform=$1 file=$2
  shift 2
  rm -rf "$stage/$platform"
  mkdir -p "$stage/$platform/XP Corvane/64"
  cp dist/README.txt dist/LICENSES.txt "$stage/$platform/XP Corvane/"  # for the pilot who unpacks it
  local binary="$stage/$platform/XP Corvane/64/$platform.xpl"
  cp "$file" "$binary"
  "$@" "$binary"

  local zip="out/XP-Corvane-$version-$platform.zip"
  (cd "$stage/$platform" && python3 "$OLDPWD/scripts/pack_zip.py" "$OLDPWD/$zip" "XP Corvane")
  echo "packed $zip"
  zips+=("$(basename "$zip")")

  [ -z "$data" ] || python3 scripts/publish.py --data "$data" --platform "$platform" --version "$version" $force "$binary"
}

# The macOS plug-in from Linux: one tree for each architecture, each slice stripped (which signs it
# again), then one universal file, so that either kind of Mac loads it and updates itself.
release_mac_cross() {
  local toolchain openssl arch slices=()
  toolchain=$(bash scripts/mac_toolchain.sh)
  openssl=$(bash scripts/mac_openssl.sh)
  for arch in arm64 x86_64; do
    local folder="build/release-mac-$arch" binary
    fresh_tree "$folder" "CORVANE_MAC_OPENSSL:STRING=$openssl"
    binary=$(build_plugin "$folder" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/macos-cross.cmake" \
      -DCORVANE_MAC_ARCH="$arch" -DCORVANE_MAC_TOOLCHAIN="$toolchain" -DCORVANE_MAC_OPENSSL="$openssl")
    cp "$binary" "$stage/mac-$arch.xpl"
    llvm-strip-14 -x -S "$stage/mac-$arch.xpl"
    slices+=("$stage/mac-$arch.xpl")
  done
  llvm-lipo-14 -create "${slices[@]}" -output "$stage/mac.xpl"
  pack mac "$stage/mac.xpl" true
}

# A tree configured for another root or OpenSSL (or none) starts afresh: CMake keeps its first
# toolchain and what it found.
fresh_tree() {
  local folder=$1 setting=$2
  if [ -f "$folder/CMakeCache.txt" ] && ! grep -qx "$setting" "$folder/CMakeCache.txt"; then
    rm -rf "$folder"
  fi
}

zips=()
for platform in "${platforms[@]}"; do
  case "$platform" in
    mac)
      if [ "$(uname -s)" = Darwin ]; then
        binary=$(build_plugin build/release)
        pack mac "$binary" strip -x
      else
        release_mac_cross
      fi
      ;;
    lin)
      root=$(bash scripts/release_root.sh)
      fresh_tree build/release "CORVANE_RELEASE_ROOT:PATH=$root"
      binary=$(build_plugin build/release -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/debian11-root.cmake" \
        -DCORVANE_RELEASE_ROOT:PATH="$root")
      pack lin "$binary" strip --strip-unneeded
      ;;
    win)
      openssl=$(bash scripts/mingw_openssl.sh)
      fresh_tree build/release-win "CORVANE_MINGW_OPENSSL:PATH=$openssl"
      binary=$(build_plugin build/release-win -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
        -DCORVANE_MINGW_OPENSSL:PATH="$openssl")
      pack win "$binary" x86_64-w64-mingw32-strip --strip-unneeded
      ;;
  esac
done
# What a group checks a download against: `sha256sum -c SHA256SUMS` beside the zips.
(cd out && sha256sum "${zips[@]}" > SHA256SUMS)
echo "wrote out/SHA256SUMS"
