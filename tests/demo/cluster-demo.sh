#!/usr/bin/env bash
# The cluster demo: three simulated hosts (tests/world), and the programs run
# over them as a user would run them, each command shown before its output.
#
#   cluster-demo.sh BUILD_DIR
#   cluster-demo.sh --try BUILD_DIR   # registers the hosts, then opens a shell
#                                     # as the runner with the programs on PATH;
#                                     # leaving the shell stops the world
#
# Needs root (the world's hosts live in network and mount namespaces). The
# programs themselves run as the world's runner user, in a mount namespace of
# their own where h1, h2 and h3 resolve through a private /etc/hosts; nothing
# of the machine's /etc is changed and the world is gone when the demo ends.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mode=demo
if [[ ${1:-} == --try ]]; then
  mode=try
  shift
fi
build=$(cd "${1:?usage: cluster-demo.sh [--try] BUILD_DIR}" && pwd)
mode_flag=()
[[ $mode == try ]] && mode_flag=(--try)

if [[ $(id -u) -ne 0 ]]; then
  if [[ -t 0 ]] || sudo -n true 2>/dev/null; then exec sudo -- "$0" "${mode_flag[@]}" "$build"; fi
  echo "the cluster demo needs root (or sudo) for the simulated hosts" >&2
  exit 77
fi

# Inside the private namespace: run one step as the runner and show it.
if [[ ${TRASKEL_DEMO_STAGE:-} == inside ]]; then
  step() {
    printf '\n\033[1m$ %s\033[0m\n' "$*"
    as_runner "$@"
  }
  as_runner() {
    setpriv --reuid=trrun --regid=trrun --init-groups --reset-env -- \
      env PATH="$TRASKEL_DEMO_BIN:/usr/local/bin:/usr/bin:/bin" HOME="$TRASKEL_DEMO_HOME" \
      XDG_CONFIG_HOME="$TRASKEL_DEMO_HOME/.config" XDG_DATA_HOME="$TRASKEL_DEMO_HOME/.local/share" \
      XDG_CACHE_HOME="$TRASKEL_DEMO_HOME/.cache" XDG_RUNTIME_DIR="$TRASKEL_DEMO_HOME/run" \
      DRAVIK_PASSWORD="$TRASKEL_DEMO_PASSWORD" TERM="${TERM:-dumb}" "$@"
  }
  mount --make-rprivate /
  mount --bind "$TRASKEL_DEMO_HOME" "$(getent passwd trrun | cut -d: -f6)"
  mount --bind "$TRASKEL_DEMO_HOME/hosts" /etc/hosts
  key="$TRASKEL_DEMO_HOME/.ssh/world_key"

  if [[ $mode == try ]]; then
    echo "Registering the hosts h1, h2 and h3 ..."
    for h in h1 h2 h3; do
      as_runner plenk-traskel-config register-host --host "trsudo@$h" --identity-file "$key" --yes >/dev/null
    done
    cat >"$TRASKEL_DEMO_HOME/try.rc" <<'RC'
cd ~
PS1='traskel-try \w\$ '
cat <<'HINT'
A shell as the test user, with plenk-traskel-config, plenk-admin, plenk-deploy
and plenk-report on PATH. The hosts h1, h2 and h3 are registered; the nodes'
root password is in DRAVIK_PASSWORD. Things to try:

  plenk-traskel-config list-hosts
  plenk-admin create-node --host h1 --role master
  plenk-admin create-node --host h2 --role leaf
  plenk-admin list-nodes
  plenk-admin show-cluster
  plenk-admin stop-node              (asks which node; Ctrl-C ends it)
  plenk-admin env                    (where config and state live)
  plenk-admin --help, plenk-admin list-nodes --help

