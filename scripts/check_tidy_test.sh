#!/usr/bin/env bash
# scripts/check-tidy in a small CMake project of its own, built in a unity
# batch with this tree's .clang-tidy: a finding on a changed line fails and
# is named, one on a line the change did not touch is left alone.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v clang-tidy-16 >/dev/null || { echo "FAIL: clang-tidy-16 is missing"; exit 1; }

t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failures=0
git() { command git -c user.name=t -c user.email=t@t -c init.defaultBranch=main -c safe.directory='*' "$@"; }

repo=$t/repo
mkdir -p "$repo/scripts"
cp "$here/check-tidy" "$here/compile-alone" "$here/change-base.sh" "$repo/scripts/"
cp "$here/../.clang-tidy" "$repo/"
cd "$repo"
cat >CMakeLists.txt <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(t CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
add_library(l STATIC a.cpp b.cpp)
set_target_properties(l PROPERTIES UNITY_BUILD ON)
EOF
printf 'b/\n' >.gitignore
# A finding that predates the change: find with a one-character string.
printf '#include <string>\nbool A(const std::string& s) { return s.find("a") == 0; }\n' >a.cpp
printf 'int B() { return 1; }\n' >b.cpp
git init -q . && git add . && git commit -qm start
git commit -q --allow-empty -m second
git checkout -q -b topic
cmake -S . -B b -G Ninja >/dev/null && cmake --build b >/dev/null || { echo "FAIL: the small project does not build"; exit 1; }

# expect NAME STATUS TEXT [ABSENT]
expect() {
  local out status=0
  out=$(python3 scripts/check-tidy -j 2 b . 2>&1) || status=$?
  if [ "$status" -ne "$2" ] || ! grep -qF -- "$3" <<<"$out" || { [ -n "${4:-}" ] && grep -qF -- "$4" <<<"$out"; }; then
    echo "FAIL $1: status $status (want $2), output:"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

printf 'int B() { return 2; }\n' >b.cpp
expect "a clean change beside an old finding" 0 "pass .clang-tidy's checks" "a.cpp:2"

printf '#include <string>\nbool A(const std::string& s) { return s.find("a") == 0; }\nbool C(const std::string& s) { return s.find("c") == 1; }\n' >a.cpp
expect "a finding on a changed line" 1 "a.cpp:3:" "a.cpp:2:"
expect "the check named" 1 "[performance-faster-string-find"

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
