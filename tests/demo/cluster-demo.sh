#!/usr/bin/env bash
# The cluster demo: three simulated hosts (tests/world), and the four
# programs run over them as a user would run them, each command shown before
# its output: the hosts registered, a cluster set up from a cluster file and
# a server package, operated, backed up and restored, upgraded online to a
# second package, and a report of it collected and checked.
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
  cd "$TRASKEL_DEMO_HOME"
  demo_start=$SECONDS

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
and plenk-report on PATH. The hosts h1, h2 and h3 are registered as trsudo,
who may use sudo there and is in the dravik group; the nodes' root password is
in DRAVIK_PASSWORD; ~/pkgs holds two server packages of the test world. Things
to try:

  plenk-traskel-config list-hosts
  plenk-admin create-node --host h1 --role master
  plenk-admin create-node --host h2 --role leaf
  plenk-admin list-nodes
  plenk-admin show-cluster
  plenk-admin stop-node              (asks which node; Ctrl-C ends it)
  plenk-report collect -o ~/report.tar.gz
  plenk-report check -i ~/report.tar.gz
  plenk-deploy list-versions
  plenk-admin env                    (where config and state live)
  plenk-admin --help, plenk-deploy --help, plenk-report --help

Leave the shell (exit or Ctrl-D) and the simulated hosts stop.
HINT
RC
    chown trrun:trrun "$TRASKEL_DEMO_HOME/try.rc"
    as_runner bash --rcfile "$TRASKEL_DEMO_HOME/try.rc" -i || true
    exit 0
  fi

  repo="file://$TRASKEL_DEMO_BACKUPS"
  sim_on() { as_runner "$TRASKEL_DEMO_WORLD/tools/dravikctl/dravik-sim" "$2" --settings "$TRASKEL_DEMO_WORLD/hosts/$1/sim/settings.json" "${@:3}" >/dev/null; }
  sim() { sim_on h1 "$@"; }
  # The nodes the set-up creates get these IDs (on h1 the master aggregator
  # first, then the child aggregator): the steps below name them without
  # asking the cluster for them first.
  master=1B34438815C4D01E34D68D81B997E75A8D1E4DD3
  leaf=C956AC8ADD285AC2F4D9324DFE282684488B7E11
  sim_on h1 set "nextIds=[\"$master\", \"94392415A5B3EA3A16824B2E6FA41426F6E62C78\"]"
  sim_on h2 set 'nextIds=["D593BCAA09DBDF88855A15D799CA191C18DDC4B2"]'
  sim_on h3 set "nextIds=[\"$leaf\"]"

  echo "== plenk-traskel-config: register the three hosts as trsudo, who may use sudo and is in the"
  echo "   dravik group there (so that the node-control program lets it read the nodes)"
  for h in h1 h2 h3; do
    step plenk-traskel-config register-host --host "trsudo@$h" --identity-file "$key" --yes
  done
  step plenk-traskel-config list-hosts

  echo
  echo "== plenk-deploy: set up a cluster from a cluster file: the server package ~/pkgs/$TRASKEL_DEMO_OLD_PKG"
  echo "   goes onto every host, then a master aggregator and a child aggregator on h1, a leaf on h2 and on h3"
  echo "   (the nodes' root password comes from DRAVIK_PASSWORD)"
  cat >"$TRASKEL_DEMO_HOME/cluster.yaml" <<YAML
high_availability: false
skip_validate_env: true
dravik_server_file_path: $TRASKEL_DEMO_HOME/pkgs/$TRASKEL_DEMO_OLD_PKG
hosts:
- hostname: h1
  nodes:
  - role: Master
    config:
      port: 3306
  - role: Aggregator
    config:
      port: 3307
- hostname: h2
  nodes:
  - role: Leaf
    config:
      port: 3306
- hostname: h3
  nodes:
  - role: Leaf
    config:
      port: 3306
