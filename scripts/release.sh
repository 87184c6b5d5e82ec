#!/usr/bin/env bash
# Builds the released plug-in and publishes it.
#
#   scripts/release.sh [--data DIR] [--version X.Y.Z]
#
# Makes a Release build of the plug-in (stripped) in build/release and packs its "XP Corvane"
# folder into out/XP-Corvane-VERSION-PLATFORM.zip, which a pilot unpacks into X-Plane's
# Resources/plugins/. With --data DIR, the data folder of a corvane-relay, it also copies the
# plug-in file to DIR/plugin/PLATFORM-VERSION.xpl and writes DIR/plugin/latest.txt, the manifest
# that running copies check for updates. Run it on Linux and on macOS with the same version and
# the same data folder to publish both platforms' files under one manifest.
set -euo pipefail
cd "$(dirname "$0")/.."

data=""
version=""
while [ $# -gt 0 ]; do
  case "$1" in
    --data) data="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    *) echo "usage: scripts/release.sh [--data DIR] [--version X.Y.Z]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh

# Without --version the project's own version, whatever an earlier run left in the cache.
version_args=(-UCORVANE_VERSION)
[ -n "$version" ] && version_args=(-DCORVANE_VERSION="$version")
cmake -G Ninja -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF "${version_args[@]}" >/dev/null
cmake --build build/release --target corvane_xpl
version=$(sed -n 's/^CORVANE_VERSION:STRING=//p' build/release/CMakeCache.txt)

if [ "$(uname -s)" = Darwin ]; then
  platform=mac
  strip_args=(-x)
else
  platform=lin
  strip_args=(--strip-unneeded)
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -R "build/release/XP Corvane" "$stage/"
strip "${strip_args[@]}" "$stage/XP Corvane/64/$platform.xpl"
binary="$stage/XP Corvane/64/$platform.xpl"

mkdir -p out
zip="out/XP-Corvane-$version-$platform.zip"
rm -f "$zip"
(cd "$stage" && python3 -m zipfile -c "$OLDPWD/$zip" "XP Corvane")
echo "packed $zip"

if [ -n "$data" ]; then
  mkdir -p "$data/plugin"
  name="$platform-$version.xpl"
  cp "$binary" "$data/plugin/$name.tmp"
  mv "$data/plugin/$name.tmp" "$data/plugin/$name"
  size=$(wc -c < "$binary" | tr -d ' ')
  digest=$(openssl dgst -sha256 -r "$binary" | cut -d' ' -f1)
  manifest="$data/plugin/latest.txt"
  {
    echo "version $version"
    # The other platform's line stays when it was published for the same version.
    if [ -f "$manifest" ] && grep -qx "version $version" "$manifest"; then
      grep -E "^(mac|lin) " "$manifest" | grep -v "^$platform " || true
    fi
    echo "$platform /plugin/$name $size $digest"
  } > "$manifest.tmp"
  mv "$manifest.tmp" "$manifest"
  echo "published $name ($size bytes) in $manifest"
fi
