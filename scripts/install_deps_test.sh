#!/usr/bin/env bash
# scripts/install-deps.sh as root, in a private view of /usr/sbin (an overlay:
# the machine's own /usr/sbin is never written): the policy that keeps package
# scripts from starting services exists only while packages install, and a
# policy that was there before stays as it was.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
command -v unshare >/dev/null || { echo "skipped: needs unshare"; exit 77; }

if [ "${1:-}" != --inside ]; then
  exec unshare -m --propagation private "$0" --inside
fi

t=$(mktemp -d) || exit 1
trap 'umount -l /usr/sbin 2>/dev/null; umount -l "$t" 2>/dev/null; rm -rf "$t"' EXIT
mount -t tmpfs tmpfs "$t" || { echo "skipped: no tmpfs"; exit 77; }
mkdir "$t/up" "$t/work" "$t/bin"
mount -t overlay overlay -o "lowerdir=/usr/sbin,upperdir=$t/up,workdir=$t/work" /usr/sbin ||
  { echo "skipped: no overlay"; exit 77; }

# One package missing; apt-get notes whether the policy was in place and
# answers with $APT_STATUS.
cat >"$t/bin/dpkg-query" <<'SH'
#!/bin/sh
[ "$3" = build-essential ] && exit 1
echo 'install ok installed'
SH
cat >"$t/bin/apt-get" <<SH
#!/bin/sh
case "\$1" in update) exit 0 ;; esac
if [ -e /usr/sbin/policy-rc.d ]; then echo present >>"$t/seen"; else echo absent >>"$t/seen"; fi
exit \${APT_STATUS:-0}
SH
chmod +x "$t/bin/dpkg-query" "$t/bin/apt-get"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
run() { PATH="$t/bin:$PATH" APT_STATUS=$1 bash "$here/install-deps.sh" >/dev/null 2>&1; }

for status in 0 100; do
  rm -f /usr/sbin/policy-rc.d "$t/seen"
  run $status
  rc=$?
  [ "$status" -eq 0 ] && [ $rc -ne 0 ] && fail "install-deps failed with apt-get succeeding"
  [ "$status" -ne 0 ] && [ $rc -eq 0 ] && fail "install-deps succeeded with apt-get failing"
  [ "$(cat "$t/seen" 2>/dev/null)" = present ] || fail "no policy during the install (apt-get $status)"
  [ -e /usr/sbin/policy-rc.d ] && fail "install-deps left a policy-rc.d it did not find (apt-get $status)"
done

printf '#!/bin/sh\n# the machine'"'"'s own\nexit 0\n' >/usr/sbin/policy-rc.d
chmod 0755 /usr/sbin/policy-rc.d
own=$(cat /usr/sbin/policy-rc.d)
run 0
[ "$(cat /usr/sbin/policy-rc.d 2>/dev/null)" = "$own" ] || fail "install-deps changed or removed the machine's own policy-rc.d"

[ "$failures" -eq 0 ] && echo "ok"
exit $((failures > 0))
