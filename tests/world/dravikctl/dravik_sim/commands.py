"""The subcommands of the simulated dravikctl, one handler each.

A handler gets the invocation and returns the record that dravikctl prints (a dict whose keys
are the wire keys, in order), or None for the empty success record.
"""

import os
import posixpath
import time

from . import cnf, crypto
from .cluster import default_state
from .cli import ANYONE, USER, Flag, command
from .host import new_dravik_id
from .util import SimError, fail

ROLES = ["Unspecified", "Master", "Aggregator", "Leaf", "Unknown"]
PROCESS_STATES = ["Unspecified", "Running", "Stopped", "Unknown"]
PROPERTIES = ["Unspecified", "DravikID", "Role", "ProcessState", "Version", "Dravikd", "DravikConfig", "Port",
              "BindAddress", "Datadir", "Tracelogsdir", "Plancachedir", "Auditlogsdir", "IsConnectable", "Pid",
              "DPid", "AutoRestartEnabled", "RecoveryState", "AvailabilityGroup", "Host", "NodeID", "Config",
              "Variables"]
PROPERTY_KEYS = {"DravikID": "dravikId", "Role": "role", "ProcessState": "processState", "Version": "version",
                 "Dravikd": "dravikd", "DravikConfig": "dravikConfig", "Port": "port", "BindAddress": "bindAddress",
                 "Datadir": "datadir", "Tracelogsdir": "tracelogsdir", "Plancachedir": "plancachedir",
                 "Auditlogsdir": "auditlogsdir", "IsConnectable": "isConnectable", "Pid": "pid", "DPid": "dpid",
                 "AutoRestartEnabled": "autoRestartEnabled", "RecoveryState": "recoveryState",
                 "AvailabilityGroup": "availabilityGroup", "NodeID": "nodeID", "Config": "config",
                 "Variables": "variables"}
DEFAULT_PORT = 3306


def _enum(value, names, what):
    low = value.lower()
    for name in names:
        if name.lower() == low:
            return name
    fail("%s must be a valid %s: %s" % (low, what, ", ".join(n.lower() for n in names[1:])))


def _exclusive(inv, *pairs):
    for a, b in pairs:
        if inv.flag(a) and inv.flag(b):
            fail("dravikctl %s: --%s and --%s may not be used together" % (inv.command.name, a, b))


def _decrypt_secure_password(inv, tx):
    """The plain password of --secure-password, decrypted with this host's secure key."""
    text = inv.flag("secure-password")
    if text is None:
        return None
    key = tx.meta.key()
    if key is None:
        fail("cannot decrypt --secure-password: this host has no secure key (run 'dravikctl upsert-secure-key')")
    try:
        return crypto.decrypt(text, key).decode()
    except crypto.BlobError as err:
        fail("cannot decrypt --secure-password: %s" % err)
    except UnicodeDecodeError:
        fail("cannot decrypt --secure-password: the password is not valid UTF-8")


def _uuid4():
    b = bytearray(os.urandom(16))
    b[6] = (b[6] & 0x0F) | 0x40
    b[8] = (b[8] & 0x3F) | 0x80
    h = b.hex()
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])


def _rmtree(path):
    import shutil  # costly to load; only deletions need it
    shutil.rmtree(path, ignore_errors=True)


def _owner(inv):
    return inv.files().file_owner()


# ---------------------------------------------------------------- identity

@command("version", privilege=ANYONE)
def version(inv):
    record = {}
    if inv.settings.version:
        record["version"] = inv.settings.version
    if inv.settings.commit_hash:
        record["commitHash"] = inv.settings.commit_hash
    return record


@command("api-version", privilege=ANYONE, api=2)
def api_version(inv):
    if inv.settings.api_version_form == "V":
        return {"version": "V%d" % inv.api}
    return {"version": inv.api}


