"""Setting up and steering simulated hosts: what tests, the test world and the demo call.

Every function takes the path of a host's settings file. The same operations are offered on
the command line by the `dravik-sim` program beside this package (README.md).
"""

import contextlib
import json
import os
import pwd
import sys

from . import cnf, hcl, procs
from .cluster import Cluster, password_hash
from .settings import Settings
from .util import atomic_write, ensure_dir, random_hex, read_json, write_shared_json

PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

_WRAPPER = """#!/usr/bin/python3 -IS
# The simulated dravikctl of the test world, installed by `dravik-sim install`.
import sys
sys.dont_write_bytecode = True
sys.path.insert(0, {package!r})
import dravik_boot
sys.exit(dravik_boot.dravikctl({settings!r}))
"""


def install(bin_path, settings_path):
    """Writes an executable dravikctl at bin_path that reads the settings at settings_path.

    settings_path is the path as the double sees it when it runs on the host.
    """
    ensure_dir(os.path.dirname(bin_path), 0o755)
    atomic_write(bin_path, _WRAPPER.format(package=PACKAGE_DIR, settings=settings_path), mode=0o755)


def load_settings(settings_path):
    return read_json(settings_path, {}) or {}


def save_settings(settings_path, data):
    ensure_dir(os.path.dirname(os.path.abspath(settings_path)))
    atomic_write(settings_path, json.dumps(data, indent=2, sort_keys=True) + "\n", mode=0o644)


def update_settings(settings_path, **changes):
    """Sets settings keys (camelCase names as in the file); a value of None removes the key."""
    data = load_settings(settings_path)
    for key, value in changes.items():
        if value is None:
            data.pop(key, None)
        else:
            data[key] = value
    save_settings(settings_path, data)
    return data


def settings(settings_path):
    return Settings(settings_path, load_settings(settings_path), os.path.join(PACKAGE_DIR, "dravikctl"))


def _user_ids(user, data):
    if data.get("userUid") is not None and user == data.get("user", "dravik"):
        return int(data["userUid"]), int(data.get("userGid", data["userUid"]))
    try:
        entry = pwd.getpwnam(user)
        return entry.pw_uid, entry.pw_gid
    except KeyError:
        if data.get("userUid") is not None:
            return int(data["userUid"]), int(data.get("userGid", data["userUid"]))
    return None


def init_host(settings_path, config_path, node_metadata_file=None, default_install_dir=None, user="dravik",
              secure_key=True, write_config=True, node_files=True, **settings_keys):
    """Sets up one host: its settings, dravikctl.hcl and nodes.hcl (with a fresh secure key).

    config_path is where dravikctl.hcl goes; the settings name it as the only candidate unless
    settings_keys gives configCandidates. nodes.hcl and the default install directory go to
    ../lib beside the configuration directory unless given. The files are handed to the dravikctl user when this
    runs as root and the user exists (or userUid is set). Without write_config and node_files only the
    settings and the shared state are made (what installing a server package writes is left to it).
    """
    data = load_settings(settings_path)
    data.update(settings_keys)
    data.setdefault("configCandidates", [config_path])
    data.setdefault("user", user)
    save_settings(settings_path, data)
    s = settings(settings_path)
    for d in (s.state_dir, s.cluster_dir, os.path.dirname(os.path.abspath(s.call_log))):
        ensure_dir(d)
    owner = _user_ids(user, data) if os.geteuid() == 0 else None
    if node_metadata_file is None:
        # Beside the configuration directory, as /var/lib/dravik is beside /etc/dravik.
        node_metadata_file = os.path.join(os.path.dirname(os.path.dirname(config_path)), "lib", "nodes.hcl")
    default_install_dir = default_install_dir or os.path.dirname(node_metadata_file)
    if write_config:
        ensure_dir(os.path.dirname(config_path), 0o755)
        atomic_write(config_path, hcl.dump_config({"nodeMetadataFile": node_metadata_file,
                                                   "defaultInstallDir": default_install_dir, "user": user}),
                     mode=0o644)
    for d in (os.path.dirname(node_metadata_file), default_install_dir) if node_files else ():
        if not os.path.isdir(d):
            os.makedirs(d, exist_ok=True)
        if owner is not None:
            os.chown(d, *owner)
            os.chmod(d, 0o750)
    if node_files and not os.path.exists(node_metadata_file):
        import base64
        key = base64.b64encode(os.urandom(32)).decode() if secure_key else ""
        atomic_write(node_metadata_file, hcl.dump_node_metadata([], key), mode=0o640, owner=owner)
    with Cluster(s.cluster_dir).open(write=False):
        pass  # creates the shared state when this is the first host
    return s


def _state_path(s):
    return os.path.join(s.state_dir, "state.json")


def stop_all(settings_path):
    """Stops every node process that the host's state records; returns how many were running."""
    s = settings(settings_path)
    state = read_json(_state_path(s), {}) or {}
    stopped = 0
    for dravik_id, node in state.get("nodes", {}).items():
        pid = node.get("pid")
        if pid and procs.alive(pid, dravik_id):
            procs.stop(pid, dravik_id)
            stopped += 1
    return stopped


