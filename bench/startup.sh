#!/usr/bin/env bash
# Start-up time of a program answering `--help` and `version`, timed as whole
# processes with hyperfine against named baselines:
#   /bin/true          the exec floor
#   empty_main exact   the loader floor: an empty main that loads exactly the
#                      shared libraries that plenk-admin loads
#   empty_main all     an empty main that loads every shared library of the
#                      programs' link line (the floor once all are used)
# Target: each program run within 2 ms of the loader floor.
#
# Usage: bench/startup.sh [extra hyperfine options]
# Environment: TRASKEL_BENCH_BUILD_DIR (default build-bench), RUNS (default 300).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TRASKEL_BENCH_BUILD_DIR:-build-bench}
runs=${RUNS:-300}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRASKEL_BENCH=ON >/dev/null
cmake --build "$build" --target plenk-admin empty_main >/dev/null

admin=$build/apps/plenk-admin
all=$build/bench/empty_main
exact=$build/bench/empty_main_exact

needed() { readelf -d "$1" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'; }
libs=()
for lib in $(needed "$admin"); do libs+=("-l:$lib"); done
"${CXX:-c++}" -O2 -o "$exact" bench/empty_main.cpp -Wl,--no-as-needed "${libs[@]}" -Wl,--as-needed
if [ "$(needed "$admin" | sort)" != "$(needed "$exact" | sort)" ]; then
  echo "startup: empty_main_exact does not load what plenk-admin loads" >&2
  exit 1
fi
echo "plenk-admin loads:    $(needed "$admin" | sort | tr '\n' ' ')"
echo "empty_main all loads: $(needed "$all" | sort | tr '\n' ' ')"
echo

report=$build/bench/startup.md
hyperfine --shell=none --warmup 20 --runs "$runs" --export-markdown "$report" "$@" \
  --command-name "exec floor: /bin/true" \
  --command-name "loader floor: empty_main exact" \
  --command-name "empty_main all" \
  --command-name "plenk-admin --help" \
  --command-name "plenk-admin version" \
  /bin/true "$exact" "$all" "$admin --help" "$admin version"
echo
cat "$report"
