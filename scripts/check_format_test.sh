#!/usr/bin/env bash
# scripts/check_format.sh in a small repository of its own: a change is
# judged by the lines it touches (on a branch against its fork from main, on
# main by the last commit), never by the hand-broken lines around them.
set -uo pipefail
. "$(dirname "$0")/self-test.sh"
command -v clang-format-14 >/dev/null || { echo "FAIL: clang-format-14 is missing"; exit 1; }
self_test_repo .clang-format scripts/check_format.sh scripts/change-base.sh
check=(bash scripts/check_format.sh)
git init -q .
# Laid out by hand, not as clang-format would: the check leaves it alone
# unless a change touches it.
printf 'int  untouched( int a ) { return a; }\nint kept = 1;\n' >a.cpp
git add . && git commit -qm start
git commit -q --allow-empty -m second

expect "main, last commit touched no C++" 0 "the changed lines of 0 file(s)"

git checkout -q -b topic
printf 'int  untouched( int a ) { return a; }\nint kept = 1;\nint added = 2;\n' >a.cpp
expect "a formatted line added beside hand-made ones" 0 "the changed lines of 1 file(s)"

printf 'int  untouched( int a ) { return a; }\nint kept = 1;\nint added=2;\n' >a.cpp
printf 'int b( ) ;\n' >b.h
git add b.h
expect "badly formatted changed lines, both files named" 1 "in: a.cpp b.h"
expect "the command that formats them" 1 "clang-format-14 -i --lines=3:3 a.cpp"

git commit -qam topic
git checkout -q main
git merge -q --no-ff -m merge topic
expect "main after the merge: the merged lines count" 1 "in: a.cpp b.h"

git clone -q --depth 1 "file://$repo" "$t/shallow"
cd "$t/shallow"
expect "shallow clone without the parent" 0 "nothing to compare with"

mkdir "$t/unpacked" && cp -r "$repo/scripts" "$repo/.clang-format" "$repo/a.cpp" "$t/unpacked/"
cd "$t/unpacked"
expect "sources outside git" 0 "not a git checkout"

self_test_end
