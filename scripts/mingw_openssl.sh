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
cross=x86_64-w64-mingw32
source scripts/openssl_source.sh

install_packages gcc-mingw-w64-x86-64-posix make perl xz-utils ccache >&2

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

recipe_extra() { "$cross-gcc-posix" -dumpfullversion; }
current_build "mingw openssl"
