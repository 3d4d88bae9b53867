#!/usr/bin/env bash
# tests/world/reach-tree as root: two trees under parents that keep others out
# (0700, 0750) are read and run by another user through it and by nobody
# without it; root's writes land in the real trees; no mode changes; network
# namespaces made inside and outside are seen from both sides (down finds a
# world's processes through them); nothing of the namespace is left behind;
# where nothing blocks, the command runs in the caller's own namespace.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
command -v setpriv >/dev/null || { echo "skipped: needs setpriv"; exit 77; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
reach=$here/reach-tree
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }

t=$(mktemp -d /tmp/traskel-reach-test.XXXXXX) || exit 1  # 0700
probe=trreach$$
trap 'ip netns delete "$probe-in" 2>/dev/null; ip netns delete "$probe-out" 2>/dev/null; rm -rf "$t"' EXIT
mkdir -p "$t/home/src/tree/sub" "$t/other/build"
chmod 0700 "$t/home"
chmod 0750 "$t/other"
chmod 2755 "$t/home/src"  # other bits of a parent stay as they are
echo source >"$t/home/src/tree/sub/file"
printf '#!/bin/sh\necho ran\n' >"$t/other/build/prog"
chmod 0755 "$t/other/build/prog"
src=$t/home/src/tree
build=$t/other/build
modes() { find "$t" -exec stat -c '%n %a %U %G' {} + | sort; }
before=$(modes)
stages() { ls -d /run/traskel-reach.* 2>/dev/null | sort; }
mounts() { awk '$5 !~ /^\/run\/netns\// {print $5, $9}' /proc/self/mountinfo | sort; }
stages_before=$(stages)
mounts_before=$(mounts)

# The fixture shows the fault: another user cannot reach either tree.
as_nobody cat "$src/sub/file" >/dev/null 2>&1 && fail "nobody read the source tree without reach-tree"
as_nobody "$build/prog" >/dev/null 2>&1 && fail "nobody ran the build tree's program without reach-tree"

# Inside, after the namespace exists, the test makes a network namespace
# outside and the command looks for it.
sync_dir=$(mktemp -d) || exit 1
"$reach" --path "$src" --path "$build" --path "$src/sub" -- sh -c '
  setpriv --reuid=nobody --regid=nogroup --clear-groups cat "$1/sub/file"
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$2/prog"
  setpriv --reuid=nobody --regid=nogroup --clear-groups ls "$3" >/dev/null 2>&1 && echo listed
  echo written >"$1/sub/by-root"
  echo gone >"$4/outside"
  stat -c %a "$4/home/src"
  ip netns add "$5-in"
  touch "$6/ready"
  for i in $(seq 100); do [ -e "$6/go" ] && break; sleep 0.1; done
  ip netns exec "$5-out" true && echo seen-out
' sh "$src" "$build" "$t/home" "$t" "$probe" "$sync_dir" >"$sync_dir/out" 2>&1 &
inner=$!
for ((i = 0; i < 100; i++)); do [ -e "$sync_dir/ready" ] && break; sleep 0.1; done
ip netns add "$probe-out"
touch "$sync_dir/go"
wait $inner
out=$(cat "$sync_dir/out")
rm -rf "$sync_dir"
for want in source ran 2755 seen-out; do
  grep -qx "$want" <<<"$out" || fail "inside reach-tree: no '$want' in: $out"
done
grep -qx listed <<<"$out" && fail "nobody could list a blocked parent (only search is added)"
[ "$(cat "$src/sub/by-root" 2>/dev/null)" = written ] || fail "root's write in the tree did not reach the real tree"
[ -e "$t/outside" ] && fail "a write outside the trees reached the machine"
rm -f "$src/sub/by-root"
[ "$(modes)" = "$before" ] || fail "modes changed: $(diff <(echo "$before") <(modes))"

ip netns exec "$probe-in" true 2>/dev/null || fail "a network namespace made inside is not usable outside"
# (another run's reach-tree may be setting up at this moment: a staging
# place counts when it is still there a second later)
left=$(comm -13 <(echo "$stages_before") <(stages))
[ -z "$left" ] || { sleep 1; for d in $left; do [ -e "$d" ] && fail "the staging place $d was left"; done; }
[ "$(mounts)" = "$mounts_before" ] || fail "mounts of reach-tree show outside its namespace: $(diff <(echo "$mounts_before") <(mounts))"

mine=$(readlink /proc/self/ns/mnt)
[ "$("$reach" --path /usr/share -- readlink /proc/self/ns/mnt)" = "$mine" ] ||
  fail "an unblocked tree still got a namespace of its own"
"$reach" --path "$t/missing" -- true 2>/dev/null && fail "a missing tree was accepted"
[ "$("$reach" --path "$src" -- sh -c 'exit 7'; echo $?)" = 7 ] || fail "the command's exit status was not passed on"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "reach-tree: all checks passed"
