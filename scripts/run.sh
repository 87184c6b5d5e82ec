#!/usr/bin/env bash
# The main job: builds the plug-in, the simulated host and the relay server, then flies three
# pilots in three simulated hosts on loopback, directly and through the relay (scripts/main_job.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/ccache.sh
cmake -G Ninja -S . -B build/main -DCMAKE_BUILD_TYPE=Release "${ccache_args[@]}" >/dev/null
cmake --build build/main --target corvane_xpl corvane-sim corvane-relay
CORVANE_BUILD_DIR="$PWD/build/main" exec python3 scripts/main_job.py
