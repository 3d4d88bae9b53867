#!/bin/sh
# Builds the libFuzzer targets (every *_fuzz.cpp) with clang-16 and runs each
# on its seed corpus, one after another, then prints one summary line per
# target: executions, coverage and corpus size at the end.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target ...]
# Targets are named by stem (hcl, cnf, ...). New inputs go to a scratch
# directory; a crashing input is written to the working directory.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${TRASKEL_FUZZ_BUILD:-$src/build-fuzz}
seconds=${1:-60}
[ $# -gt 0 ] && shift
CC=clang-16 CXX=clang++-16 cmake -S "$src" -B "$build" -G Ninja -DTRASKEL_FUZZ=ON \
  -DTRASKEL_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
targets=""
while IFS='=' read -r target corpus; do
  stem=${corpus##*/}
  if [ $# -gt 0 ]; then
    case " $* " in *" $stem "*) ;; *) continue ;; esac
  fi
  targets="$targets $target"
  echo "$target $corpus" >>"$scratch/list"
done <"$build/fuzzers.txt"
[ -n "$targets" ] || { echo "fuzz.sh: no such target: $*" >&2; exit 2; }
# shellcheck disable=SC2086
cmake --build "$build" --target $targets
while read -r target corpus; do
  mkdir -p "$scratch/$target"
  echo "== $target ($seconds s)"
  "$build/$(cd "$build" && find . -name "$target" -type f | head -n1)" \
    -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    "$scratch/$target" "$corpus" >"$scratch/$target.log" 2>&1 || {
    tail -n 40 "$scratch/$target.log"; exit 1; }
  done_line=$(grep -o 'DONE .*' "$scratch/$target.log" | tail -n1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$target.log")
  echo "$target: $runs runs; $done_line" >>"$scratch/summary"
done <"$scratch/list"
cat "$scratch/summary"
