#!/usr/bin/env bash
# Checks that the C++ lines a change touches are laid out as .clang-format
# says, and names the files where they are not (with clang-format's own
# complaint). Only the changed lines count: much of the tree breaks its long
# lines by hand where clang-format would break them elsewhere, and a change
# must not have to reflow code it did not touch.
#
#   check_format.sh [REPO]
#
# The change is what differs from the merge base with main (committed or
# not); on main itself, what the last commit changed. A shallow clone whose
# last commit has no parent at hand, or sources outside git, have nothing to
# compare with: the check says so and passes.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

formatter=${CLANG_FORMAT:-clang-format-14}
command -v "$formatter" >/dev/null || {
  echo "check_format: $formatter is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
}
# The checkout may belong to another user than the one running the tests.
git() { command git -c safe.directory='*' "$@"; }

if [ "$(git rev-parse --is-inside-work-tree 2>/dev/null)" != true ]; then
  echo "check_format: $PWD is not a git checkout; no change to check"
  exit 0
fi

base=""
for main in refs/heads/main refs/remotes/origin/main; do
  git rev-parse -q --verify "$main^{commit}" >/dev/null || continue
  fork=$(git merge-base HEAD "$main" 2>/dev/null) || continue
  if [ "$fork" != "$(git rev-parse HEAD)" ]; then base=$fork; fi
  break
done
if [ -z "$base" ]; then
  if git rev-parse -q --verify 'HEAD~^{commit}' >/dev/null; then
    base=$(git rev-parse 'HEAD~')
  elif [ "$(git rev-parse --is-shallow-repository)" = true ]; then
    echo "check_format: the last commit's parent is not in this shallow clone; nothing to compare with"
    exit 0
  else
    # The first commit: all of it is new.
    base=$(git hash-object -t tree /dev/null)
  fi
fi

# "FILE FIRST:LAST" for each run of added or changed lines.
ranges=$(git diff -U0 --no-color --no-ext-diff --diff-filter=d "$base" -- \
  '*.cpp' '*.h' '*.cc' '*.hpp' '*.c' | awk '
  /^\+\+\+ / { file = substr($0, 7); next }
  /^@@ / {
    split($3, added, ",")
    first = substr(added[1], 2); count = (2 in added) ? added[2] : 1
    if (count > 0) print file, first ":" first + count - 1
  }')

failed=()
fixes=()
checked=0
while read -r file; do
  [ -n "$file" ] || continue
  checked=$((checked + 1))
  args=()
  while read -r _ lines; do args+=("--lines=$lines"); done < <(awk -v f="$file" '$1 == f' <<<"$ranges")
  if ! out=$("$formatter" --dry-run -Werror "${args[@]}" "$file" 2>&1); then
    failed+=("$file")
    fixes+=("$formatter -i ${args[*]} $file")
    printf '%s\n' "$out" | head -n 40 >&2
  fi
done < <(awk '{print $1}' <<<"$ranges" | sort -u)

if ((${#failed[@]})); then
  echo "check_format: changed lines not formatted as .clang-format says in: ${failed[*]}" >&2
  echo "To format them:" >&2
  printf '  %s\n' "${fixes[@]}" >&2
  exit 1
fi
echo "check_format: the changed lines of $checked file(s) since ${base:0:12} are formatted"
