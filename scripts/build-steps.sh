# Sourced by the scripts that build the tree: configure and build with what
# a person at the terminal needs to see.
#
#   build_tree BUILD_DIR [CMAKE_OPTION...]
#
# On a terminal the build shows ninja's progress on one line, rewritten in
# place; elsewhere (CI, a log) its output is kept aside. When a step fails,
# the script says which one and prints the step's error output; the status
# is then non-zero.

build_tree() {
  local build=$1
  shift
  local log
  log=$(mktemp /tmp/traskel-build-XXXXXX.log) || return 1
  echo "Configuring the build in $build (cmake) ..."
  # This tree is for trying and testing the programs (the benchmarks build
  # a Release tree of their own), and a cold build of it on two cores must
  # stay cheap: -O1 costs a fifth less compile time than -O2, and the test
  # programs' own files, assertions run once, build at -O0 without debug
  # information for a quarter less. Line tables only in the rest: enough for
  # the file and line of a stack trace, at half the compile time and a tenth
  # of the size of full debug information. Files build in unity batches.
  # GCC collects its garbage only once a file's compiler holds half a
  # gigabyte (instead of an eighth): a tenth less compile time, at a peak of
  # about 1.2 GB for the largest batch.
  local gcc_memory="--param=ggc-min-expand=100 --param=ggc-min-heapsize=524288"
  if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG $gcc_memory" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    -DTRASKEL_UNITY=ON "-DTRASKEL_TEST_OPT=-O0;-g0" \
    "$@" >"$log" 2>&1; then
    echo "The configure step failed (cmake -S . -B $build); its output:" >&2
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  echo "Building (a first build takes several minutes; later ones reuse the compiler cache) ..."
  local status=0
  if [ -t 1 ]; then
    # ninja rewrites its progress line on a terminal and prints a failing
    # command with its compiler output.
    cmake --build "$build" -j "$(nproc)" || status=$?
  else
    cmake --build "$build" -j "$(nproc)" >"$log" 2>&1 || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    if [ ! -t 1 ]; then
      echo "The build's errors:" >&2
      # From the first failed command on (ninja marks it "FAILED:").
      if grep -q '^FAILED:' "$log"; then
        sed -n '/^FAILED:/,$p' "$log" | head -n 300 >&2
      else
        tail -n 100 "$log" >&2
      fi
    fi
    echo "The build step failed (cmake --build $build, status $status)." >&2
    rm -f "$log"
    return "$status"
  fi
  rm -f "$log"
  echo "Built: the programs are in $build/programs."
}
