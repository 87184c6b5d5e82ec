#!/usr/bin/env bash
# Makes, once, the Debian 11 root that the released Linux plug-in is built against, brings its
# OpenSSL up to date, and prints the root's path.
#
#   root=$(bash scripts/release_root.sh)
#
# The root is a minimal Debian 11 (glibc 2.31) made with debootstrap: the C library's development
# files, FreeType and zlib (the simulated host is built against the root too and runs in it), and
# two static libraries in /opt:
#   /opt/libcxx   libc++ and libc++abi of the LLVM version of this machine's clang: Debian's own
#                 (libc++-N-dev, position-independent), whose calls into the C library are bound to
#                 the root's glibc when the plug-in is linked; refreshed when the package changes
#   /opt/openssl  the newest OpenSSL 3.0 of Debian 12 and its security updates, built here from
#                 Debian's source against the root's C library, with only what the plug-in uses
# It lives outside the checkout, in $CORVANE_ROOT_CACHE (/var/cache/corvane-release-root), in a
# folder named after a digest of its package list, its recipe and the clang version: a change to
# them makes a new root, and every later run (CI clones afresh each time) reuses it. Making it
# takes a few minutes and 0.5 GB; the two newest roots are kept.
# Needs root (or sudo) for debootstrap and chroot, and Debian's archive.
set -euo pipefail
script=$(realpath "$0")
[ "$(id -u)" -eq 0 ] || exec sudo -E bash "$script" "$@"
cd "$(dirname "$script")/.."
source scripts/packages.sh
source scripts/ccache.sh

cache="${CORVANE_ROOT_CACHE:-/var/cache/corvane-release-root}"
mirror="${CORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
security_mirror="${CORVANE_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}"
# In the root: what the builds against it and the simulated host need.
# (libstdc++ only for CMake's first check of the compiler; the builds use libc++.)
root_packages=(libc6-dev libgcc-10-dev linux-libc-dev libstdc++-10-dev libfreetype-dev zlib1g-dev)

install_packages debootstrap clang make perl python3 xz-utils ccache >&2
llvm_major=$(clang -dumpversion | cut -d. -f1)
install_packages "libc++-$llvm_major-dev" "libc++abi-$llvm_major-dev" >&2

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C DEBIAN_FRONTEND=noninteractive "$@"; }

# A version of a package's source from the root's Debian 12 source lists, downloaded and checked
# against the signed lists' digest: prints the original tarball's path.
fetch_source() {
  local package=$1 version=$2 tarball digest
  in_root sh -c "mkdir -p /src && chown _apt /src && cd /src && apt-get source --download-only -q '$package=$version'" >&2 || true
  tarball=$(in_root apt-cache showsrc "$package" | awk -v want="$version" '
    /^Package:/ {version = ""} /^Version:/ {version = $2}
    /^Checksums-Sha256:/ {on = 1; next} /^[^ ]/ {on = 0}
    on && version == want && $3 ~ /\.orig\.tar\.[a-z]+$/ {print $1, $3; exit}')
  digest=${tarball%% *}
  tarball="$root/src/${tarball#* }"
  [ -f "$tarball" ] && echo "$digest  $tarball" | sha256sum -c --quiet >&2 || {
    echo "release root: cannot fetch the source of $package $version" >&2; return 1; }
  echo "$tarball"
}

newest_source() { in_root apt-cache showsrc "$1" | awk '/^Version:/ {print $2}' | sort -V | tail -1; }

make_root() {
  local tmp="$root.tmp"
  rm -rf "$tmp"
  echo "release root: making a Debian 11 root in $root" >&2
  local packages
  packages=$(IFS=,; echo "${root_packages[*]}")
  debootstrap --variant=minbase --include="$packages" bullseye "$tmp" "$mirror" >&2
  cat > "$tmp/etc/apt/sources.list" <<EOF
deb $mirror bullseye main
deb $mirror bullseye-updates main
deb $security_mirror bullseye-security main
deb-src $mirror bookworm main
deb-src $security_mirror bookworm-security main
EOF
  root="$tmp"
  in_root apt-get update -q >&2
  in_root apt-get -y -q upgrade >&2
  in_root apt-get clean
  # The linker sees the root from outside: its links must not point into this machine's /lib.
  find "$tmp/usr/lib" "$tmp/usr/lib64" -type l -lname '/*' -print0 |
    while IFS= read -r -d '' link; do
      ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$tmp$(readlink "$link")")" "$link"
    done
  root="$cache/bullseye-$key"
  mv "$tmp" "$root"
}

# /opt/libcxx names the libc++ of this machine's clang (Debian's package, the same LLVM release as
# the compiler): its headers and static libraries, copied into /opt/libcxx-VERSION.
update_libcxx() {
  local version llvm="/usr/lib/llvm-$llvm_major" folder current
  version=$(dpkg-query -W -f='${Version}' "libc++-$llvm_major-dev")
  folder="libcxx-${version//:/_}"
  current=$(readlink "$root/opt/libcxx" || true)
  [ "$current" = "$folder" ] && return 0
  rm -rf "$root/opt/$folder"
  mkdir -p "$root/opt/$folder/include" "$root/opt/$folder/lib"
  cp -R "$llvm/include/c++" "$root/opt/$folder/include/"
  cp "$llvm/lib/libc++.a" "$llvm/lib/libc++abi.a" "$root/opt/$folder/lib/"
  echo "libc++ $version (libc++-$llvm_major-dev)" > "$root/opt/$folder/SOURCE"
  ln -sfn "$folder" "$root/opt/libcxx.new"
  [ -L "$root/opt/libcxx" ] || rm -rf "$root/opt/libcxx"
  mv -T "$root/opt/libcxx.new" "$root/opt/libcxx"
  # The one before stays for a build that may still use it.
  for old in "$root"/opt/libcxx-*; do
    case "$old" in "$root/opt/$folder" | "$root/opt/$current") ;; *) rm -rf "$old" ;; esac
  done
}