@command("env", privilege=ANYONE)
def env(inv):
    files = inv.files()
    record = {"dravikctlConfig": files.config_path, "defaultInstallDir": files.default_install_dir,
              "nodeMetadataFile": files.node_metadata_file}
    form = inv.settings.env_user_info
    if form == "object":
        ids = files.user_ids()
        record["userInfo"] = {"uid": ids[0], "gid": ids[1]} if ids else None
    elif form == "null":
        record["userInfo"] = None
    record["user"] = files.user
    return record


# ---------------------------------------------------------------- listing

@command("list-nodes", flags=(Flag("role"), Flag("process-state"), Flag("availability-group", int)))
def list_nodes(inv):
    role = _enum(inv.flag("role"), ROLES, "role") if inv.flag("role") else "Unspecified"
    state = _enum(inv.flag("process-state"), PROCESS_STATES, "process state") if inv.flag("process-state") else "Unspecified"
    group = inv.flag("availability-group") or 0
    host = inv.host()
    with host.transaction() as tx, host.cluster.open() as cluster:
        records = [tx.node_record(n, cluster) for n in tx.nodes()]
    if role != "Unspecified":
        records = [r for r in records if r["role"] == role]
    if state != "Unspecified":
        records = [r for r in records if r["processState"] == state]
    if group:
        records = [r for r in records if r.get("availabilityGroup", 0) == group]
    return {"nodes": records}


def _property(inv):
    text = inv.flag("property")
    if not text:
        return "Unspecified", ""
    names = PROPERTIES if inv.api >= 5 else [p for p in PROPERTIES if p not in ("Config", "Variables")]
    low = text.lower()
    for name in names:
        if name in ("Config", "Variables") and low.startswith(name.lower() + "."):
            return name, low.split(".", 1)[1]
        if low == name.lower():
            return name, ""
    words = [p for p in names[1:] if p not in ("Config", "Variables")]
    if inv.api >= 5:
        words += ["Config[.${CONFIG_NAME}]", "Variables[.${VARIABLE_NAME}]"]
    fail("%s must be a valid node property: %s" % (text, ", ".join(words)))


@command("describe-node", flags=(Flag("dravik-id"), Flag("property")), required=("dravik-id",))
def describe_node(inv):
    prop, nested = _property(inv)
    host = inv.host()
    from .sql.context import Context
    with host.transaction() as tx, host.cluster.open() as cluster:
        node = tx.one(inv.flag("dravik-id"))
        base = tx.node_record(node, cluster)
        values = node.values or {}
        pid = node.state.get("pid") if node.running() else 0
        full = {
            "dravikId": node.dravik_id, "role": base["role"], "port": node.port, "bindAddress": node.bind_address,
            "processState": base["processState"], "version": base["version"], "dravikConfig": node.cnf_path,
            "datadir": values.get("datadir", ""), "plancachedir": values.get("plancachedir", ""),
            "tracelogsdir": values.get("tracelogsdir", ""), "auditlogsdir": values.get("auditlogsdir", ""),
            "pid": pid or 0, "dpid": pid or 0, "dravikd": inv.settings.dravikd_path, "nodeID": base["nodeID"],
            "autoRestartEnabled": not node.state.get("disableAutoRestart", False),
            "isConnectable": base["isConnectable"], "recoveryState": base["recoveryState"],
            "availabilityGroup": base.get("availabilityGroup", 0),
        }
        # The whole record carries both maps (from the API version that has them), as one
        # property does alone.
        whole = prop == "Unspecified" and inv.api >= 5
        if prop == "Config" or whole:
            config = dict(values)
            full["config"] = {nested: config[nested]} if nested and nested in config else ({} if nested else config)
        if (prop == "Variables" or whole) and node.running():
            variables = Context(cluster, tx, node, inv.settings).variables()
            full["variables"] = {nested: variables[nested]} if nested and nested in variables else ({} if nested else variables)
    if prop == "Host":
        return {}
    if prop != "Unspecified":
        key = PROPERTY_KEYS[prop]
        full = {key: full[key]} if key in full else {}
    return {k: v for k, v in full.items() if v not in ("", 0, None) or isinstance(v, bool)}


