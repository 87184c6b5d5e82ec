#!/usr/bin/env bash
# Checks the relay's Debian package as an administrator meets it: what it declares and holds,
# installed into a scratch root (dpkg --root) with its user, permissions and conffiles, its unit
# as systemd reads it (systemd-analyze verify, and the hardening score), its default
# configuration accepted by the installed binary, which then serves /healthz, and its removal.
#
#   tests/package/check_relay_package.sh out/corvane-relay_VERSION-1_ARCH.deb
set -euo pipefail
# Text is matched from a variable, never from a pipe: "grep -q" stops reading at its first match,
# and under pipefail the writer it leaves behind (SIGPIPE) would fail the check.
deb=$(realpath "$1")
fail() { echo "relay package: $*" >&2; exit 1; }
work=$(mktemp -d)
relay_pid=""
cleanup() {
  [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "-- dpkg-deb --info"
info=$(dpkg-deb --info "$deb")
echo "$info" | sed -n '/Package:/,$p'
for field in "Package: corvane-relay" "Depends: .*libc6" "Depends: .*libstdc++6" "Depends: .*systemd"; do
  grep -q "^ $field" <<< "$info" || fail "no '$field' in the control file"
done

echo "-- lintian"
# No error and no warning (server/debian/lintian-overrides names the two it accepts, and why).
lintian --fail-on error,warning "$deb" || fail "lintian finds fault with the package"

echo "-- dpkg-deb --contents"
contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $6}')
echo "$contents"
for entry in "-rwxr-xr-x ./usr/sbin/corvane-relay" "-rw-r--r-- ./lib/systemd/system/corvane-relay.service" \
             "-rw-r--r-- ./etc/corvane-relay/relay.conf" "-rw-r--r-- ./etc/corvane-relay/keys.txt" \
             "-rw-r--r-- ./usr/lib/sysusers.d/corvane-relay.conf" "-rw-r--r-- ./usr/lib/tmpfiles.d/corvane-relay.conf" \
             "-rw-r--r-- ./usr/share/man/man8/corvane-relay.8.gz"; do
  grep -qxF -- "$entry" <<< "$contents" || fail "the package lacks '$entry'"
done
[ "$(dpkg-deb --field "$deb" Version)" = "$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/sbin/corvane-relay > "$work/relay" && chmod +x "$work/relay" && "$work/relay" --version | awk '{print $2}')-1" ] \
  || fail "the package's version is not the binary's"

echo "-- install into a scratch root"
root="$work/root"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info" "$root/lib/systemd" "$root/bin"
touch "$root/var/lib/dpkg/status"
# What systemd needs to read the unit there: the system's own units and the reload command.
cp -a /lib/systemd/system "$root/lib/systemd/"
cp /bin/kill "$root/bin/"
# The libraries come from the machine itself; the scratch root has no package database for them.
dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null -i "$deb"
grep -q "^Status: install ok installed" <<< "$(dpkg --root="$root" -s corvane-relay)" || fail "not installed"
grep -q "^corvane-relay:x:[0-9]*:[0-9]*:" "$root/etc/passwd" || fail "no user corvane-relay"
gid=$(awk -F: '$1 == "corvane-relay" {print $3}' "$root/etc/group")
[ "$(stat -c '%a %u %g' "$root/etc/corvane-relay/keys.txt")" = "640 0 $gid" ] || fail "keys.txt is not 0640 root:corvane-relay"
[ "$(stat -c '%a %u %g' "$root/etc/corvane-relay")" = "750 0 $gid" ] || fail "/etc/corvane-relay is not 0750 root:corvane-relay"
grep -q "/etc/corvane-relay/keys.txt [0-9a-f]*" <<< "$(dpkg --root="$root" --status corvane-relay)" || fail "keys.txt is no conffile"

echo "-- systemd-analyze verify"
# The man page the unit names is checked from the package below: a machine may keep dpkg from
# installing manuals (path-exclude), in a scratch root too.
# It only warns about a value it cannot parse: any word from it is a failure.
verify=$(systemd-analyze verify --man=no --root="$root" /lib/systemd/system/corvane-relay.service 2>&1) \
  && [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
systemd-analyze security --offline=yes --root="$root" --threshold=25 corvane-relay.service | tail -1

echo "-- the installed binary with the default configuration"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man8/corvane-relay.8.gz > "$work/relay.8.gz"
grep -q -- "--drain-ms" <<< "$(man -l "$work/relay.8.gz" 2>/dev/null)" || fail "the man page misses options"
grep -q -- "--config" <<< "$("$root/usr/sbin/corvane-relay" --help)" || fail "--help misses options"
echo "-- --check-config on the packaged configuration and on a broken one"
checked=$("$root/usr/sbin/corvane-relay" --check-config --config "$root/etc/corvane-relay/relay.conf" \
  --keys "$root/etc/corvane-relay/keys.txt" --data "$work/data") || { echo "$checked"; fail "--check-config refused the packaged configuration"; }
echo "$checked" | tail -3
grep -qx "configuration OK" <<< "$checked" || fail "--check-config did not say OK"
grep -q "^# warning: no TLS on an address beyond this machine" <<< "$checked" || fail "--check-config did not warn of plain ws"
sed 's|^listen = .*|listen = [::]  # every address|' "$root/etc/corvane-relay/relay.conf" > "$work/broken.conf"
status=0
broken=$("$root/usr/sbin/corvane-relay" --check-config --config "$work/broken.conf" 2>&1) || status=$?
echo "$broken"
[ "$status" = 2 ] || fail "--check-config on a broken configuration exited $status, not 2"
line=$(grep -n '^listen = ' "$work/broken.conf" | cut -d: -f1)
grep -qxF "$work/broken.conf line $line: --listen needs HOST:PORT, not '[::]'" <<< "$broken" \
  || fail "--check-config did not name the broken line"
mkdir -p "$work/data"
# The packaged settings, with the paths of the scratch root and a free loopback port.
"$root/usr/sbin/corvane-relay" --config "$root/etc/corvane-relay/relay.conf" --keys "$root/etc/corvane-relay/keys.txt" \
  --data "$work/data" --listen 127.0.0.1:0 2> "$work/relay.log" &
relay_pid=$!
for _ in $(seq 50); do grep -q "listening on" "$work/relay.log" && break; sleep 0.1; done
port=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$work/relay.log")
[ -n "$port" ] || { cat "$work/relay.log"; fail "the relay did not start with the packaged configuration"; }
[ "$(python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$port/healthz', timeout=5).status)")" = 200 ] \
  || fail "/healthz did not answer 200"
kill -TERM "$relay_pid"
wait "$relay_pid" || fail "the relay did not stop cleanly"
relay_pid=""
grep -q " stopping$" "$work/relay.log" || fail "no stopping line"
cat "$work/relay.log"

echo "-- purge"
dpkg --root="$root" --force-script-chrootless --log=/dev/null --purge corvane-relay
[ ! -e "$root/usr/sbin/corvane-relay" ] && [ ! -e "$root/etc/corvane-relay/relay.conf" ] || fail "files left after purge"
echo "relay package: all checks passed"