# OpenSSL VERSION into /opt/openssl-VERSION. Built with the prefix /opt/openssl as the root sees it,
# so the paths compiled into the library name nothing of this machine.
build_openssl() {
  local version=$1 tarball work
  tarball=$(fetch_source openssl "$version") || return 1
  work=$(mktemp -d)
  tar -xf "$tarball" -C "$work" --strip-components=1 && rm -rf "$root/src" &&
    (cd "$work" && ./Configure linux-x86_64 no-shared no-tests --prefix=/opt/openssl --libdir=lib \
        --openssldir=/usr/lib/ssl CC="${ccache_args:+ccache }clang" CFLAGS="--sysroot=$root -O2 -fPIC" >&2 &&
      make -j "$(nproc)" build_libs >&2 &&
      make install_dev DESTDIR="$work/stage" >&2) &&
    rm -rf "$root/opt/openssl-$version" &&
    mv "$work/stage/opt/openssl" "$root/opt/openssl-$version"
  local built=$?
  rm -rf "$work"
  return $built
}

# /opt/openssl names the newest OpenSSL of Debian 12; a newer one than the root has is built. When that
# fails (the archive is unreachable, a file is missing there), the one the root has stays.
update_openssl() {
  local version current
  current=$(readlink "$root/opt/openssl" || true)
  if ! in_root apt-get update -q >/dev/null 2>&1 || ! version=$(newest_source openssl) || [ -z "$version" ]; then
    [ -n "$current" ] && { echo "release root: Debian's archive unreachable, $current stays" >&2; return 0; }
    echo "release root: Debian's archive unreachable" >&2; return 1
  fi
  [ "$current" = "openssl-$version" ] && return 0
  echo "release root: building OpenSSL $version" >&2
  if ! build_openssl "$version"; then
    [ -n "$current" ] && { echo "release root: OpenSSL $version could not be built, $current stays" >&2; return 0; }
    return 1
  fi
  ln -sfn "openssl-$version" "$root/opt/openssl.new"
  mv -T "$root/opt/openssl.new" "$root/opt/openssl"
  # The one before stays for a build that may still use it.
  for old in "$root"/opt/openssl-*; do
    case "$old" in "$root/opt/openssl-$version" | "$root/opt/$current") ;; *) rm -rf "$old" ;; esac
  done
}

# The root's name: a digest of what makes it (the package list, the function that makes the root,
# the clang version), so that a change to any of them makes a new root.
key=$( { printf '%s\n' "${root_packages[@]}" "clang $llvm_major"; declare -f make_root; } |
  sha256sum | cut -c1-12)
root="$cache/bullseye-$key"

mkdir -p "$cache"
exec 9>>"$cache/.lock"
flock 9
rm -rf "$cache"/*.tmp  # what a run that failed left
[ -d "$root" ] || make_root
update_libcxx
update_openssl
touch "$root"
# Older roots beyond the two most recently used go.
ls -1dt "$cache"/bullseye-* 2>/dev/null | grep -v '\.tmp$' | tail -n +3 | while read -r old; do rm -rf "$old"; done
echo "$root"