# ---------------------------------------------------------------- node lifecycle

def _next_id(inv, tx):
    used = int(tx.state.get("idsUsed", 0))
    if used < len(inv.settings.next_ids):
        tx.state["idsUsed"] = used + 1
        dravik_id = inv.settings.next_ids[used]
    else:
        dravik_id = new_dravik_id()
    if any(n.dravik_id == dravik_id for n in tx.nodes()):
        fail("a node with ID %s already exists on this host" % dravik_id)
    return dravik_id


def _port_in_use(tx, port, except_id=None):
    for n in tx.nodes():
        if n.port == port and n.dravik_id != except_id:
            return n
    return None


@command("create-node", privilege=USER, changes=True, flags=(
        Flag("auditlogsdir"), Flag("base-install-dir"), Flag("dravik-config"), Flag("datadir"), Flag("no-start", bool),
        Flag("disable-auto-restart", bool), Flag("plancachedir"), Flag("port", int), Flag("tracelogsdir"),
        Flag("bind-address"), Flag("secure-password", api=2), Flag("ssl-fips-mode", api=14),
        Flag("timeout", "duration")))
def create_node(inv):
    _exclusive(inv, ("no-start", "disable-auto-restart"))
    files = inv.files()
    owner = _owner(inv)
    host = inv.host()
    with host.transaction(write=True) as tx:
        password = _decrypt_secure_password(inv, tx)
        if password is None and not inv.flag("no-start") and inv.api >= 4:
            fail("a database root password must be specified if the node will be started")
        port = inv.flag("port") or DEFAULT_PORT
        taken = _port_in_use(tx, port)
        if taken is not None:
            fail("port %d is already used by node %s on this host" % (port, taken.dravik_id))
        dravik_id = _next_id(inv, tx)
        base = inv.flag("base-install-dir") or posixpath.join(files.default_install_dir, _uuid4())
        cnf_path = inv.flag("dravik-config") or posixpath.join(base, "dravik.cnf")
        if tx.meta.find(cnf_path) is not None or os.path.exists(cnf_path):
            fail("the configuration file %s already exists" % cnf_path)
        values = {"port": str(port)}
        for flag, key in (("datadir", "datadir"), ("plancachedir", "plancachedir"), ("tracelogsdir", "tracelogsdir"),
                          ("auditlogsdir", "auditlogsdir"), ("bind-address", "bind_address"),
                          ("ssl-fips-mode", "ssl_fips_mode")):
            if inv.flag(flag):
                values[key] = inv.flag(flag)
        if not inv.flag("dravik-config") or inv.flag("base-install-dir"):
            for key in cnf.NODE_DIRS:
                values.setdefault(key, posixpath.join(base, cnf.MANAGED[key]["default"]))
        for d in (base, posixpath.dirname(cnf_path)):
            os.makedirs(d, exist_ok=True)
            if owner is not None:
                os.chown(d, *owner)
        cnf.write(cnf_path, values, owner)
        absolute = cnf.load(cnf_path)
        cnf.make_dirs(absolute, owner)
        entry = {"dravikConfigPath": cnf_path}
        tx.meta.nodes.append(entry)
        if not tx.meta.existed:
            # The first node of a fresh installation writes nodes.hcl, with a new secure key.
            tx.meta.ensure_key()
        tx.meta_changed = True
        tx.state["nodes"][dravik_id] = {"cnf": cnf_path, "baseDir": base if not inv.flag("base-install-dir") else "",
                                        "version": inv.settings.server_version,
                                        "disableAutoRestart": bool(inv.flag("disable-auto-restart"))}
        tx.forget_cache()
        node = next(n for n in tx.nodes() if n.dravik_id == dravik_id)
        if password is not None:
            tx.set_password(node, password)
        inv.say("Created node %s with configuration file %s\n" % (dravik_id, cnf_path))
        if not inv.flag("no-start"):
            tx.start(node)
            inv.say("Started node %s\n" % dravik_id)
            timeout = inv.flag("timeout")
            if timeout:
                delay = tx.connect_delay(node)
                if delay > timeout:
                    time.sleep(timeout)
                    fail("node %s did not come online within %s" % (dravik_id, inv.argv[inv.argv.index("--timeout") + 1]
                                                                    if "--timeout" in inv.argv else "the timeout"))
                time.sleep(max(0.0, delay - (time.time() - node.state["startedAt"])))
    return {"dravikId": dravik_id}


