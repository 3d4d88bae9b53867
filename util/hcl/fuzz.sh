#!/bin/sh
# Builds the HCL reader's libFuzzer target with clang-14 and runs it on the
# seed corpus. Usage: util/hcl/fuzz.sh [seconds] (default 60). New inputs go
# to a scratch directory; crashes are written to the working directory.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=${TRASKEL_FUZZ_BUILD:-$src/build-fuzz}
seconds=${1:-60}
CC=clang-14 CXX=clang++-14 cmake -S "$src" -B "$build" -G Ninja -DTRASKEL_FUZZ=ON \
  -DTRASKEL_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target traskel_hcl_fuzz
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$build/util/hcl/traskel_hcl_fuzz" -max_total_time="$seconds" -max_len=4096 \
  -jobs="${FUZZ_JOBS:-1}" -workers="${FUZZ_JOBS:-1}" "$scratch" "$here/corpus"
