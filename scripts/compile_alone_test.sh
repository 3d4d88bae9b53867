#!/usr/bin/env bash
# scripts/compile-alone in a small CMake project of its own, built in unity
# batches: a changed file that compiles only after its batch neighbour is
# named, a changed header is compiled with the files that include it, and
# the files no change touched are left alone.
set -uo pipefail
. "$(dirname "$0")/self-test.sh"
self_test_repo scripts/compile-alone scripts/change-base.sh
check=(python3 scripts/compile-alone b --changed .)
cat >CMakeLists.txt <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(t CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
add_library(l STATIC a.cpp b.cpp c.cpp)
set_target_properties(l PROPERTIES UNITY_BUILD ON)
target_include_directories(l PRIVATE ${CMAKE_SOURCE_DIR})
EOF
# a.cpp brings <string> and a using-declaration into the batch.
printf '#include <string>\nusing std::string;\nstring A() { return "a"; }\n' >a.cpp
printf '#include <string>\nstd::string B() { return "b"; }\n' >b.cpp
printf 'int C() { return 1; }\n' >c.cpp
printf '#include <string>\ninline std::string H() { return "h"; }\n' >h.h
printf 'b/\n' >.gitignore
git init -q . && git add . && git commit -qm start
git commit -q --allow-empty -m second
git checkout -q -b topic

build() { cmake -S . -B b -G Ninja >/dev/null && cmake --build b >/dev/null; }

build || { echo "FAIL: the small project does not build"; exit 1; }
expect "no change" 0 "0 file(s) compile on their own"

# b.cpp now leans on a.cpp's using-declaration: the batch builds, the file
# alone does not.
printf 'string B() { return "b"; }\n' >b.cpp
build || { echo "FAIL: the unity batch should build"; exit 1; }
expect "a file that compiles only in its batch" 1 "compile only beside other files (in a unity batch): b.cpp"
expect "the compiler's complaint" 1 "does not name a type"

printf '#include <string>\nstd::string B() { return "bb"; }\n' >b.cpp
build
expect "the mended file" 0 "1 file(s) compile on their own"
git commit -qam 'b on its own'

# A header that leans on its includer, and a file that includes it.
printf 'inline std::string H() { return "h"; }\n' >h.h
printf '#include <string>\n#include "h.h"\nint C() { return 1; }\n' >c.cpp
build
expect "a header that does not compile alone" 1 "h.h does not compile on its own" "b.cpp does not compile"
printf '#include <string>\ninline std::string H() { return "hh"; }\n' >h.h
expect "the header, the file that includes it, the changed file" 0 "3 file(s) compile on their own"

git commit -qam 'c' && git checkout -q main && git merge -q --no-ff -m merge topic
expect "main after the merge: what the merge brought" 0 "3 file(s) compile on their own"
git commit -q --allow-empty -m 'after the merge'
expect "main, a last commit without C++" 0 "0 file(s) compile on their own"
check=(python3 scripts/compile-alone b --landing .)
# a.cpp, first in its batch, is compiled by the build as it is alone.
expect "main, what may have landed: every file after others of its batch" 0 "2 file(s) compile on their own"

# A landing of two commits on main: one that makes b.cpp lean on a.cpp,
# then one without C++. Its last commit alone shows nothing.
printf 'string B() { return "b"; }\n' >b.cpp
build || { echo "FAIL: the unity batch should build"; exit 1; }
git commit -qam 'b leans on a'
git commit -q --allow-empty -m 'a last commit without C++'
check=(python3 scripts/compile-alone b --changed .)
expect "main after a landing, its last commit" 0 "0 file(s) compile on their own"
check=(python3 scripts/compile-alone b --landing .)
expect "main after a landing, all it may have brought" 1 "compile only beside other files (in a unity batch): b.cpp"
check=(python3 scripts/compile-alone b --all)
expect "every file beside others" 1 "compile only beside other files (in a unity batch): b.cpp"

# On a branch, what its change touches.
git checkout -q -b mend
printf '#include <string>\nstd::string B() { return "b"; }\n' >b.cpp
build
check=(python3 scripts/compile-alone b --landing .)
expect "a new branch: the files its change touches" 0 "1 file(s) compile on their own"
git commit -qam 'b on its own again'
expect "a branch: the files its change touches" 0 "1 file(s) compile on their own"

self_test_end
