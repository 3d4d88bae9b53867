#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Prints ctest's summary and the output of failing tests; exits non-zero on any
# failure. Extra arguments go to ctest (for example -R Json).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# Let clones in other folders (CI) share the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build=${TRASKEL_BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRASKEL_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 300 "$@"
