#!/usr/bin/env bash
# Builds the relay server's Debian package: the binary, its systemd unit (own user, read-only
# system, its data folder the only one it writes), a default configuration, an empty keys file,
# a man page made from --help, its copyright and changelog (lintian finds no error in it).
#
#   scripts/package_relay.sh [--build DIR] [--out DIR]
#
# --build: a configured build folder whose corvane-relay to take (default: a Release build of its
# own in build/relay-release); --out: where the .deb goes (default: out/). Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."

build="" out="out"
while [ $# -gt 0 ]; do
  case "$1" in
    --build|--out)
      [ $# -ge 2 ] || { echo "$1 needs a folder" >&2; exit 2; }
      if [ "$1" = --build ]; then build="$2"; else out="$2"; fi
      shift 2 ;;
    *) echo "usage: scripts/package_relay.sh [--build DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done

if [ -z "$build" ]; then
  build=build/relay-release
  cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target corvane-relay >/dev/null
relay="$build/server/corvane-relay"

version=$("$relay" --version | awk '{print $2}')
arch=$(dpkg --print-architecture)
package="corvane-relay_${version}-1_${arch}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/$package"
d=server/debian

install -D -m 755 "$relay" "$root/usr/sbin/corvane-relay"
strip --strip-unneeded "$root/usr/sbin/corvane-relay"
install -D -m 644 "$d/corvane-relay.service" "$root/lib/systemd/system/corvane-relay.service"
install -D -m 644 "$d/sysusers.conf" "$root/usr/lib/sysusers.d/corvane-relay.conf"
install -D -m 644 "$d/tmpfiles.conf" "$root/usr/lib/tmpfiles.d/corvane-relay.conf"
install -D -m 644 "$d/relay.conf" "$root/etc/corvane-relay/relay.conf"
install -D -m 644 "$d/keys.txt" "$root/etc/corvane-relay/keys.txt"
install -D -m 644 server/README.md "$root/usr/share/doc/corvane-relay/README.md"
install -D -m 644 "$d/copyright" "$root/usr/share/doc/corvane-relay/copyright"
# A new version needs its changelog entry first.
changelog_version=$(sed -n '1s/^corvane-relay (\([^)]*\)).*/\1/p' "$d/changelog")
[ "$changelog_version" = "${version}-1" ] || { echo "server/debian/changelog starts with $changelog_version, not ${version}-1" >&2; exit 1; }
gzip -9n < "$d/changelog" > "$root/usr/share/doc/corvane-relay/changelog.Debian.gz"
chmod 644 "$root/usr/share/doc/corvane-relay/changelog.Debian.gz"
install -D -m 644 "$d/lintian-overrides" "$root/usr/share/lintian/overrides/corvane-relay"
mkdir -p "$root/usr/share/man/man8"
help2man --no-info --section 8 --source "XP Corvane" \
  --name "the relay server of XP Corvane: traffic relay, liveries and update files" \
  "$root/usr/sbin/corvane-relay" | gzip -9n > "$root/usr/share/man/man8/corvane-relay.8.gz"

# The shared libraries it needs, as Debian's own tool works them out.
mkdir -p "$work/src/debian"
printf 'Source: corvane-relay\n\nPackage: corvane-relay\nArchitecture: any\n' > "$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O "-e$root/usr/sbin/corvane-relay" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')

mkdir -p "$root/DEBIAN"
install -m 755 "$d/postinst" "$d/prerm" "$d/postrm" "$root/DEBIAN/"
printf '/etc/corvane-relay/relay.conf\n/etc/corvane-relay/keys.txt\n' > "$root/DEBIAN/conffiles"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' md5sum) > "$root/DEBIAN/md5sums"
cat > "$root/DEBIAN/control" <<CONTROL
Package: corvane-relay
Version: ${version}-1
Architecture: ${arch}
Maintainer: XP Corvane developers <relay@orbalan.net>
Section: net
Priority: optional
Depends: ${depends}, systemd
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Description: relay server of XP Corvane
 The traffic relay of the XP Corvane multiplayer plug-in for X-Plane, with
 the livery store, the plug-in's update files, the group's map page, /healthz
 and /metrics (Prometheus), run as a systemd service under its own user.
CONTROL

mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out/$package.deb" >/dev/null
echo "$out/$package.deb"
