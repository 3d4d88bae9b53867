#!/usr/bin/env bash
# scripts/check_format.sh in a small repository of its own: a change is
# judged by the lines it touches (on a branch against its fork from main, on
# main by the last commit), never by the hand-broken lines around them.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v clang-format-14 >/dev/null || { echo "FAIL: clang-format-14 is missing"; exit 1; }

t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failures=0
git() { command git -c user.name=t -c user.email=t@t -c init.defaultBranch=main -c safe.directory='*' "$@"; }

repo=$t/repo
mkdir -p "$repo/scripts"
cp "$here/../.clang-format" "$repo/"
cp "$here/check_format.sh" "$here/change-base.sh" "$repo/scripts/"
cd "$repo"
git init -q .
# Laid out by hand, not as clang-format would: the check leaves it alone
# unless a change touches it.
printf 'int  untouched( int a ) { return a; }\nint kept = 1;\n' >a.cpp
git add . && git commit -qm start
git commit -q --allow-empty -m second

# expect NAME STATUS TEXT: the check's status and a text of its output.
expect() {
  local out status=0
  out=$(bash scripts/check_format.sh 2>&1) || status=$?
  if [ "$status" -ne "$2" ] || ! grep -qF -- "$3" <<<"$out"; then
    echo "FAIL $1: status $status (want $2), output:"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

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

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