Leave the shell (exit or Ctrl-D) and the simulated hosts stop.
HINT
RC
    chown trrun:trrun "$TRASKEL_DEMO_HOME/try.rc"
    as_runner bash --rcfile "$TRASKEL_DEMO_HOME/try.rc" -i || true
    exit 0
  fi

  echo "== Register the three hosts (the operating system of each is configured as root through sudo)"
  for h in h1 h2 h3; do
    step plenk-traskel-config register-host --host "trsudo@$h" --identity-file "$key" --yes
  done
  step plenk-traskel-config list-hosts
  step plenk-traskel-config describe-host --host h2
  step plenk-traskel-config list-hosts --json

  echo
  echo "== Create the nodes and build the cluster: a master aggregator on h1, a child aggregator on h3, leaves on h2 and h3"
  echo "   (the nodes' root password comes from DRAVIK_PASSWORD)"
  step plenk-admin create-node --host h1 --role master --yes
  step plenk-admin create-node --host h2 --role leaf --yes
  step plenk-admin create-node --host h3 --role leaf --yes
  step plenk-admin create-node --host h3 --port 3307 --role aggregator --yes
  step plenk-admin list-nodes
  step plenk-admin show-cluster
  step plenk-admin show-leaves

  echo
  echo "== Operate the cluster: a query through the master, a configuration change, the recommended settings"
  master=$(as_runner plenk-admin list-nodes --role master --json |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["nodes"][0]["dravikId"])')
  step plenk-admin query --dravik-id "${master:0:10}" --sql "SELECT TYPE, IP_ADDR, PORT, AVAILABILITY_GROUP FROM information_schema.MV_NODES ORDER BY TYPE, IP_ADDR, PORT" --yes
  step plenk-admin update-config --all --key max_connections --value 2000 --yes
  step plenk-admin optimize --yes

  echo
  echo "== Make the leaves highly available: the two leaves go into availability groups 1 and 2"
  step plenk-admin enable-high-availability --precheck-only --yes
  step plenk-admin enable-high-availability --yes
  step plenk-admin show-leaves

  echo
  echo "== Hand the nodes to systemd on every host, then restart the cluster through it"
  step plenk-admin enable-systemd-client --all --yes
  step plenk-admin restart-node --all --yes
  step plenk-admin list-nodes
  exit 0
fi

bash "$root/tests/world/setup-users" >/dev/null
world=$("$root/tests/world/up" --owner $$ --count 3 | tail -n 1)
demo_home=$(mktemp -d /tmp/traskel-demo-XXXXXX)
cleanup() {
  "$root/tests/world/down" "$world" >/dev/null 2>&1 || true
  rm -rf "$demo_home"
}
trap cleanup EXIT

# The runner's home for the demo: the world's client key, no known hosts yet.
# The programs are copied there, so that the runner can start them wherever the
# checkout lies.
mkdir -p "$demo_home/.ssh" "$demo_home/run" "$demo_home/bin"
cp "$build"/apps/plenk-* "$demo_home/bin/"
cp "$world/client/id_ed25519" "$demo_home/.ssh/world_key"
: >"$demo_home/.ssh/known_hosts"
chmod 700 "$demo_home/.ssh" "$demo_home/run"
chmod 600 "$demo_home/.ssh/world_key" "$demo_home/.ssh/known_hosts"
{
  cat /etc/hosts
  awk -F'\t' '{ print $2 "\t" $1 }' "$world/hosts.tsv"
} >"$demo_home/hosts"
chmod 644 "$demo_home/hosts"
chown -R trrun:trrun "$demo_home"
chown root:root "$demo_home/hosts"
chmod 755 "$demo_home"

echo "Three simulated Quarnel DB hosts are up: $(cut -f1 "$world/hosts.tsv" | paste -sd' ')"
TRASKEL_DEMO_PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -d '/+=') \
TRASKEL_DEMO_STAGE=inside TRASKEL_DEMO_HOME="$demo_home" TRASKEL_DEMO_BIN="$demo_home/bin" \
  unshare -m -- "$0" "${mode_flag[@]}" "$build"