def _targets(inv, tx, cluster=None, allow_role=False, required=True):
    ids, all_nodes = inv.flag("dravik-id"), inv.flag("all")
    role = None
    if allow_role and inv.flag("role"):
        role = _enum(inv.flag("role"), ROLES, "role")
    nodes = tx.select(ids, all_nodes, role if role != "Unspecified" else None, cluster)
    if required and not (ids or all_nodes or role):
        fail("one of --dravik-id%s or --all is required" % (", --role" if allow_role else ""))
    return nodes


def _for_each_selected(inv, act):
    """start-node and stop-node: act on the nodes of --dravik-id, --role or --all."""
    _exclusive(inv, ("dravik-id", "all"), ("dravik-id", "role"), ("role", "all"))
    host = inv.host()
    with host.transaction(write=True) as tx:
        with host.cluster.open() as cluster:
            nodes = _targets(inv, tx, cluster, allow_role=True)
        for node in nodes:
            act(tx, node)
    return None


@command("start-node", privilege=USER, changes=True, flags=(
        Flag("dravik-id"), Flag("role"), Flag("all", bool), Flag("disable-auto-restart", bool)))
def start_node(inv):
    def start(tx, node):
        node.state["disableAutoRestart"] = bool(inv.flag("disable-auto-restart"))
        if tx.start(node):
            inv.say("Starting node %s on port %d\n" % (node.dravik_id, node.port))
        else:
            inv.say("Node %s is already running\n" % node.dravik_id)
    return _for_each_selected(inv, start)


@command("stop-node", privilege=USER, changes=True, flags=(Flag("dravik-id"), Flag("role"), Flag("all", bool)))
def stop_node(inv):
    def stop(tx, node):
        if tx.stop(node):
            inv.say("Stopped node %s\n" % node.dravik_id)
    return _for_each_selected(inv, stop)


@command("restart-node", privilege=USER, changes=True, flags=(
        Flag("dravik-id"), Flag("all", bool), Flag("disable-auto-restart", bool)))
def restart_node(inv):
    _exclusive(inv, ("dravik-id", "all"))
    host = inv.host()
    with host.transaction(write=True) as tx:
        for node in _targets(inv, tx):
            tx.stop(node)
            node.state["disableAutoRestart"] = bool(inv.flag("disable-auto-restart"))
            tx.start(node)
            inv.say("Restarted node %s\n" % node.dravik_id)
    return None


def _stopped_targets(inv, tx, doing):
    """The nodes of --dravik-id or --all; each must be stopped, unless --stop asks to stop it."""
    nodes = _targets(inv, tx)
    for node in nodes:
        if node.running() and not inv.flag("stop"):
            hint = ", or use --stop" if "stop" in inv.command.flags and inv.api >= 6 else ""
            fail("node %s is running; stop it before %s it%s" % (node.dravik_id, doing, hint))
    return nodes


def _remove_node_files(node):
    values = node.values or {}
    base = node.state.get("baseDir")
    for d in cnf.node_dirs(values) if values else []:
        _rmtree(d)
    try:
        os.unlink(node.cnf_path)
    except OSError:
        pass
    if base and os.path.isdir(base):
        _rmtree(base)


