"""The cluster-wide state, shared by every simulated host through one directory.

cluster.json holds the topology (master, child aggregators, leaves with availability groups),
a directory of the nodes that the hosts publish (address, ID, process, version, password hash),
databases with their partitions, global and sync variables, users, roles, groups and resource
pools. Every change is made under an exclusive record lock on cluster.lock; listings read
under a shared lock, so they run in parallel.
"""

import contextlib
import os
import time

from . import procs
from .util import FileLock, random_below, read_json, write_shared_json

DEFAULT_SYNC_VARS = ["redundancy_level", "snapshot_trigger_size", "sync_permissions",
                     "default_partitions_per_leaf", "leaf_failover_fanout", "auto_attach"]


def version_tuple(text):
    """Major, minor and patch of a server version, (0, 0, 0) when it does not read."""
    core = text.split("-")[0].split("+")[0]
    parts = core.split(".")
    try:
        return tuple(int(p) for p in (parts + ["0", "0"])[:3])
    except ValueError:
        return (0, 0, 0)


def new_cluster_id():
    return str(random_below(9 * 10 ** 18) + 10 ** 18)


def default_state():
    return {
        "clusterId": new_cluster_id(),
        "clusterName": "quarnel_sim",
        "nextNodeId": 1,
        "nextDatabaseId": 1,
        "members": [],
        "nodes": {},
        "nodeVariables": {},
        "variables": {},
        "syncVars": list(DEFAULT_SYNC_VARS),
        "databases": [],
        "users": [{
            "user": "root", "host": "%", "type": "Native", "isDeleted": "NO", "isLocal": "YES",
            "defaultResourcePool": "default_pool",
            "grants": ["GRANT ALL PRIVILEGES ON *.* TO 'root'@'%' WITH GRANT OPTION"],
            "privileges": ["SUPER", "CLUSTER", "PROCESS", "CREATE", "DROP", "SELECT", "INSERT"],
        }],
        "roles": {},
        "groups": {},
        "resourcePools": [{
            "Pool_Name": "default_pool", "Memory_Percentage": "100", "Query_Timeout": "NULL",
            "Max_Concurrency": "NULL", "Soft_CPU_Limit_Percentage": "NULL",
            "Hard_CPU_Limit_Percentage": "NULL", "Max_Queue_Depth": "NULL",
        }],
        "segments": [],
    }


def password_hash(password, salt):
    import hashlib
    return hashlib.sha256((salt + "\0" + password).encode()).hexdigest()


class Cluster:
    def __init__(self, directory):
        self.directory = directory
        self.path = os.path.join(directory, "cluster.json")
        self.lock_path = os.path.join(directory, "cluster.lock")

    @contextlib.contextmanager
    def open(self, write=False):
        """The state under the lock; with write, saved when the block ends without an exception."""
        if not write and not os.path.exists(self.path):
            write = True  # the first user of a new cluster directory creates the state
        with FileLock(self.lock_path, exclusive=write):
            data = read_json(self.path)
            if data is None:
                data = default_state()
            view = ClusterView(data)
            yield view
            if write:
                write_shared_json(self.path, data)


