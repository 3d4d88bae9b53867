# Shared by the self-tests of the change checks, sourced after `set -uo
# pipefail`: a scratch repository at $repo (removed on exit) holding copies
# of the checks, git with an identity of its own, and `expect`.
#
#   self_test_repo FILE...   copy FILE... (paths from the checkout's root)
#                            into $repo, keeping their folders; cd there
#   check=(COMMAND ARG...)   the check that `expect` runs
#   expect NAME STATUS TEXT [ABSENT]
#                            the check's status, a text of its output and
#                            a text it must not print
#   self_test_end            the exit status: 1 when a case failed
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
t=$(mktemp -d) || exit 1
trap 'rm -rf "$t"' EXIT
failures=0
repo=$t/repo
check=()

git() { command git -c user.name=t -c user.email=t@t -c init.defaultBranch=main -c safe.directory='*' "$@"; }

self_test_repo() {
  local f
  for f in "$@"; do
    mkdir -p "$repo/$(dirname "$f")"
    cp "$root/$f" "$repo/$f"
  done
  cd "$repo" || exit 1
}

expect() {
  local out status=0
  out=$("${check[@]}" 2>&1) || status=$?
  if [ "$status" -ne "$2" ] || ! grep -qF -- "$3" <<<"$out" || { [ -n "${4:-}" ] && grep -qF -- "$4" <<<"$out"; }; then
    echo "FAIL $1: status $status (want $2), output:"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

self_test_end() {
  [ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
}
