# Sourced by the checks that judge only what a change touches (the format
# check, the files compiled on their own): what "the change" is.
#
#   change_base   sets CHANGE_BASE to the commit (or the empty tree) that
#                 the working tree is compared with, or to "" and
#                 CHANGE_NONE to the reason when there is nothing to compare
#                 with; and CHANGE_KIND to what the base is: "fork" (the
#                 merge base of a branch), "last" (main's last commit:
#                 what landed with it may be more) or "first" (the empty
#                 tree). Run it in the checkout.
#
# On a branch, the change is what differs from its merge base with main
# (committed or not); on main itself (a fresh clone that CI makes, or after
# the merge), what the last commit brought: for a merge, all that the merged
# branch brought. A shallow clone whose last commit has no parent at hand, or
# sources outside git, have nothing to compare with.

# The checkout may belong to another user than the one running the checks.
git() { command git -c safe.directory='*' "$@"; }

change_base() {
  CHANGE_BASE=""
  CHANGE_NONE=""
  CHANGE_KIND=""
  if [ "$(git rev-parse --is-inside-work-tree 2>/dev/null)" != true ]; then
    CHANGE_NONE="$PWD is not a git checkout; no change to check"
    return 0
  fi
  local main fork
  for main in refs/heads/main refs/remotes/origin/main; do
    git rev-parse -q --verify "$main^{commit}" >/dev/null || continue
    fork=$(git merge-base HEAD "$main" 2>/dev/null) || continue
    if [ "$fork" != "$(git rev-parse HEAD)" ]; then CHANGE_BASE=$fork CHANGE_KIND=fork; fi
    break
  done
  [ -z "$CHANGE_BASE" ] || return 0
  if git rev-parse -q --verify 'HEAD~^{commit}' >/dev/null; then
    CHANGE_BASE=$(git rev-parse 'HEAD~') CHANGE_KIND=last
  elif [ "$(git rev-parse --is-shallow-repository)" = true ]; then
    CHANGE_NONE="the last commit's parent is not in this shallow clone; nothing to compare with"
  else
    # The first commit: all of it is new.
    CHANGE_BASE=$(git hash-object -t tree /dev/null) CHANGE_KIND=first
  fi
}