class ClusterView:
    """Helpers over the cluster document; all answers come from the document and /proc."""

    def __init__(self, data):
        self.data = data

    # ---- the node directory
    def directory_entries(self):
        return list(self.data["nodes"].values())

    def find_node(self, host, port):
        """The published node listening at host (a hostname or alias) and port."""
        for entry in self.data["nodes"].values():
            if int(entry["port"]) == int(port) and host in entry["names"]:
                return entry
        return None

    def publish(self, hostname, entries):
        """Replaces the directory entries that hostname published before."""
        nodes = self.data["nodes"]
        for key in [k for k, v in nodes.items() if v["owner"] == hostname]:
            del nodes[key]
        for entry in entries:
            nodes["%s:%s:%s" % (hostname, entry["port"], entry["dravikId"])] = entry

    @staticmethod
    def running(entry):
        override = entry.get("processState")
        if override:
            return override == "Running"
        return procs.alive(entry.get("pid"), entry["dravikId"])

    def connectable(self, entry):
        if not self.running(entry):
            return False
        override = entry.get("isConnectable")
        if override is not None:
            return bool(override)
        return time.time() - float(entry.get("startedAt") or 0) >= float(entry.get("connectDelay") or 0)

    # ---- topology
    def members(self, role=None):
        return [m for m in self.data["members"] if role is None or m["role"] == role]

    def master(self):
        masters = self.members("MA")
        return masters[0] if masters else None

    def member_at(self, names, port):
        for m in self.data["members"]:
            if int(m["port"]) == int(port) and m["host"] in names:
                return m
        return None

    def member_node(self, member):
        return self.find_node(member["host"], member["port"])

    def member_state(self, member):
        if member["role"] == "LEAF" and not member.get("attached", True):
            return "detached"
        entry = self.member_node(member)
        if entry is not None and self.connectable(entry):
            return "online"
        return "offline"

    def new_node_id(self):
        node_id = int(self.data["nextNodeId"])
        self.data["nextNodeId"] = node_id + 1
        return str(node_id)

    def add_member(self, role, host, port, dravik_id, availability_group=None):
        member = {"role": role, "host": host, "port": int(port), "nodeId": self.new_node_id(), "dravikId": dravik_id}
        if role == "LEAF":
            member["availabilityGroup"] = int(availability_group or 1)
            member["attached"] = True
        self.data["members"].append(member)
        return member

    def remove_member(self, member):
        self.data["members"].remove(member)

    def leaves(self, attached_only=False):
        return [m for m in self.members("LEAF") if not attached_only or m.get("attached", True)]

    # ---- variables
    def variable(self, name):
        return self.data["variables"].get(name)

    def redundancy(self):
        try:
            return int(self.data["variables"].get("redundancy_level", "1"))
        except ValueError:
            return 1

    # ---- databases and partitions
    def database(self, name):
        for db in self.data["databases"]:
            if db["name"] == name:
                return db
        return None

    def add_database(self, name, partitions=None, **fields):
        leaves = self.leaves(attached_only=True)
        count = int(partitions if partitions is not None else max(1, 2 * len(leaves)))
        db_id = int(self.data.get("nextDatabaseId", 1))
        self.data["nextDatabaseId"] = db_id + 1
        db = {"name": name, "id": str(db_id), "numPartitions": count, "clusterId": "0", "remoteName": "",
              "isSync": "1", "isSyncDurability": "0", "isPaused": "0", "snapshots": 0,
              "partitions": [], "tables": [], "views": [], "procedures": [], "functions": [],
              "aggregates": [], "pipelines": [], "pendingRepairs": {}}
        db.update(fields)
        self.data["databases"].append(db)
        db["partitions"] = self.balanced_partitions(db, with_replicas=self.redundancy() >= 2)
        return db

    def pair_of(self, leaf):
        """The leaf of the other availability group at the same position (paired failover)."""
        if self.redundancy() < 2 or leaf["role"] != "LEAF":
            return None
        mine = [m for m in self.leaves() if m["availabilityGroup"] == leaf["availabilityGroup"]]
        other = [m for m in self.leaves() if m["availabilityGroup"] != leaf["availabilityGroup"]]
        index = mine.index(leaf)
        return other[index] if index < len(other) else None

    def _replica_leaf(self, master_leaf, ordinal):
        """Where the replica of a partition goes: the pair of its master's leaf, else any attached
        leaf of another availability group."""
        pair = self.pair_of(master_leaf)
        if pair is not None and pair.get("attached", True):
            return pair
        others = [m for m in self.leaves(attached_only=True)
                  if m["availabilityGroup"] != master_leaf["availabilityGroup"]]
        return others[ordinal % len(others)] if others else None

    def balanced_partitions(self, db, with_replicas):
        """Masters round robin over the attached leaves; with redundancy 2, each replica beside
        its master's pair."""
        leaves = self.leaves(attached_only=True)
        out = []
        for ordinal in range(int(db["numPartitions"]) if leaves else 0):
            m = leaves[ordinal % len(leaves)]
            out.append({"ordinal": ordinal, "role": "Master", "host": m["host"], "port": m["port"]})
            r = self._replica_leaf(m, ordinal) if with_replicas and self.redundancy() >= 2 else None
            if r is not None:
                out.append({"ordinal": ordinal, "role": "Slave", "host": r["host"], "port": r["port"]})
        return out

    def rebalance_plan(self, db):
        """The moves that would balance db: (action, ordinal, host, port, phase) tuples."""
        has_replicas = any(p["role"] == "Slave" for p in db["partitions"])
        target = self.balanced_partitions(db, with_replicas=has_replicas)
        current = {(p["ordinal"], p["role"]): (p["host"], int(p["port"])) for p in db["partitions"]}
        steps = []
        for p in target:
            here = current.get((p["ordinal"], p["role"]))
            want = (p["host"], int(p["port"]))
            if here == want:
                continue
            steps.append(("COPY PARTITION", p["ordinal"], want[0], want[1], 0))
            if p["role"] == "Master":
                steps.append(("PROMOTE PARTITION WITH OFFLINE REPLICA", p["ordinal"], want[0], want[1], 1))
            if here is not None:
                steps.append(("DROP PARTITION", p["ordinal"], here[0], here[1], 2))
        return sorted(steps, key=lambda s: (s[4], s[1]))

    def rebalance(self, db):
        has_replicas = any(p["role"] == "Slave" for p in db["partitions"])
        db["partitions"] = self.balanced_partitions(db, with_replicas=has_replicas)

    def restore_redundancy(self, db):
        """Adds a replica, in another availability group, to every partition that has none."""
        if self.redundancy() < 2:
            return
        have = {p["ordinal"] for p in db["partitions"] if p["role"] == "Slave"}
        for p in [p for p in db["partitions"] if p["role"] == "Master" and p["ordinal"] not in have]:
            member = self.member_at([p["host"]], p["port"])
            r = self._replica_leaf(member, p["ordinal"]) if member is not None else None
            if r is not None:
                db["partitions"].append({"ordinal": p["ordinal"], "role": "Slave", "host": r["host"], "port": r["port"]})
        db["partitions"].sort(key=lambda p: (p["ordinal"], p["role"] != "Master"))

    def partition_available(self, partition):
        member = self.member_at([partition["host"]], partition["port"])
        return member is not None and self.member_state(member) == "online"

    def take_leaf_out(self, member, rebalance):
        """A leaf leaves the data path: its replicas take over its masters; optionally rebalance."""
        for db in self.data["databases"]:
            here = [p for p in db["partitions"] if p["host"] == member["host"] and int(p["port"]) == int(member["port"])]
            for p in here:
                if p["role"] == "Master":
                    replica = next((q for q in db["partitions"] if q["ordinal"] == p["ordinal"] and q["role"] == "Slave"
                                    and q is not p and not (q["host"] == member["host"] and int(q["port"]) == int(member["port"]))), None)
                    if replica is not None:
                        replica["role"] = "Master"
                        db["partitions"].remove(p)
                else:
                    db["partitions"].remove(p)
            if rebalance:
                self.rebalance(db)
