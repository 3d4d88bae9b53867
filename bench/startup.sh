#!/usr/bin/env bash
# Start-up time of plenk-admin answering `version` and `--help`, and of its
# shell completion, timed as whole processes with hyperfine against named
# baselines:
#   /bin/true            the exec floor
#   floor: version       an empty main linked against only what `version`
#                        needs: the C and C++ runtimes and fmt
#   floor: version + L   the same with one more library L of the program's
#                        link line, one line per library: what L costs
#   floor: exact         an empty main that loads exactly the shared
#                        libraries that plenk-admin loads
#   floor: all           an empty main that loads every shared library of
#                        the programs' link line (the floor once all are used)
#   completion           `source <(plenk-admin completion bash)` and one
#                        completion request, in one bash, against bash alone
# Targets: `version` within 2 ms of "floor: version"; completion within 20 ms
# of bash alone.
#
# On a loaded machine wall times are noisy: CALLGRIND=1 also counts each
# command's instructions (valgrind --tool=callgrind), loading and relocation
# included, which the load does not change.
#
# Usage: bench/startup.sh [extra hyperfine options]
# Environment: TRASKEL_BENCH_BUILD_DIR (default build-bench), RUNS (default
# 300), JOBS (build jobs, default 2), CALLGRIND.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TRASKEL_BENCH_BUILD_DIR:-build-bench}
runs=${RUNS:-300}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRASKEL_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target plenk-admin empty_main >/dev/null

admin=$build/programs/plenk-admin
all=$build/bench/empty_main
exact=$build/bench/empty_main_exact
floors=$build/bench/floors
mkdir -p "$floors"

needed() { readelf -d "$1" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'; }
link_empty() {  # OUT LIBRARY...
  local out=$1 libs=()
  shift
  for lib in "$@"; do libs+=("-l:$lib"); done
  "${CXX:-c++}" -O2 -o "$out" bench/empty_main.cpp -Wl,--no-as-needed "${libs[@]}" -Wl,--as-needed
}

mapfile -t admin_libs < <(needed "$admin")
link_empty "$exact" "${admin_libs[@]}"
if [ "$(needed "$admin" | sort)" != "$(needed "$exact" | sort)" ]; then
  echo "startup: empty_main_exact does not load what plenk-admin loads" >&2
  exit 1
fi
base=()
extra=()
for lib in "${admin_libs[@]}"; do
  case $lib in
    libc.so.* | libm.so.* | libstdc++.so.* | libgcc_s.so.* | libfmt.so.*) base+=("$lib") ;;
    *) extra+=("$lib") ;;
  esac
done
link_empty "$floors/version" "${base[@]}"
names=("exec floor: /bin/true" "floor: version")
commands=(/bin/true "$floors/version")
for lib in "${extra[@]}"; do
  link_empty "$floors/${lib%%.so*}" "${base[@]}" "$lib"
  names+=("floor: version + ${lib%%.so*}")
  commands+=("$floors/${lib%%.so*}")
done
names+=("floor: exact" "floor: all" "plenk-admin --help" "plenk-admin version")
commands+=("$exact" "$all" "$admin --help" "$admin version")

# One completion request after sourcing the script, in one bash.
completion=$floors/completion.sh
cat >"$completion" <<EOF
source <('$admin' completion bash) && COMP_WORDS=(plenk-admin list-n) COMP_CWORD=1 &&
  _plenk_admin && [ "\${COMPREPLY[*]}" = list-nodes ]
EOF
bash --norc --noprofile "$completion" || { echo "startup: the completion request failed" >&2; exit 1; }
names+=("bash alone" "completion: source and one request")
commands+=("bash --norc --noprofile -c true" "bash --norc --noprofile $completion")

echo "plenk-admin loads:    ${admin_libs[*]}"
echo "floor: version loads: ${base[*]}"
echo "empty_main all loads: $(needed "$all" | sort | tr '\n' ' ')"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

report=$build/bench/startup.md
args=()
for name in "${names[@]}"; do args+=(--command-name "$name"); done
hyperfine -N --warmup 20 --runs "$runs" --export-markdown "$report" "$@" "${args[@]}" "${commands[@]}"
echo
cat "$report"

if [ -n "${CALLGRIND:-}" ]; then
  echo
  echo "Instructions (callgrind, loader included):"
  for i in "${!commands[@]}"; do
    case ${names[$i]} in bash* | completion*) continue ;; esac
    # shellcheck disable=SC2086
    n=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null ${commands[$i]} 2>&1 >/dev/null |
      sed -n 's/.*Collected : *\([0-9]*\).*/\1/p')
    printf '  %-40s %12s\n' "${names[$i]}" "$n"
  done
fi
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
