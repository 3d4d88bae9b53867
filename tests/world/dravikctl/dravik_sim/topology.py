"""The topology subcommands: they run on the master aggregator's host (bootstrap-aggregator on
the node's own host) and change the cluster state that every host shares."""

from .cli import GROUP, Flag, command
from .cluster import default_state, new_cluster_id, password_hash
from .commands import DEFAULT_PORT, _decrypt_secure_password
from .host import ROLE_NAMES
from .sql.lexer import SqlError
from .util import SimError, fail


def sql_failure(number, message):
    return SimError("%s\n" % SqlError(number, message))


def _local_master(tx, cluster):
    """The running master aggregator node of this host."""
    master = cluster.master()
    if master is None:
        fail("no master aggregator found in the cluster")
    for node in tx.nodes():
        if node.port == int(master["port"]) and master["host"] in tx.settings.names():
            if not tx.connectable(node):
                fail("the master aggregator %s on port %d is not running" % (node.dravik_id, node.port))
            return node
    fail("the master aggregator %s:%d does not run on this host" % (master["host"], master["port"]))


def _connect_to(cluster, host, port, user, password):
    """The node that the master reaches at host:port with the account, as the server would check it."""
    entry = cluster.find_node(host, port)
    shown = "YES" if password else "NO"
    if entry is None or not cluster.connectable(entry):
        raise sql_failure(1735, "Cannot connect to node @%s:%d with user %s using password: %s [2003] "
                                "Unable to connect to Quarnel DB server on '%s' (111)" % (host, port, user, shown, host))
    if user == "root":
        ok = password_hash(password, entry.get("passwordSalt", "")) == entry.get("passwordHash")
    else:
        ok = any(u["user"] == user and password_hash(password, u.get("passwordSalt", "")) ==
                 u.get("passwordHash", password_hash("", u.get("passwordSalt", ""))) for u in cluster.data["users"])
    if not ok:
        raise sql_failure(1045, "Access denied for user '%s'@'%s' (using password: %s)" % (user, host, shown))
    return entry


def _join(inv, role):
    host_name = inv.flag("host")
    if not host_name:
        fail("%s must be run with --host" % inv.command.name)
    port = inv.flag("port") or DEFAULT_PORT
    user = inv.flag("user") or "root"
    host = inv.host()
    with host.transaction() as tx:
        password = _decrypt_secure_password(inv, tx) or ""
        with host.cluster.open(write=True) as cluster:
            _local_master(tx, cluster)
            entry = _connect_to(cluster, host_name, port, user, password)
            if cluster.member_at(entry["names"], port) is not None:
                raise sql_failure(1770, "Node %s:%d is already part of the cluster" % (host_name, port))
            group = None
            if role == "LEAF":
                group = inv.flag("availability-group")
                if not group:
                    group = 1
                    if cluster.redundancy() >= 2:
                        counts = {g: len([m for m in cluster.leaves() if m["availabilityGroup"] == g]) for g in (1, 2)}
                        group = 2 if counts[2] < counts[1] else 1
                if group not in (1, 2):
                    raise sql_failure(1772, "Availability group %d is out of range (1 to 2)" % group)
            cluster.add_member(role, host_name, port, entry["dravikId"], group)
    inv.say("Added %s %s:%d to the cluster\n" % (ROLE_NAMES[role].lower(), host_name, port))
    return None


@command("add-aggregator", privilege=GROUP, changes=True, flags=(
        Flag("host"), Flag("port", int), Flag("user"), Flag("secure-password")))
def add_aggregator(inv):
    return _join(inv, "CA")


@command("add-leaf", privilege=GROUP, changes=True, flags=(
        Flag("host"), Flag("port", int), Flag("user"), Flag("secure-password"), Flag("availability-group", int)))
def add_leaf(inv):
    return _join(inv, "LEAF")


def _leave(inv, role):
    host_name = inv.flag("host")
    if not host_name:
        fail("%s must be run with --host" % inv.command.name)
    port = inv.flag("port") or DEFAULT_PORT
    host = inv.host()
    with host.transaction() as tx, host.cluster.open(write=True) as cluster:
        _local_master(tx, cluster)
        member = next((m for m in cluster.members() if m["host"] == host_name and int(m["port"]) == port), None)
        if member is not None and member["role"] == "MA":
            raise sql_failure(1771, "Cannot remove the master aggregator %s:%d" % (host_name, port))
        if member is None or member["role"] != role:
            kind = "Leaf" if role == "LEAF" else "Aggregator"
            raise sql_failure(1769, "%s '%s':%d is not part of the cluster" % (kind, host_name, port))
        if role == "LEAF":
            cluster.take_leaf_out(member, rebalance=not inv.flag("force"))
        cluster.remove_member(member)
    return None


