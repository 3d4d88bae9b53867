#!/usr/bin/env bash
# Installs what is missing, builds the programs, starts three simulated hosts
# and opens a shell as the test user with the programs on PATH and the hosts
# registered, to try the commands by hand. Leaving the shell stops the hosts.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build=${TRASKEL_BUILD_DIR:-build}
. scripts/build-steps.sh
build_tree "$build"
exec tests/demo/cluster-demo.sh --try "$build"
