#!/usr/bin/env bash
# Runs bench/ssh_bench (as root: it starts a test host) and prints each
# measurement as a ratio to its baseline:
#   one remote command through the master vs `ssh -S <socket> host true` (target <= 1.1)
#   SendFile and ReadFileStream vs scp of the same file (target >= 0.9)
# Each measurement is repeated three times, interleaved at random with the
# others so that the state of the machine (load, disk writeback) weighs on
# both sides alike, and the means are compared. Extra arguments go to the
# benchmark program (for example --benchmark_filter=RemoteTrue).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TRASKEL_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRASKEL_BENCH=ON >/dev/null
cmake --build "$build" --target ssh_bench >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
TRASKEL_SOURCE_DIR=$PWD "$build/bench/ssh_bench" --benchmark_format=json \
  --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true "$@" >"$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
# With --benchmark_repetitions the means stand for the runs.
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "aggregate":
        if b.get("aggregate_name") == "mean":
            runs[b["run_name"]] = b
    elif b["run_name"] not in runs or runs[b["run_name"]].get("run_type") != "aggregate":
        runs[b["run_name"]] = b
def t(name): return runs[name]["real_time"] if name in runs else None
def bps(name): return runs[name].get("bytes_per_second") if name in runs else None
tty = t("BM_RemoteTrue_ManualMuxTerminal/min_time:3.000/real_time")
mux, ours, fresh = t("BM_RemoteTrue_ManualMux/min_time:3.000/real_time"), \
    t("BM_RemoteTrue_ControlMaster/min_time:3.000/real_time"), \
    t("BM_RemoteTrue_FreshLogin/min_time:3.000/real_time")
if mux and ours:
    print(f"remote true: {ours:.1f} ms through the master, {mux:.1f} ms by hand "
          f"(ratio {ours / mux:.2f}, target <= 1.1), {tty or 0:.1f} ms by hand with a remote "
          f"terminal (ratio {ours / (tty or ours):.2f}), {fresh or 0:.1f} ms by a fresh login")
for ours_name, base_name in (("BM_SendFile", "BM_ScpUpload"), ("BM_ReadFileStream", "BM_ScpDownload")):
    for name in sorted(n for n in runs if n.startswith(ours_name + "/")):
        size = name.split("/")[1]
        base = base_name + name[len(ours_name):]
        if bps(name) and bps(base):
            mem = runs[name].get("peak_rss_growth_mb", 0)
            print(f"{ours_name[3:]} {int(size) >> 20} MiB: {bps(name) / 2**20:.0f} MiB/s vs scp "
                  f"{bps(base) / 2**20:.0f} MiB/s (ratio {bps(name) / bps(base):.2f}, target >= 0.9), "
                  f"peak memory +{mem:.0f} MiB")
for name in sorted(n for n in runs if n.startswith("BM_ReadFile/")):
    r = runs[name]
    print(f"ReadFile {int(r['content_mb'])} MiB: peak memory +{r.get('peak_rss_growth_mb', 0):.0f} MiB")
PY
