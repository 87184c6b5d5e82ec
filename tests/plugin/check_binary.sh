#!/usr/bin/env bash
# The built plug-in exports exactly the five entry points and needs no shared library but the C
# library and the dynamic loader (the C++ runtime and OpenSSL are linked in). The GNU C library
# keeps its maths functions in libm, whose static form cannot go into a shared object.
set -euo pipefail
xpl="$1"

exports=$(nm -D --defined-only "$xpl" | awk '{print $3}' | sort | tr '\n' ' ')
expected="XPluginDisable XPluginEnable XPluginReceiveMessage XPluginStart XPluginStop "
if [ "$exports" != "$expected" ]; then
  echo "exported symbols: $exports"
  echo "expected:         $expected"
  exit 1
fi

# Only the test build trusts a test authority.
if grep -q "test-roots.pem" "$xpl"; then
  echo "the released plug-in must not read test-roots.pem"
  exit 1
fi

status=0
while read -r lib; do
  case "$lib" in
    libc.so.*|libm.so.*|ld-linux*.so.*) ;;
    *) echo "needs $lib"; status=1 ;;
  esac
done < <(readelf -d "$xpl" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
exit $status