@command("delete-node", privilege=USER, changes=True, flags=(
        Flag("dravik-id"), Flag("all", bool), Flag("stop", bool, api=6)))
def delete_node(inv):
    _exclusive(inv, ("dravik-id", "all"))
    host = inv.host()
    with host.transaction(write=True) as tx:
        for node in _stopped_targets(inv, tx, "deleting"):
            tx.stop(node)
            _remove_node_files(node)
            tx.meta.nodes.remove(node.meta)
            tx.meta_changed = True
            _forget_cluster_of_master(host, tx, node)
            inv.say("Deleted node %s\n" % node.dravik_id)
        tx.forget_cache()
    return None


def _forget_cluster_of_master(host, tx, node):
    """A cluster's metadata lives with its master aggregator: deleting that
    node's files deletes the cluster (a leaf's record stays with the master)."""
    with host.cluster.open(write=True) as cluster:
        member = cluster.member_at(tx.settings.names(), node.port)
        if member is None or member["role"] != "MA":
            return
        keep = {k: cluster.data[k] for k in ("nodes", "nodeVariables", "nextNodeId") if k in cluster.data}
        cluster.data.clear()
        cluster.data.update(default_state())
        cluster.data.update(keep)


@command("register-node", privilege=USER, changes=True, required=("dravik-config",), flags=(
        Flag("dravik-config"), Flag("auditlogsdir"), Flag("datadir"), Flag("plancachedir"), Flag("tracelogsdir"),
        Flag("port", int), Flag("pid-file"), Flag("secure-password"), Flag("force", bool),
        Flag("read-only-cnf", bool, api=12), Flag("ssl-fips-mode", api=14)))
def register_node(inv):
    cnf_path = inv.flag("dravik-config")
    owner = _owner(inv)
    host = inv.host()
    with host.transaction(write=True) as tx:
        if not cnf_path.startswith("/"):
            fail("--dravik-config must be an absolute path")
        try:
            values = cnf.parse_server_section(open(cnf_path, encoding="utf-8").read())
        except FileNotFoundError:
            fail("open %s: no such file or directory" % cnf_path)
        except PermissionError:
            fail("open %s: permission denied" % cnf_path)
        existing = tx.meta.find(cnf_path)
        if existing is not None:
            if not inv.flag("force"):
                fail("a node with the configuration file %s is already registered; use --force to register it again"
                     % cnf_path)
            tx.meta.nodes.remove(existing)
        for flag, key in (("datadir", "datadir"), ("plancachedir", "plancachedir"), ("tracelogsdir", "tracelogsdir"),
                          ("auditlogsdir", "auditlogsdir"), ("pid-file", "pid_file"), ("ssl-fips-mode", "ssl_fips_mode")):
            if inv.flag(flag):
                values[key] = inv.flag(flag)
        if inv.flag("port"):
            values["port"] = str(inv.flag("port"))
        port = int(values.get("port", DEFAULT_PORT))
        taken = _port_in_use(tx, port)
        if taken is not None and taken.cnf_path != cnf_path:
            fail("port %d is already used by node %s on this host" % (port, taken.dravik_id))
        if not inv.flag("read-only-cnf"):
            cnf.write(cnf_path, values, owner)
        password = _decrypt_secure_password(inv, tx)
        dravik_id = _next_id(inv, tx)
        tx.meta.nodes.append({"dravikConfigPath": cnf_path})
        tx.meta_changed = True
        tx.state["nodes"][dravik_id] = {"cnf": cnf_path, "version": inv.settings.server_version}
        tx.forget_cache()
        node = next(n for n in tx.nodes() if n.dravik_id == dravik_id)
        if password is not None:
            tx.set_password(node, password)
    return {"dravikId": dravik_id}


@command("unregister-node", privilege=USER, changes=True, api=13, flags=(Flag("dravik-id"), Flag("all", bool)))
def unregister_node(inv):
    _exclusive(inv, ("dravik-id", "all"))
    host = inv.host()
    with host.transaction(write=True) as tx:
        for node in _targets(inv, tx):  # files and processes stay
            tx.meta.nodes.remove(node.meta)
            tx.meta_changed = True
        tx.forget_cache()
    return None