def node_pids(settings_path):
    """The running node processes of a host: dravik ID to pid."""
    s = settings(settings_path)
    state = read_json(_state_path(s), {}) or {}
    return {k: v["pid"] for k, v in state.get("nodes", {}).items() if v.get("pid") and procs.alive(v["pid"], k)}


def set_node(settings_path, dravik_id, **overrides):
    """Overrides what a node reports: role, processState, isConnectable, recoveryState, nodeID,
    availabilityGroup, version, mv (MV_NODES figures); connectDelay and version of the node itself."""
    from .util import FileLock
    s = settings(settings_path)
    with FileLock(os.path.join(s.state_dir, "state.lock")):
        state = read_json(_state_path(s), {}) or {}
        node = state.setdefault("nodes", {}).get(dravik_id)
        if node is None:
            raise KeyError("no node %s in %s" % (dravik_id, _state_path(s)))
        for key, value in overrides.items():
            if key in ("connectDelay",):
                node[key] = value
            elif value is None:
                node.setdefault("overrides", {}).pop(key, None)
            else:
                node.setdefault("overrides", {})[key] = value
        write_shared_json(_state_path(s), state)
    republish(settings_path)


def republish(settings_path):
    """Publishes the host's nodes to the cluster directory again (after direct state edits)."""
    from .hostfiles import HostFiles
    from .host import Host
    s = settings(settings_path)
    host = Host(s, HostFiles(s, None))
    with host.transaction(write=True):
        pass


def _host(settings_path, config_override=None):
    from .host import Host
    from .hostfiles import HostFiles
    s = settings(settings_path)
    return Host(s, HostFiles(s, config_override))


def add_node(settings_path, dravik_id=None, port=3306, password=None, start=False, join=None,
             availability_group=None, version=None, base_dir=None, cnf_values=None, **overrides):
    """Creates a node on a host directly, as create-node would, with the ID and state a test wants.

    join ("Master", "Aggregator" or "Leaf") also makes it a member of the cluster; start runs its
    process; overrides are those of set_node (for instance processState="Running" for a node
    that reports running without a process). Returns the node's ID.
    """
    from .host import new_dravik_id
    host = _host(settings_path)
    owner = host.files.file_owner()
    dravik_id = dravik_id or new_dravik_id()
    base_dir = base_dir or os.path.join(host.files.default_install_dir, dravik_id.lower())
    cnf_path = os.path.join(base_dir, "dravik.cnf")
    values = {"port": str(port)}
    values.update(cnf_values or {})
    with host.transaction(write=True) as tx:
        os.makedirs(base_dir, exist_ok=True)
        if owner is not None:
            os.chown(base_dir, *owner)
        cnf.write(cnf_path, values, owner)
        cnf.make_dirs(cnf.load(cnf_path), owner)
        tx.meta.nodes.append({"dravikConfigPath": cnf_path})
        tx.meta_changed = True
        if version:
            overrides["version"] = version
        tx.state["nodes"][dravik_id] = {"cnf": cnf_path, "baseDir": base_dir, "overrides": dict(overrides)}
        tx.forget_cache()
        node = next(n for n in tx.nodes() if n.dravik_id == dravik_id)
        if password is not None:
            tx.set_password(node, password)
        if start:
            tx.start(node)
        if join:
            role = {"Master": "MA", "Aggregator": "CA", "Leaf": "LEAF"}[join]
            tx.cluster_ops.append(lambda view: view.add_member(role, host.settings.hostname, port, dravik_id,
                                                               availability_group))
    return dravik_id


def query(settings_path, dravik_id, sql):
    """Answers a statement in this process, as `dravikctl query` on that node would.

    Returns None (no result set) or (columns, rows); a server error raises SqlError.
    """
    from .sql import statements
    from .sql.context import Context
    host = _host(settings_path)
    with host.transaction() as tx:
        node = tx.one(dravik_id)
        with host.cluster.open(write=statements.writes(sql)) as view:
            return statements.execute(Context(view, tx, node, host.settings), sql)


def add_injection(settings_path, rule):
    """Appends a rule: {"match": {...}, "delaySeconds": x, "exitStatus": n, "stdout": t, "stderr": t, "times": n}."""
    data = load_settings(settings_path)
    rule = dict(rule)
    rule.setdefault("id", random_hex(6))
    data.setdefault("inject", []).append(rule)
    save_settings(settings_path, data)
    return rule["id"]


def clear_injections(settings_path):
    data = load_settings(settings_path)
    data["inject"] = []
    save_settings(settings_path, data)
    s = settings(settings_path)
    try:
        os.unlink(os.path.join(s.state_dir, "inject-counts.json"))
    except FileNotFoundError:
        pass


