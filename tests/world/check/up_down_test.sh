#!/usr/bin/env bash
# tests/world/up and down as root: bad host options are refused before a world
# exists, up again gives the world that is up, a host's root writes stay in
# its own views, and down leaves nothing of the world behind (namespaces,
# links, directory, node processes).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 0; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

sleep 300 & owner=$!
trap 'kill $owner 2>/dev/null' EXIT
# The worlds of this script's owner (other programs' worlds come and go).
mine() { grep -l "^$owner " /run/traskel-world/w*/owner 2>/dev/null; }

for spec in 'h1:nproc=x' 'h1:os=plan9' 'h1:dravikctl=rpm' 'h1:bogus=1' 'H1'; do
  if "$here/up" --owner $owner --host "$spec" >/dev/null 2>&1; then fail "up accepted $spec"; fi
done
[ -z "$(mine)" ] || fail "a refused up left a world: $(mine)"

thp=/sys/kernel/mm/transparent_hugepage/enabled
machine_thp=$(cat $thp 2>/dev/null)
W=$("$here/up" --owner $owner 2) || { fail "up 2"; exit 1; }
slot=${W##*/w}
[ "$("$here/up" --owner $owner 2)" = "$W" ] || fail "a second up 2 of one owner started another world"
pid=$(cat "$W/hosts/h1/sshd.pid")
on_h1() { nsenter -t "$pid" -m -u -n -- "$@"; }
on_h1 sh -c "echo never > $thp; echo probe > /etc/world-up-down-probe"
on_h1 sudo -n -u dravik /usr/bin/dravikctl --json --yes create-node --port 3306 --no-start >/dev/null ||
  fail "create-node on h1"
[ "$(cat "$W/hosts/h1/root$thp")" = never ] || fail "h1's memory control was not its own"
[ "$(cat $thp 2>/dev/null)" = "$machine_thp" ] || fail "the machine's $thp changed"
[ -e /etc/world-up-down-probe ] && fail "h1 wrote the machine's /etc"
[ -e "$W/hosts/h1/root/etc/world-up-down-probe" ] || fail "h1's /etc write is not in its upper layer"
(on_h1 sleep 299 >/dev/null 2>&1 &)
sleep 0.5

"$here/down" "$W"
[ -e "$W" ] && fail "down left $W"
[ -z "$(ip netns list | grep "^trw$slot-")" ] || fail "down left namespaces"
# Only this world's devices: other worlds' (trw12v1 beside trw1v1) stay.
ip -o link show | awk -F': ' '{print $2}' | cut -d@ -f1 | grep -Eq "^(trw${slot}v[0-9]+|trwbr$slot)\$" &&
  fail "down left links"
[ -z "$(pgrep -xf 'sleep 299')" ] || fail "down left a process of h1"
# Worlds whose owners were killed all go at the next up, whatever slot it
# takes. (Their slots may be taken again at once by other programs' worlds:
# only the owners tell.)
sleep 300 & dead1=$!
sleep 300 & dead2=$!
W1=$("$here/up" --owner $dead1 1) || fail "up of a first owner"
W2=$("$here/up" --owner $dead2 1) || fail "up of a second owner"
kill $dead1 $dead2
wait $dead1 $dead2 2>/dev/null
W3=$("$here/up" --owner $owner 1) || fail "up after the owners died"
for pid_gone in $dead1 $dead2; do
  grep -l "^$pid_gone " /run/traskel-world/w*/owner >/dev/null 2>&1 && fail "the world of dead owner $pid_gone is still up"
done
"$here/down" "$W3"

[ "$failures" -eq 0 ] && echo "ok"
exit $((failures > 0))
