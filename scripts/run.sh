#!/usr/bin/env bash
# The main job: builds the plug-in and the simulated host, then flies two pilots together in two
# simulated hosts on loopback (see scripts/main_job.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -G Ninja -S . -B build/main -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/main --target corvane_xpl corvane-sim
CORVANE_BUILD_DIR="$PWD/build/main" exec python3 scripts/main_job.py