@command("remove-aggregator", privilege=GROUP, changes=True, flags=(Flag("host"), Flag("port", int)))
def remove_aggregator(inv):
    return _leave(inv, "CA")


@command("remove-leaf", privilege=GROUP, changes=True, flags=(Flag("host"), Flag("port", int), Flag("force", bool)))
def remove_leaf(inv):
    return _leave(inv, "LEAF")


@command("bootstrap-aggregator", privilege=GROUP, changes=True, flags=(Flag("host"), Flag("dravik-id")))
def bootstrap_aggregator(inv):
    if not inv.flag("host"):
        fail("bootstrap-aggregator must be run with --host")
    if not inv.flag("dravik-id"):
        fail('required flag(s) "dravik-id" not set')
    host = inv.host()
    with host.transaction() as tx, host.cluster.open(write=True) as cluster:
        node = tx.one(inv.flag("dravik-id"))
        if not tx.connectable(node):
            fail("node %s is not running" % node.dravik_id)
        member = cluster.member_at(tx.settings.names(), node.port)
        if member is not None and member["role"] == "MA":
            fail("node %s is already the master aggregator" % node.dravik_id)
        fresh = default_state()
        keep = {k: cluster.data[k] for k in ("nodes", "nodeVariables", "nextNodeId") if k in cluster.data}
        cluster.data.clear()
        cluster.data.update(fresh)
        cluster.data.update(keep)
        cluster.data["clusterId"] = new_cluster_id()
        cluster.add_member("MA", inv.flag("host"), node.port, node.dravik_id)
    inv.say("Bootstrapped node %s as the master aggregator\n" % inv.flag("dravik-id"))
    return None


@command("enable-high-availability", privilege=GROUP, changes=True, flags=(
        Flag("user"), Flag("secure-password"), Flag("skip-disk-check", bool, api=3),
        Flag("skip-colocate-check", bool, api=7)))
def enable_high_availability(inv):
    host = inv.host()
    with host.transaction() as tx:
        _decrypt_secure_password(inv, tx)
        with host.cluster.open(write=True) as cluster:
            _local_master(tx, cluster)
            leaves = cluster.leaves()
            if len(leaves) % 2:
                fail("High Availability requires an even number of leaf nodes. Number of leaf nodes in the "
                     "cluster: %d" % len(leaves))
            cluster.data["variables"]["redundancy_level"] = "2"
            for i, leaf in enumerate(leaves):
                leaf["availabilityGroup"] = 1 if i < len(leaves) // 2 else 2
            for db in cluster.data["databases"]:
                cluster.restore_redundancy(db)
    return None


# ---------------------------------------------------------------- views of the topology

def _member_record(cluster, m):
    """Every field a topology row may have, as text (absent optional values as None)."""
    leaf = m["role"] == "LEAF"
    pair = cluster.pair_of(m) if leaf else None
    online = cluster.member_state(m) == "online"
    return {"role": ROLE_NAMES[m["role"]], "host": m["host"], "port": str(m["port"]),
            "availabilityGroup": str(m["availabilityGroup"]) if leaf else "",
            "pairHost": pair["host"] if pair else None, "pairPort": str(pair["port"]) if pair else None,
            "state": cluster.member_state(m), "openedConnections": "1",
            "averageRoundtripLatency": "0.2" if online else None, "nodeID": m["nodeId"],
            "masterAggregator": "1" if m["role"] == "MA" else "0"}


def _view(inv, key, roles, fields):
    """A topology listing on the master's host: the members of the roles, fields in row order."""
    if inv.api < 9:
        fields = [f for f in fields if f != "nodeID"] if key != "nodes" else fields
    host = inv.host()
    with host.transaction() as tx, host.cluster.open() as cluster:
        _local_master(tx, cluster)
        rows = [_member_record(cluster, m) for m in cluster.members() if m["role"] in roles]
    return {key: [{f: r[f] for f in fields} for r in rows]}


@command("show-aggregators")
def show_aggregators(inv):
    return _view(inv, "aggregators", ("MA", "CA"), ["host", "port", "state", "openedConnections",
                                                    "averageRoundtripLatency", "masterAggregator", "nodeID"])


@command("show-leaves")
def show_leaves(inv):
    return _view(inv, "leaves", ("LEAF",), ["host", "port", "availabilityGroup", "pairHost", "pairPort", "state",
                                            "openedConnections", "averageRoundtripLatency", "nodeID"])


@command("show-cluster", api=18)
def show_cluster(inv):
    return _view(inv, "nodes", ("MA", "CA", "LEAF"), ["role", "host", "port", "availabilityGroup", "pairHost",
                                                       "pairPort", "state", "openedConnections",
                                                       "averageRoundtripLatency", "nodeID", "masterAggregator"])
