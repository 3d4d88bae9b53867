#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs the demo: three
# simulated hosts, and the programs over them (tests/demo/cluster-demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build=${TRASKEL_BUILD_DIR:-build}
. scripts/build-steps.sh
build_tree "$build"
exec tests/demo/cluster-demo.sh "$build"
