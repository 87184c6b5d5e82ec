# Sourced by the build scripts (from the checkout's top folder): every build compiles through
# ccache, whose cache outlives the checkout, so that a fresh clone (as CI makes for every run)
# recompiles only what changed. Sets ccache_args, the CMake options that turn it on.
#
# The cache: CCACHE_DIR when set; else /var/cache/corvane-ccache when it can be created or written
# (root, as CI runs), bounded to 6 GB; else ccache's own default in the home folder.
ccache_args=()
if command -v ccache >/dev/null; then
  if [ -z "${CCACHE_DIR:-}" ]; then
    shared_cache=/var/cache/corvane-ccache
    if mkdir -p "$shared_cache" 2>/dev/null && [ -w "$shared_cache" ]; then
      export CCACHE_DIR="$shared_cache"
      # A tree of the whole project takes about 0.1 GB there (compressed), so this leaves room for
      # many revisions and for other checkouts; ccache drops the least recently used entries beyond it.
      ccache --max-size=6G >/dev/null
    fi
  fi
  # Paths inside the checkout are hashed relative to it, and the build folder's own path is left
  # out, so two clones in different folders share their entries.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  ccache_args=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
