#!/bin/sh
# plenk-systemd-client COMMAND NODE_ID ARGUMENTS
#
# Starts, stops or restarts the dravik@NODE_ID unit instance through systemd.
# ARGUMENTS (one text) reaches the unit's commands as the ARGS variable of the
# instance's environment file for this one run.
#
# Exit status: 4 when not run as root, 1 for a refused request, otherwise
# systemctl's status.

if [ "$(id -u)" -ne 0 ]; then
  echo "insufficient permissions to run the script"
  exit 4
fi

command=$1
node_id=$2
arguments=$3

case "$command" in
  start|stop|restart) ;;
  *)
    echo "invalid command: $command. Allowed commands: 'start', 'stop' and 'restart'"
    exit 1
    ;;
esac

# The node ID names a file under /etc/dravik that this script writes as root:
# ASCII letters and digits only (spelled out, since ranges follow the locale).
case "$node_id" in
  ''|*[!ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789]*)
    echo "invalid node ID: only ASCII letters and digits are allowed"
    exit 1
    ;;
esac

# The text becomes one line of the unit's environment file: a line end would
# add variables of its own.
case "$arguments" in
  *[[:cntrl:]]*)
    echo "invalid arguments: control characters are not allowed"
    exit 1
    ;;
esac

unit="dravik@$node_id"
if systemctl is-active "$unit" -q; then
  if [ "$command" = start ]; then
    exit 1
  fi
elif [ "$command" = stop ] || [ "$command" = restart ]; then
  exit 1
fi

# Written beside the final name and renamed over it, so that whatever was at
# that name (a planted link included) is replaced, never followed.
args_file="/etc/dravik/dravik_node_service_$node_id.args"
mkdir -p /etc/dravik || exit 1
tmp_file=$(mktemp "/etc/dravik/.dravik_node_service_$node_id.XXXXXX") || exit 1
if ! printf 'ARGS=%s\n' "$arguments" > "$tmp_file" || ! mv -fT "$tmp_file" "$args_file"; then
  rm -f "$tmp_file"
  exit 1
fi

systemctl "$command" "$unit"
status=$?
rm -f "$args_file"

if [ "$status" -eq 0 ]; then
  exit 0
fi
echo "failed to $command node $node_id"
echo "Latest errors from system logs:"
journalctl --unit "$unit" -n 20
exit "$status"