def calls(settings_path):
    """The host's call log, one dict per dravikctl call, oldest first."""
    s = settings(settings_path)
    try:
        with open(s.call_log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


@contextlib.contextmanager
def cluster(settings_path, write=True):
    """The shared cluster state, locked; changes are saved when the block ends."""
    with Cluster(settings(settings_path).cluster_dir).open(write=write) as view:
        yield view


def add_database(settings_path, name, partitions=None, **fields):
    with cluster(settings_path) as view:
        return view.add_database(name, partitions, **fields)


def add_user(settings_path, user, password="", host="%", grants=(), privileges=(), **fields):
    salt = random_hex(8)
    with cluster(settings_path) as view:
        entry = {"user": user, "host": host, "type": "Native", "isDeleted": "NO", "isLocal": "YES",
                 "defaultResourcePool": "default_pool", "grants": list(grants), "privileges": list(privileges),
                 "passwordSalt": salt, "passwordHash": password_hash(password, salt)}
        entry.update(fields)
        view.data["users"] = [u for u in view.data["users"] if not (u["user"] == user and u["host"] == host)]
        view.data["users"].append(entry)


def set_variable(settings_path, name, value):
    with cluster(settings_path) as view:
        if value is None:
            view.data["variables"].pop(name, None)
        else:
            view.data["variables"][name] = value


def write_cnf(path, values, owner=None):
    """A node configuration file in the layout dravikctl writes, for register-node tests."""
    cnf.write(path, values, owner)


def main(argv):
    """The `dravik-sim` command line; see README.md."""
    import argparse
    parser = argparse.ArgumentParser(prog="dravik-sim", description="Set up and steer simulated dravikctl hosts.")
    sub = parser.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("install", help="write a dravikctl wrapper bound to a settings file")
    p.add_argument("--bin", required=True)
    p.add_argument("--settings", required=True)
    p = sub.add_parser("init-host", help="write the settings, dravikctl.hcl and nodes.hcl of a host")
    p.add_argument("--settings", required=True)
    p.add_argument("--config", required=True, help="path of dravikctl.hcl")
    p.add_argument("--node-metadata-file")
    p.add_argument("--install-dir")
    p.add_argument("--user", default="dravik")
    p.add_argument("--no-secure-key", action="store_true")
    p.add_argument("--no-config", action="store_true", help="leave dravikctl.hcl alone")
    p.add_argument("set", nargs="*", metavar="KEY=JSON")
    p = sub.add_parser("set", help="change settings keys")
    p.add_argument("--settings", required=True)
    p.add_argument("set", nargs="+", metavar="KEY=JSON")
    p = sub.add_parser("inject", help="add an injection rule")
    p.add_argument("--settings", required=True)
    p.add_argument("rule", help="the rule as JSON")
    p = sub.add_parser("clear-inject", help="remove all injection rules and their counters")
    p.add_argument("--settings", required=True)
    p = sub.add_parser("set-node", help="override what a node reports")
    p.add_argument("--settings", required=True)
    p.add_argument("--dravik-id", required=True)
    p.add_argument("set", nargs="+", metavar="KEY=JSON")
    p = sub.add_parser("stop-all", help="stop every node process of a host")
    p.add_argument("--settings", required=True)
    p = sub.add_parser("calls", help="print the call log")
    p.add_argument("--settings", required=True)
    p = sub.add_parser("cluster", help="edit the shared cluster state")
    p.add_argument("--settings", required=True)
    p.add_argument("action", choices=["show", "add-database", "add-user", "set-var", "patch"])
    p.add_argument("args", nargs="*")
    p.add_argument("--partitions", type=int)
    p.add_argument("--password", default="")
    args = parser.parse_args(argv[1:])

    def pairs(items):
        out = {}
        for item in items:
            key, _, value = item.partition("=")
            try:
                out[key] = json.loads(value)
            except ValueError:
                out[key] = value
        return out

    if args.cmd == "install":
        install(args.bin, args.settings)
    elif args.cmd == "init-host":
        init_host(args.settings, args.config, args.node_metadata_file, args.install_dir, args.user,
                  secure_key=not args.no_secure_key, write_config=not args.no_config, **pairs(args.set))
    elif args.cmd == "set":
        update_settings(args.settings, **pairs(args.set))
    elif args.cmd == "inject":
        print(add_injection(args.settings, json.loads(args.rule)))
    elif args.cmd == "clear-inject":
        clear_injections(args.settings)
    elif args.cmd == "set-node":
        set_node(args.settings, args.dravik_id, **pairs(args.set))
    elif args.cmd == "stop-all":
        print(stop_all(args.settings))
    elif args.cmd == "calls":
        for entry in calls(args.settings):
            print(json.dumps(entry))
    elif args.cmd == "cluster":
        if args.action == "show":
            with cluster(args.settings, write=False) as view:
                print(json.dumps(view.data, indent=2, sort_keys=True))
        elif args.action == "add-database":
            add_database(args.settings, args.args[0], args.partitions, **pairs(args.args[1:]))
        elif args.action == "add-user":
            add_user(args.settings, args.args[0], args.password)
        elif args.action == "set-var":
            set_variable(args.settings, args.args[0], args.args[1])
        elif args.action == "patch":
            with cluster(args.settings) as view:
                view.data.update(json.loads(args.args[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
