#!/usr/bin/env bash
# scripts/check-tidy in a small CMake project of its own, built in a unity
# batch with this tree's .clang-tidy: a finding on a changed line fails and
# is named, one on a line the change did not touch is left alone.
set -uo pipefail
. "$(dirname "$0")/self-test.sh"
command -v clang-tidy-16 >/dev/null || { echo "FAIL: clang-tidy-16 is missing"; exit 1; }
self_test_repo scripts/check-tidy scripts/compile-alone scripts/change-base.sh .clang-tidy
check=(python3 scripts/check-tidy -j 2 b .)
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

printf 'int B() { return 2; }\n' >b.cpp
expect "a clean change beside an old finding" 0 "pass .clang-tidy's checks" "a.cpp:2"

printf '#include <string>\nbool A(const std::string& s) { return s.find("a") == 0; }\nbool C(const std::string& s) { return s.find("c") == 1; }\n' >a.cpp
expect "a finding on a changed line" 1 "a.cpp:3:" "a.cpp:2:"
expect "the check named" 1 "[performance-faster-string-find"

# Names: a new free function in lowerCamel is a finding, one of the names
# the tree keeps in lowerCamel is not.
printf 'int B() { return 2; }\nint newHelper() { return 3; }\n' >b.cpp
expect "a new lowerCamel function" 1 "b.cpp:2:" "b.cpp:1:"
expect "the naming check named" 1 "[readability-identifier-naming"
printf 'int B() { return 2; }\nint getFreePort() { return 3; }\nnamespace Tools {}\n' >b.cpp
expect "a kept lowerCamel name, a namespace not in lower_case" 1 "b.cpp:3:" "b.cpp:2:"
printf 'int B() { return 2; }\n' >b.cpp

# A change of thousands of headers: their lines are more than one argument
# of clang-tidy's may hold.
mkdir many
for i in $(seq 5000); do printf 'int H%d();\n' "$i" >"many/header_of_a_large_change_$i.h"; done
git add many
expect "a change too large for one argument" 1 "a.cpp:3:" "Argument list too long"

self_test_end
