#!/usr/bin/env bash
# Builds, once, OpenSSL for macOS on arm64 and x86-64 with the macOS cross tool chain
# (scripts/mac_toolchain.sh), and prints its prefix: PREFIX/arm64 and PREFIX/x86_64 hold each
# architecture's static libraries and headers.
#
#   prefix=$(bash scripts/mac_openssl.sh)
#
# The source is Debian 12's newest OpenSSL, checked as scripts/openssl_source.sh says. The builds go
# to $CORVANE_MAC_OPENSSL_CACHE (/var/cache/corvane-mac-openssl), in a folder named after a digest of
# the version, this recipe and the tool chain: every later run reuses it, and a new Debian release or
# a change here builds a new one. It takes about a minute on eight cores and 60 MB.
set -euo pipefail
script=$(realpath "$0")
[ "$(id -u)" -eq 0 ] || exec sudo -E bash "$script" "$@"
cd "$(dirname "$script")/.."
source scripts/packages.sh
source scripts/ccache.sh

cache="${CORVANE_MAC_OPENSSL_CACHE:-/var/cache/corvane-mac-openssl}"
toolchain=$(bash scripts/mac_toolchain.sh)
source scripts/openssl_source.sh

install_packages make perl xz-utils ccache llvm-14 >&2

# Static libraries only, no engines or modules to load at run time, and no paths of this machine
# that the plug-in would look in on the pilot's (it loads its trusted roots itself). Zig brings no
# CommonCrypto headers, so OpenSSL seeds its generator from getentropy(), which macOS has had
# since 10.12, rather than from CCRandomGenerateBytes.
build() {
  local version=$1 target=$2 work tarball arch zig_arch
  work=$(mktemp -d)
  tarball=$(cd "$work" && fetch_source "$version")
  for arch in arm64 x86_64; do
    zig_arch=$arch
    [ "$arch" = arm64 ] && zig_arch=aarch64
    mkdir "$work/src-$arch"
    tar -xf "$tarball" -C "$work/src-$arch" --strip-components=1
    (cd "$work/src-$arch" && ./Configure "darwin64-$arch-cc" no-shared no-tests no-engine no-module \
        --prefix="/opt/openssl" --libdir=lib --openssldir="/opt/openssl/ssl" \
        CC="${ccache_args:+ccache }$toolchain/bin/zig-clang -target $zig_arch-macos.13.3" \
        AR=llvm-ar-14 RANLIB=llvm-ranlib-14 CFLAGS="-O2 -DOPENSSL_NO_APPLE_CRYPTO_RANDOM" >&2 &&
      make -j "$(nproc)" build_libs >&2 &&
      make install_dev DESTDIR="$work/stage-$arch" >&2)
    echo "openssl $version" > "$work/stage-$arch/opt/openssl/SOURCE"
    mkdir -p "$target"
    mv "$work/stage-$arch/opt/openssl" "$target/$arch"
  done
  rm -rf "$work"
}

recipe_extra() { basename "$toolchain"; }
current_build "mac openssl"
