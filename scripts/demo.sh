#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs the demo: three
# simulated hosts, and the programs over them (tests/demo/cluster-demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build=${TRASKEL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
exec tests/demo/cluster-demo.sh "$build"
