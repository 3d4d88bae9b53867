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
# Most tests of the world wait on their hosts, timers and sockets far more
# than they compute: on a machine of few cores, four at once keep its cores
# busy where one a core would leave them idle.
jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4
. scripts/build-steps.sh
build_tree "$build" -DTRASKEL_TESTS=ON
# The test world runs programs of the tree as other users (simulated hosts,
# the dravik user): reach-tree lets them reach the checkout and the build tree
# wherever these lie, without changing a mode on the machine.
src=$PWD
cd "$build"
# Every test program writes its skipped cases here (tests/support/
# skip_guard.cpp), some of them as other users; the summary at the end reads
# them and ctest's own list of skipped tests.
skips=$PWD/Testing/skips
rm -rf "$skips" && mkdir -p "$skips" && chmod 1777 "$skips"
export TRASKEL_SKIP_LOG=$skips
status=0
"$src/tests/world/reach-tree" --path "$src" --path "$PWD" -- \
  ctest --output-on-failure -j "$jobs" --timeout 300 --output-junit "$PWD/Testing/junit.xml" "$@" || status=$?
# Under CI=true a skip that tests/ci_skips.txt does not allow fails the run.
/usr/bin/python3 "$src/scripts/skip-summary" "$skips" "$PWD/Testing/junit.xml" || status=1
if [ "$status" -ne 0 ]; then
  cat >&2 <<HINT

To run one test program again (names as ctest lists them above):
  scripts/test.sh -R '^NAME\$'
or, without building again:
  cd $build && ctest -R '^NAME\$' --output-on-failure
and one test case of a program: add --gtest_filter='Suite.Case' to the
program in $build (a world program needs root, as ctest runs it).
HINT
fi
exit "$status"
