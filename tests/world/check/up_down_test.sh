#!/usr/bin/env bash
# tests/world/up and down as root: bad host options are refused before a world
# exists, up again gives the world that is up, a host's root writes stay in
# its own views, and down leaves nothing of the world behind (namespaces,
# links, directory, node processes).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The owner lives as long as the script (a timed sleep ran out under load).
sleep infinity & owner=$!
trap 'kill $owner 2>/dev/null' EXIT
# The worlds of this script's owner (other programs' worlds come and go).
root=/run/traskel-world
mine() { grep -l "^$owner " $root/w*/owner 2>/dev/null; }

for spec in 'h1:nproc=x' 'h1:os=plan9' 'h1:dravikctl=rpm' 'h1:pkg=apk' 'h1:bogus=1' 'H1'; do
  if "$here/up" --owner $owner --host "$spec" >/dev/null 2>&1; then fail "up accepted $spec"; fi
done
[ -z "$(mine)" ] || fail "a refused up left a world: $(mine)"
# More hosts than the namespace limits allow (lowered in a user namespace of
# this test's own) are refused before anything is made, saying what is left.
refused=$(unshare -U --map-root-user bash -c \
  "echo 3 >/proc/sys/user/max_net_namespaces && '$here/up' --owner $owner --count 5" 2>&1 >/dev/null)
[[ $refused == "up: 5 hosts asked, the kernel's limits allow "[0-3]" more (user.max_net_namespaces is 3, "* ]] ||
  fail "up over the namespace limit said: $refused"
"$here/up" --owner $owner --count 254 >/dev/null 2>&1 && fail "up accepted more hosts than a /24 holds"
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
# The doubles come compiled with the world: no user's call compiles them for itself.
on_h1 /usr/bin/dravikctl --json --yes version >/dev/null || fail "dravikctl version as root on h1"
on_h1 sudo -n -u trsudo /usr/bin/dravikctl --json --yes version >/dev/null || fail "dravikctl version as trsudo on h1"
on_h1 systemctl is-active dravik-none.service >/dev/null
compiled=$(ls -A "$W/hosts/h1/tmp" | grep '^dravik-sim-pycache-')
[ -z "$compiled" ] || fail "dravikctl calls on h1 compiled the double for their users: $compiled"
[ -z "$(find "$W/tools" -name __pycache__ -perm /022)" ] || fail "the doubles' byte code is writable by others"
ls "$W/tools/systemctl/__pycache__/systemctl_double."*.pyc >/dev/null 2>&1 || fail "the systemctl double is not compiled"
[ "$(cat "$W/hosts/h1/root$thp")" = never ] || fail "h1's memory control was not its own"
[ "$(cat $thp 2>/dev/null)" = "$machine_thp" ] || fail "the machine's $thp changed"
[ -e /etc/world-up-down-probe ] && fail "h1 wrote the machine's /etc"
[ -e "$W/hosts/h1/root/etc/world-up-down-probe" ] || fail "h1's /etc write is not in its upper layer"
(on_h1 sleep 299 >/dev/null 2>&1 &)
# down comes once the process runs on h1, not after a guess at how long it
# takes to start.
for ((t = 0; t < 3000; t++)); do [ -n "$(pgrep -xf 'sleep 299')" ] && break; sleep 0.01; done
[ -n "$(pgrep -xf 'sleep 299')" ] || fail "a process of h1 did not start"

"$here/down" "$W"
# What down left is judged under up's lock, where no slot is being claimed:
# a slot that another program's world took meanwhile holds that world's
# directory, namespaces and links, not this one's.
exec 8>/run/lock/traskel-world.lock
flock 8
slot_taken() { [ -e "$root/w$1/owner" ] && ! grep -q "^$owner " "$root/w$1/owner"; }
[ -e "$W" ] && ! slot_taken "$slot" && fail "down left $W"
flock -u 8

# Server packages install into the host's own views: dpkg on a Debian host, rpm (with its
# database in the host's /var/lib) on a Red Hat one; the machine's /opt, dpkg status and root's
# rpm database stay as they were.
pkgs=$(mktemp -d) || exit 1
machine_state() { ls /opt; md5sum /var/lib/dpkg/status; rpm --query --all 2>/dev/null | sort; }
machine_before=$(machine_state)
deb=$("$here/dravikctl/server-package" --format deb --version 8.1.31 --out "$pkgs") || fail "deb build"
rpm=$("$here/dravikctl/server-package" --format rpm --version 8.1.31 --out "$pkgs") || fail "rpm build"
WP=$("$here/up" --owner $owner --host h1:dravikctl=later --host h2:dravikctl=later,pkg=rpm) || fail "up of package hosts"
on() { nsenter -t "$(cat "$WP/hosts/$1/sshd.pid")" -m -u -n -- "${@:2}"; }
on h1 sh -c 'command -v rpm' >/dev/null && fail "a Debian host has rpm"
on h2 sh -c 'command -v dpkg || command -v dpkg-query' >/dev/null && fail "a Red Hat host has dpkg"
cp "$deb" "$WP/hosts/h1/tmp/p.deb" && cp "$rpm" "$WP/hosts/h2/tmp/p.rpm"
on h1 dpkg --install /tmp/p.deb >/dev/null 2>&1 || fail "dpkg --install on h1"
on h2 rpm --install /tmp/p.rpm >/dev/null 2>&1 || fail "rpm --install on h2"
for h in h1 h2; do
  [ "$(on $h dravikctl version 2>&1 | head -n 1)" = "Version: 8.1.31" ] || fail "$h's packaged dravikctl is not 8.1.31"