@command("update-node-basedir", privilege=USER, changes=True, api=15, flags=(
        Flag("target-path"), Flag("rename-to"), Flag("dravik-id"), Flag("disable-auto-restart", bool),
        Flag("force", bool)))
def update_node_basedir(inv):
    if not inv.flag("target-path") and not inv.flag("rename-to"):
        fail("one of --rename-to or --target-path is required")
    if not inv.flag("dravik-id"):
        fail('required flag(s) "dravik-id" not set')
    host = inv.host()
    with host.transaction(write=True) as tx:
        node = tx.one(inv.flag("dravik-id"))
        old_base = posixpath.dirname(node.cnf_path)
        name = inv.flag("rename-to") or posixpath.basename(old_base)
        parent = inv.flag("target-path") or posixpath.dirname(old_base)
        new_base = posixpath.join(parent, name)
        if posixpath.normpath(new_base) == posixpath.normpath(old_base):
            return None  # nothing moves, and the node is not touched
        if os.path.exists(new_base):
            if not inv.flag("force"):
                fail("%s already exists on the host. To overwrite the directory contents and continue, "
                     "re-run the command with --force flag" % new_base)
            _rmtree(new_base)
        tx.stop(node)
        os.makedirs(parent, exist_ok=True)
        import shutil
        shutil.move(old_base, new_base)
        new_cnf = posixpath.join(new_base, posixpath.basename(node.cnf_path))
        node.meta["dravikConfigPath"] = new_cnf
        node.state["cnf"] = new_cnf
        if node.state.get("baseDir") == old_base:
            node.state["baseDir"] = new_base
        tx.meta_changed = True
        tx.forget_cache()
        node = next(n for n in tx.nodes() if n.dravik_id == node.dravik_id)
        # dravikctl starts the node after the move, whether it ran before or not.
        node.state["disableAutoRestart"] = bool(inv.flag("disable-auto-restart"))
        tx.start(node)
    return None


# ---------------------------------------------------------------- configuration

@command("update-config", privilege=USER, changes=True, flags=(
        Flag("dravik-id"), Flag("all", bool), Flag("key"), Flag("value"), Flag("set-global", bool),
        Flag("reset", bool), Flag("detailed-output", bool, api=17)))
def update_config(inv):
    _exclusive(inv, ("dravik-id", "all"))
    if inv.flag("reset") and inv.flag("value"):
        fail("dravikctl update-config: --reset and --value may not be used together")
    if not inv.flag("reset") and not inv.flag("value"):
        fail("specify --value or --reset")
    if not inv.flag("key"):
        fail("must be run with --key")
    key = cnf.normalize_key(inv.flag("key"))
    if key in cnf.NOT_SETTABLE_AT_STARTUP:
        fail("the %s key cannot be set in a configuration file" % inv.flag("key"))
    owner = _owner(inv)
    host = inv.host()
    results = []
    with host.transaction(write=True) as tx:
        with host.cluster.open() as cluster:
            sync_vars = list(cluster.data["syncVars"])
            masters = [n for n in tx.nodes() if tx.role_of(n, cluster) == "Master"]
        if inv.flag("dravik-id") or inv.flag("all"):
            nodes = _targets(inv, tx, required=False)
        elif key in sync_vars and masters:
            nodes = masters  # a sync variable belongs to the master aggregator
        else:
            nodes = list(tx.nodes())
        for node in nodes:
            try:
                raw = cnf.parse_server_section(open(node.cnf_path, encoding="utf-8").read())
            except (OSError, ValueError) as err:
                results.append({"dravikId": node.dravik_id, "msg": "could not read %s: %s" % (node.cnf_path, err),
                                "result": "failed"})
                continue
            old = raw.get(key)
            if inv.flag("reset"):
                raw.pop(key, None)
                new = None
            else:
                new = inv.flag("value")
                raw[key] = new
            cnf.write(node.cnf_path, raw, owner)
            if inv.flag("set-global") and node.running():
                tx.cluster_ops.append(_set_engine_variable(inv.settings.hostname, node.port, key, new, key in sync_vars))
            changed = old != new
            results.append({"dravikId": node.dravik_id, "msg": ("Updated %s" % key) if changed else
                            ("%s is already set to the requested value" % key),
                            "result": "changed" if changed else "not_changed"})
        tx.forget_cache()
    if inv.flag("detailed-output"):
        return {"nodeConfig": results}
    failed = [r for r in results if r["result"] == "failed"]
    if failed:
        fail(failed[0]["msg"])
    return None


