#!/usr/bin/env bash
# Builds, once, OpenSSL for 64-bit Windows with Debian's MinGW-w64 tool chain, and prints its prefix.
#
#   prefix=$(bash scripts/mingw_openssl.sh)
#
# The source is the newest OpenSSL of Debian 12 and its security updates, fetched with apt-get from
# Debian's source lists (kept in a folder of this cache, not in the machine's own apt lists) and
# checked against the digest the signed lists give. The static libraries and headers go to
# $CORVANE_MINGW_OPENSSL_CACHE (/var/cache/corvane-mingw-openssl), in a folder named after a digest of
# the version, this recipe and the compiler's version: every later run (CI clones afresh each time)
# reuses it, and a new Debian release or a change here builds a new one. Building takes about 10
# minutes on a busy two-core machine and 40 MB; the two most recently used builds are kept. When
# Debian's archive cannot be reached, the most recent build stays in use.
set -euo pipefail
script=$(realpath "$0")
[ "$(id -u)" -eq 0 ] || exec sudo -E bash "$script" "$@"
cd "$(dirname "$script")/.."
source scripts/packages.sh
source scripts/ccache.sh

cache="${CORVANE_MINGW_OPENSSL_CACHE:-/var/cache/corvane-mingw-openssl}"
mirror="${CORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
security_mirror="${CORVANE_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}"
cross=x86_64-w64-mingw32

install_packages gcc-mingw-w64-x86-64-posix make perl xz-utils ccache >&2

# apt-get on this cache's own source lists, so the machine's lists stay as they are.
apt_dir="$cache/apt"
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/none"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
apt_sources() {
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/none"
  printf '%s\n' "deb-src $mirror bookworm main" "deb-src $security_mirror bookworm-security main" \
    > "$apt_dir/sources.list"
  apt-get "${apt_options[@]}" update -q >&2
}

newest_version() {
  apt-cache "${apt_options[@]}" showsrc openssl | awk '/^Version:/ {print $2}' | sort -V | tail -1
}

# The original tarball of OpenSSL VERSION, downloaded into the current folder and checked against
# the signed lists' digest: prints its path.
fetch_source() {
  local version=$1 tarball digest
  apt-get "${apt_options[@]}" source --download-only -q "openssl=$version" >&2 || true
  tarball=$(apt-cache "${apt_options[@]}" showsrc openssl | awk -v want="$version" '
    /^Package:/ {version = ""} /^Version:/ {version = $2}
    /^Checksums-Sha256:/ {on = 1; next} /^[^ ]/ {on = 0}
    on && version == want && $3 ~ /\.orig\.tar\.[a-z]+$/ {print $1, $3; exit}')
  digest=${tarball%% *}
  tarball="$PWD/${tarball#* }"
  [ -f "$tarball" ] && echo "$digest  $tarball" | sha256sum -c --quiet >&2 || {
    echo "mingw openssl: cannot fetch the source of openssl $version" >&2; return 1; }
  echo "$tarball"
}

# Static libraries only, no engines or modules to load at run time, and no paths of this machine
# that the plug-in would look in on the pilot's (it loads its trusted roots itself).
build() {
  local version=$1 target=$2 work tarball
  work=$(mktemp -d)
  tarball=$(cd "$work" && fetch_source "$version")
  mkdir "$work/src"
  tar -xf "$tarball" -C "$work/src" --strip-components=1
  (cd "$work/src" && ./Configure mingw64 no-shared no-tests no-engine no-module \
      --prefix="/opt/openssl" --libdir=lib --openssldir="/opt/openssl/ssl" \
      CC="${ccache_args:+ccache }$cross-gcc-posix" AR="$cross-ar" RANLIB="$cross-ranlib" RC="$cross-windres" \
      CFLAGS="-O2" >&2 &&
    make -j "$(nproc)" build_libs >&2 &&
    make install_dev DESTDIR="$work/stage" >&2)
  echo "openssl $version" > "$work/stage/opt/openssl/SOURCE"
  mv "$work/stage/opt/openssl" "$target"
  rm -rf "$work"
}

mkdir -p "$cache"
exec 9>>"$cache/.lock"
flock 9
rm -rf "$cache"/*.tmp

recipe_key() {
  { echo "$1"; "$cross-gcc-posix" -dumpfullversion; declare -f build fetch_source; } | sha256sum | cut -c1-12
}

if apt_sources && version=$(newest_version) && [ -n "$version" ]; then
  prefix="$cache/openssl-$version-$(recipe_key "$version")"
  if [ ! -d "$prefix" ]; then
    echo "mingw openssl: building OpenSSL $version for $cross into $prefix" >&2
    build "$version" "$prefix.tmp"
    mv "$prefix.tmp" "$prefix"
  fi
else
  prefix=$(ls -1dt "$cache"/openssl-* 2>/dev/null | grep -v '\.tmp$' | head -1 || true)
  [ -n "$prefix" ] || { echo "mingw openssl: Debian's archive unreachable and nothing built yet" >&2; exit 1; }
  echo "mingw openssl: Debian's archive unreachable, $(basename "$prefix") stays" >&2
fi
touch "$prefix"
ls -1dt "$cache"/openssl-* 2>/dev/null | grep -v '\.tmp$' | tail -n +3 | while read -r old; do rm -rf "$old"; done
echo "$prefix"