done
on h1 dpkg --remove quarneldb-server8.1.31 >/dev/null 2>&1 || fail "dpkg --remove on h1"
on h1 test -e /usr/bin/dravikctl && fail "removing the last server left /usr/bin/dravikctl on h1"
[ "$(machine_state)" = "$machine_before" ] ||
  fail "a package install changed the machine: $(diff <(echo "$machine_before") <(machine_state))"
"$here/down" "$WP"
rm -rf "$pkgs"
flock 8
if ! slot_taken "$slot"; then
  [ -z "$(ip netns list | grep "^trw$slot-")" ] || fail "down left namespaces"
  # Only this world's devices: other worlds' (trw12v1 beside trw1v1) stay.
  ip -o link show | awk -F': ' '{print $2}' | cut -d@ -f1 | grep -Eq "^(trw${slot}v[0-9]+|trwbr$slot)\$" &&
    fail "down left links"
fi
flock -u 8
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
# down waits for up's lock: a slot is never claimed while its removal is
# under way.
flock 8
"$here/down" "$W3" &
downing=$!
sleep 1
[ -e "$W3/owner" ] || fail "down removed $W3 while up's lock was held"
flock -u 8
wait $downing
flock 8
[ -e "$W3" ] && ! slot_taken "${W3##*/w}" && fail "down left $W3 once the lock was free"
flock -u 8

# A delayed world: a TCP connection to a host takes at least the round trip
# asked (a lower bound only: a loaded machine is slower, never faster), and
# down takes the hubs and filters with it.
if command -v wirefilter >/dev/null; then
  WD=$("$here/up" --owner $owner --delay 40 1) || fail "up --delay"
  ip4=$(awk -F'\t' '$1 == "h1" {print $2}' "$WD/hosts.tsv")
  took=$(python3 -c "
import socket, time
t = time.monotonic(); socket.create_connection(('$ip4', 22), timeout=30).close()
print(int((time.monotonic() - t) * 1000))")
  [ "${took:-0}" -ge 30 ] || fail "a connection over a 40 ms link took ${took:-?} ms"
  filters=$(cat "$WD"/vde/*.filter.pgid "$WD"/vde/*.switch.pid 2>/dev/null)
  [ -n "$filters" ] || fail "up --delay recorded no hub or filter"
  "$here/down" "$WD"
  for pid in $filters; do
    for ((t = 0; t < 200 && ${#pid} > 0; t++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.01; done
    kill -0 "$pid" 2>/dev/null && fail "down left the delayed link's process $pid"
  done
else
  fail "no wirefilter (scripts/install-deps.sh installs vde2)"
fi

# A device of the slot that this start did not make (another world's, made
# between the slot's claim and the bridge) ends the start naming it; the
# start takes nothing of the slot away, and says what does. In a network
# namespace of the test's own, whose ip makes the clashing device first.
clash_bin=$(mktemp -d) || exit 1
real_ip=$(command -v ip)
cat >"$clash_bin/ip" <<EOF
#!/bin/sh
if [ "\$1 \$2" = "-batch -" ]; then
  batch=\$(cat)
  name=\$(printf '%s\\n' "\$batch" | sed -n 's/^link add \\(trwbr[0-9]*\\) type bridge.*/\\1/p')
  [ -n "\$name" ] && "$real_ip" link add "\$name" type bridge
  printf '%s\\n' "\$batch" | "$real_ip" "\$@"
  exit \$?
fi
[ "\$1 \$2 \$4 \$5" = "link add type bridge" ] && "$real_ip" link add "\$3" type bridge
exec "$real_ip" "\$@"
EOF
chmod 755 "$clash_bin/ip"
clash=$(unshare -n bash -c "PATH=$clash_bin:\$PATH '$here/up' --owner $owner --host h1 2>&1 >/dev/null
  echo \"status \$?\"; ip -o link show | awk -F': ' '{print \$2}' | grep '^trwbr' || echo 'no bridge'")
clash_slot=$(sed -n 's/.*making the bridge trwbr\([0-9]*\) failed.*/\1/p' <<<"$clash")
[[ $clash == *"status 1"* && -n $clash_slot ]] || fail "up over a clashing bridge said: $clash"
[[ $clash == *"(tests/world/down --slot $clash_slot takes it away); this start made nothing of the slot"* ]] ||
  fail "up's hint for a clashing bridge: $clash"
grep -qx "trwbr$clash_slot" <<<"$clash" || fail "up took away a bridge it did not make: $clash"
for w in $(mine); do
  fail "up left a world after the clash: $w"
  "$here/down" "${w%/owner}"
done
rm -rf "$clash_bin"

[ "$failures" -eq 0 ] && echo "ok"
exit $((failures > 0))
