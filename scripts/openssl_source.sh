# Sourced by the scripts that build OpenSSL for another system (mingw_openssl.sh, mac_openssl.sh):
# the source of the newest OpenSSL of Debian 12 and its security updates, fetched with apt-get from
# Debian's source lists (kept in a folder of the calling script's cache, $cache, not in the
# machine's own apt lists) and checked against the digest the signed lists give.
mirror="${CORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
security_mirror="${CORVANE_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}"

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
    echo "openssl: cannot fetch the source of openssl $version" >&2; return 1; }
  echo "$tarball"
}

# The OpenSSL build to use, in $cache: "openssl-VERSION-KEY" for the newest version, which
# `build VERSION FOLDER` (the caller's) makes when it is missing, KEY being a digest of the version
# and the caller's recipe (its functions named after the version, and what else it prints to
# `recipe_extra`). Without Debian's archive, the most recent build stays in use. Keeps the two most
# recently used builds. Prints the build's folder.
current_build() {
  local name=$1 version prefix key
  mkdir -p "$cache"
  exec 9>>"$cache/.lock"
  flock 9
  rm -rf "$cache"/*.tmp
  if apt_sources && version=$(newest_version) && [ -n "$version" ]; then
    key=$({ echo "$version"; recipe_extra; declare -f build fetch_source; } | sha256sum | cut -c1-12)
    prefix="$cache/openssl-$version-$key"
    if [ ! -d "$prefix" ]; then
      echo "$name: building OpenSSL $version into $prefix" >&2
      build "$version" "$prefix.tmp"
      mv "$prefix.tmp" "$prefix"
    fi
  else
    prefix=$(ls -1dt "$cache"/openssl-* 2>/dev/null | grep -v '\.tmp$' | head -1 || true)
    [ -n "$prefix" ] || { echo "$name: Debian's archive unreachable and nothing built yet" >&2; return 1; }
    echo "$name: Debian's archive unreachable, $(basename "$prefix") stays" >&2
  fi
  touch "$prefix"
  ls -1dt "$cache"/openssl-* 2>/dev/null | grep -v '\.tmp$' | tail -n +3 | while read -r old; do rm -rf "$old"; done
  exec 9>&-
  echo "$prefix"
}