def _set_engine_variable(hostname, port, key, value, sync):
    def op(cluster):
        if sync:
            # A sync variable holds one value for the whole cluster: what a
            # node read from its configuration at start gives way to it.
            target = cluster.data["variables"]
            for per_node in cluster.data["nodeVariables"].values():
                per_node.pop(key, None)
        else:
            target = cluster.data["nodeVariables"].setdefault("%s:%d" % (hostname, port), {})
        if value is None:
            target.pop(key, None)
        else:
            target[key] = value
    return op


@command("print-sync-vars", api=7)
def print_sync_vars(inv):
    with inv.host().cluster.open() as cluster:
        return {"syncVars": list(cluster.data["syncVars"])}


@command("optimize", privilege=USER, changes=True, flags=(Flag("no-numa", bool), Flag("memory-percentage", int)))
def optimize(inv):
    percentage = inv.flag("memory-percentage")
    if percentage is not None and not 1 <= percentage <= 100:
        fail("--memory-percentage must be between 1 and 100")
    percentage = percentage or 90
    owner = _owner(inv)
    host = inv.host()
    with host.transaction(write=True) as tx:
        nodes = list(tx.nodes())
        if not nodes:
            inv.say("There are no nodes to optimize on this host\n")
        for node in nodes:
            raw = cnf.parse_server_section(open(node.cnf_path, encoding="utf-8").read())
            memory = inv.settings.memory_mb * percentage // 100 // len(nodes)
            raw["maximum_memory"] = str(memory)
            raw["maximum_table_memory"] = str(memory * 9 // 10)
            if not inv.flag("no-numa") and inv.settings.data.get("numaNodes", 0) > 1:
                raw["numa_cpu_node"] = str(nodes.index(node) % int(inv.settings.data["numaNodes"]))
            cnf.write(node.cnf_path, raw, owner)
            inv.say("Set maximum_memory to %d MB on node %s\n" % (memory, node.dravik_id))
        tx.forget_cache()
    return None


# ---------------------------------------------------------------- keys and passwords

@command("print-secure-key")
def print_secure_key(inv):
    with inv.host().transaction() as tx:
        if not tx.meta.secure:
            fail("no secure key found in %s" % tx.meta.path)
        return {"secure": tx.meta.secure}


@command("upsert-secure-key", privilege=USER, flags=())
def upsert_secure_key(inv):
    with inv.host().transaction(write=True) as tx:
        if not tx.meta.secure:
            tx.meta.ensure_key()
            tx.meta_changed = True
        return {"secure": tx.meta.secure}


@command("print-secure-node-password", flags=(Flag("dravik-id"),), required=("dravik-id",))
def print_secure_node_password(inv):
    with inv.host().transaction() as tx:
        node = tx.one(inv.flag("dravik-id"))
        cipher = (node.meta.get("password") or {}).get("cipherText")
        if cipher is None:
            fail("node %s has no stored root password" % node.dravik_id)
        return {"cipherText": cipher}


@command("change-root-password", privilege=USER, changes=True, flags=(
        Flag("dravik-id"), Flag("all", bool), Flag("fix-secure-key", bool, api=2),
        Flag("reset-encryption-key", bool, api_max=1), Flag("secure-password")))
def change_root_password(inv):
    fix = inv.flag("fix-secure-key") or inv.flag("reset-encryption-key")
    _exclusive(inv, ("dravik-id", "all"))
    if fix and inv.flag("dravik-id"):
        fail("dravikctl change-root-password: --dravik-id and --%s may not be used together"
             % ("fix-secure-key" if inv.api >= 2 else "reset-encryption-key"))
    host = inv.host()
    with host.transaction(write=True) as tx:
        password = _decrypt_secure_password(inv, tx)
        nodes = _targets(inv, tx, required=not fix) if not fix else list(tx.nodes())
        if fix:
            old_key = tx.meta.key()
            kept = {}
            for node in tx.nodes():
                cipher = (node.meta.get("password") or {}).get("cipherText")
                if cipher is not None and old_key is not None:
                    try:
                        kept[node.dravik_id] = crypto.decrypt(cipher, old_key).decode()
                    except (crypto.BlobError, UnicodeDecodeError):
                        pass
            import base64
            tx.meta.secure = base64.b64encode(crypto.new_key()).decode()
            tx.meta_changed = True
            for node in tx.nodes():
                new = password if password is not None else kept.get(node.dravik_id)
                tx.set_password(node, new)
            return None
        if password is None:
            fail("a new password must be given with --secure-password")
        for node in nodes:
            tx.set_password(node, password)
    return None


# ---------------------------------------------------------------- SQL

@command("query", flags=(Flag("dravik-id"), Flag("sql"), Flag("password", api=4), Flag("user"),
                         Flag("row-timeout", "duration"), Flag("strict-mode", bool, api=11)),
         required=("dravik-id", "sql"))
def query(inv):
    from .sql import statements
    from .sql.context import Context
    from .sql.lexer import SqlError
    host = inv.host()
    sql = inv.flag("sql")
    try:
        write = statements.writes(sql)
    except SqlError:
        write = False
    with host.transaction() as tx:
        node = tx.one(inv.flag("dravik-id"))
        if not tx.connectable(node):
            fail("failed to connect to node %s: dial tcp 127.0.0.1:%d: connect: connection refused"
                 % (node.dravik_id, node.port))
        _authenticate(inv, tx, node)
        with host.cluster.open(write=write) as cluster:
            try:
                result = statements.execute(Context(cluster, tx, node, inv.settings), sql)
            except statements.UnknownStatement as err:
                raise SimError("%s\n(simulated server: no statement of the catalogue matches this text)\n" % err)
            except SqlError as err:
                raise SimError("%s\n" % err)
    if result is None:
        return {}
    columns, rows = result
    null = None if inv.settings.null_as == "null" else "NULL"
    record = {}
    if columns:
        record["columns"] = list(columns)
    if rows:
        out = []
        for row in rows:
            mapping = {}
            for c, v in zip(columns, row):
                mapping[c] = null if v is None else v
            out.append(dict(sorted(mapping.items(), key=lambda kv: kv[0].encode())))
        record["rows"] = out
    return record


def _authenticate(inv, tx, node):
    """The query's account: root against the node's own root password, others against the users."""
    from .cluster import password_hash
    from .sql.lexer import SqlError
    user = inv.flag("user") or "root"
    given = inv.has("password")
    password = inv.flag("password") or ""
    if user == "root":
        if not given or tx.password_matches(node, password):
            return
    else:
        with tx.host.cluster.open() as cluster:
            for u in cluster.data["users"]:
                if u["user"] == user:
                    salt = u.get("passwordSalt", "")
                    expected = u.get("passwordHash", password_hash("", salt))
                    if password_hash(password, salt) == expected:
                        return
    raise SimError("%s\n" % SqlError(1045, "Access denied for user '%s'@'localhost' (using password: %s)"
                                     % (user, "YES" if password else "NO")))