YAML
  chown trrun:trrun "$TRASKEL_DEMO_HOME/cluster.yaml"
  step cat cluster.yaml
  step plenk-deploy setup-cluster --cluster-file cluster.yaml --yes
  step plenk-deploy list-versions

  echo
  echo "== plenk-admin: look at the cluster, send it a query, change its configuration"
  step plenk-admin list-nodes
  step plenk-admin show-cluster
  step plenk-admin query --dravik-id "${master:0:10}" --sql "SELECT TYPE, IP_ADDR, PORT, AVAILABILITY_GROUP FROM information_schema.MV_NODES ORDER BY TYPE, IP_ADDR, PORT" --yes
  step plenk-admin update-config --all --key max_connections --value 2000 --yes

  echo
  echo "== plenk-admin: make the leaves highly available (availability groups 1 and 2)"
  step plenk-admin enable-high-availability --yes
  step plenk-admin show-leaves

  echo
  echo "== plenk-admin: back up a database to a directory that every host shares, list it, restore it"
  sim cluster add-database sales
  step plenk-admin create-backup -r "$repo" sales --yes
  # The backup's name, from the first column of the table the listing shows.
  step plenk-admin list-backups -r "$repo" | tee "$TRASKEL_DEMO_HOME/backups.txt"
  backup=$(awk -F'|' '$3 ~ /[^ ]/ && $2 !~ /BackupName/ { gsub(/ /, "", $2); print $2; exit }' \
    "$TRASKEL_DEMO_HOME/backups.txt")
  step plenk-admin restore-backup -r "$repo" "$backup" --rename-to sales_restored --yes

  echo
  echo "== plenk-deploy: an online upgrade to ~/pkgs/$TRASKEL_DEMO_NEW_PKG, one availability group after the other"
  echo "   (each of its questions answered y; no release service is reachable here)"
  for v in "leaf_failure_detection ON" "auto_attach ON" "attach_rebalance_delay_seconds 120" \
    "distributed_connect_timeout 10"; do
    # shellcheck disable=SC2086
    sim cluster set-var $v
  done
  printf '\n\033[1m$ yes y | plenk-deploy upgrade --online --file-path pkgs/%s\033[0m\n' "$TRASKEL_DEMO_NEW_PKG"
  yes y | as_runner env TRASKEL_RELEASE_SERVICE_URL=https://127.0.0.1:9 \
    plenk-deploy upgrade --online --file-path "pkgs/$TRASKEL_DEMO_NEW_PKG" || true
  step plenk-admin list-nodes

  echo
  echo "== plenk-report: a leaf goes down; collect a report of the cluster and check it"
  step plenk-admin stop-node --dravik-id "${leaf:0:10}" --yes
  step plenk-report collect -o report.tar.gz --yes
  step plenk-report check -i report.tar.gz --only leavesNotOnline,offlineAggregators,unrecoverableDatabases || true
  echo "(unrecoverableDatabases reads every node's SHOW DATABASES EXTENDED: the stopped leaf on h3 gave none,"
  echo " so that check is reported as one that could not be made)"
  echo
  echo "The demo took $((SECONDS - demo_start)) s."
  exit 0
fi

bash "$root/tests/world/setup-users" >/dev/null ||
  { echo "Making the test users of the simulated hosts failed (tests/world/setup-users, its reason above)." >&2; exit 1; }
if [[ $mode == try ]]; then
  hosts=(--count 3)
else
  # No server yet: the demo's set-up installs it from a package.
  hosts=(--host h1:dravikctl=later --host h2:dravikctl=later --host h3:dravikctl=later)
fi
world=$("$root/tests/world/up" --owner $$ "${hosts[@]}" | tail -n 1) ||
  { echo "Starting the three simulated hosts failed (tests/world/up, its reason above)." >&2; exit 1; }
demo_home=$(mktemp -d /tmp/traskel-demo-XXXXXX)
# The backups' directory: every host sees it (their /tmp is their own).
backups=$(mktemp -d /var/tmp/traskel-demo-backups-XXXXXX)
chmod 1777 "$backups"
cleanup() {
  "$root/tests/world/down" "$world" >/dev/null 2>&1 || true
  rm -rf "$demo_home" "$backups"
}
trap cleanup EXIT

# The runner's home for the demo: the world's client key, no known hosts yet.
# The programs are copied there, so that the runner can start them wherever the
# checkout lies.
mkdir -p "$demo_home/.ssh" "$demo_home/run" "$demo_home/bin"
cp "$build"/programs/plenk-* "$demo_home/bin/"
cp "$world/client/id_ed25519" "$demo_home/.ssh/world_key"
: >"$demo_home/.ssh/known_hosts"
chmod 700 "$demo_home/.ssh" "$demo_home/run"
chmod 600 "$demo_home/.ssh/world_key" "$demo_home/.ssh/known_hosts"
{
  cat /etc/hosts
  awk -F'\t' '{ print $2 "\t" $1 }' "$world/hosts.tsv"
} >"$demo_home/hosts"
chmod 644 "$demo_home/hosts"
# Two server packages of the test world: the one to set up, the one to upgrade to.
mkdir -p "$demo_home/pkgs"
old_pkg=$(basename "$("$root/tests/world/dravikctl/server-package" --format deb --version 8.1.30 --out "$demo_home/pkgs")")
new_pkg=$(basename "$("$root/tests/world/dravikctl/server-package" --format deb --version 8.5.10 --out "$demo_home/pkgs")")
chown -R trrun:trrun "$demo_home"
chown root:root "$demo_home/hosts"
chmod 755 "$demo_home"
# The login user joins the node-control program's group on each host (its
# /etc is the host's own), so that dravikctl lets it read the nodes.
while IFS=$'\t' read -r name _; do
  nsenter -t "$(cat "$world/hosts/$name/sshd.pid")" -m -u -n -- gpasswd -a trsudo dravik >/dev/null
done <"$world/hosts.tsv"

echo "Three simulated Quarnel DB hosts are up: $(cut -f1 "$world/hosts.tsv" | paste -sd' ')"
TRASKEL_DEMO_PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -d '/+=') \
TRASKEL_DEMO_STAGE=inside TRASKEL_DEMO_HOME="$demo_home" TRASKEL_DEMO_BIN="$demo_home/bin" \
TRASKEL_DEMO_WORLD="$world" TRASKEL_DEMO_BACKUPS="$backups" \
TRASKEL_DEMO_OLD_PKG="$old_pkg" TRASKEL_DEMO_NEW_PKG="$new_pkg" \
  unshare -m -- "$0" "${mode_flag[@]}" "$build"
