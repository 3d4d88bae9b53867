#!/usr/bin/env bash
# Checks that the C++ lines a change touches are laid out as .clang-format
# says, and names the files where they are not (with clang-format's own
# complaint). Only the changed lines count: much of the tree breaks its long
# lines by hand where clang-format would break them elsewhere, and a change
# must not have to reflow code it did not touch.
#
#   check_format.sh [REPO]
#
# The change is what scripts/change-base.sh says: what differs from the
# merge base with main (committed or not); on main itself, what the last
# commit changed. With nothing to compare with (a shallow clone, sources
# outside git) the check says so and passes.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "${1:-$here/..}"

formatter=${CLANG_FORMAT:-clang-format-14}
command -v "$formatter" >/dev/null || {
  echo "check_format: $formatter is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
}
. "$here/change-base.sh"
change_base
if [ -z "$CHANGE_BASE" ]; then
  echo "check_format: $CHANGE_NONE"
  exit 0
fi
base=$CHANGE_BASE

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
