#!/usr/bin/env bash
# Runs the end-to-end tests again and again on a busy machine, to find the ones that pass only when
# it is idle. Beside the tests a process keeps one core busy the whole time. First each end-to-end
# test alone ALONE times in a row, then the whole suite SUITE times under ctest -j JOBS. Every
# failure is reported with its test's output, kept in OUT; the exit status is 1 when any run failed.
# With --cpus LIST (a taskset list: 0-1) the tests and the busy process run on those processors
# only, as on a machine of that many cores; ctest's -j is then their number unless --jobs says.
#
#   bash scripts/load_test.sh [--build build/dev] [--alone 20] [--suite 5] [--jobs $(nproc)]
#                             [--only REGEX] [--out build/load] [--cpus 0-1]
#
# The build folder must be built already (scripts/test.sh's main build, or build/dev).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/dev alone=20 suite=5 jobs= only='^e2e_' out=build/load cpus=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2 ;;
    --alone) alone=$2 ;;
    --suite) suite=$2 ;;
    --jobs) jobs=$2 ;;
    --only) only=$2 ;;
    --out) out=$2 ;;
    --cpus) cpus=$2 ;;
    *) echo "load test: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
[ -f "$build/CTestTestfile.cmake" ] || { echo "load test: $build is no built CMake folder" >&2; exit 2; }
mkdir -p "$out"
pin=() cores=$(nproc)
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  cores=$(taskset -c "$cpus" nproc)
fi
jobs=${jobs:-$cores}

# One core kept busy: a shell loop that never sleeps, ended with this script.
"${pin[@]}" bash -c 'while :; do :; done' &
busy=$!
trap 'kill "$busy" 2>/dev/null || true' EXIT

failures=0
# One ctest run, its output kept in OUT/NAME.log; a failing run's output is printed with the failed
# tests named. Passing runs are named too unless QUIET is set.
run() {
  local name=$1
  shift
  local log="$out/$name.log"
  if "${pin[@]}" ctest --test-dir "$build" --output-on-failure "$@" > "$log" 2>&1; then
    [ -n "${quiet:-}" ] || echo "ok      $name ($(grep -o 'Total Test time (real) = *[0-9.]* sec' "$log" | grep -o '[0-9.]* sec'))"
    return 0
  fi
  failures=$((failures + 1))
  echo "FAILED  $name: $(grep -E '^\s*[0-9]+ - ' "$log" | tr -s ' ' | tr '\n' ';')"
  echo "------- output of $name ($log):"
  cat "$log"
  echo "------- end of $name"
  return 1
}

echo "load test: $cores cores, one kept busy, ctest -j $jobs; $(cut -d' ' -f1-3 /proc/loadavg) load at the start"
mapfile -t tests < <(ctest --test-dir "$build" -N -R "$only" | sed -n 's/^ *Test *#[0-9]*: //p')
[ "${#tests[@]}" -gt 0 ] || { echo "load test: no test matches $only" >&2; exit 2; }
for test in "${tests[@]}"; do
  [ "$alone" -gt 0 ] || break
  passed=0
  for i in $(seq 1 "$alone"); do
    if quiet=1 run "$test-alone-$i" -R "^$test\$"; then passed=$((passed + 1)); fi
  done
  echo "alone   $test: $passed of $alone passed"
done
for i in $(seq 1 "$suite"); do
  run "suite-$i" -j "$jobs" || true
done
echo "load test: $failures failed runs; $(cut -d' ' -f1-3 /proc/loadavg) load at the end"
[ "$failures" -eq 0 ]
