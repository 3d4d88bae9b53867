"""What a statement sees: the cluster state and the node that answers it."""

import os
import time

from ..cluster import version_tuple
from .lexer import SqlError

MASTER_ONLY = "This statement must be run on the master aggregator"


class Context:
    def __init__(self, cluster, tx, node, settings):
        self.cluster = cluster      # ClusterView, locked for the statement
        self.tx = tx                # the host transaction of the answering node's host
        self.node = node            # the answering node (host.Node)
        self.settings = settings
        self.version_text = tx.version_of(node)
        self.version = version_tuple(self.version_text)
        self.member = cluster.member_at(settings.names(), node.port)

    def at_least(self, *version):
        return self.version >= tuple(version)

    def require_master(self):
        if self.member is None or self.member["role"] != "MA":
            raise SqlError(1706, MASTER_ONLY)

    def require_aggregator(self):
        if self.member is None or self.member["role"] not in ("MA", "CA"):
            raise SqlError(1706, "This statement must be run on an aggregator")

    def database(self, name):
        db = self.cluster.database(name)
        if db is None:
            raise SqlError(1049, "Unknown database '%s'" % name)
        return db

    def database_or_partition(self, name):
        """A database by its name, or by the name of one of its partitions ("app_3"), as a leaf
        that holds the partition answers for it."""
        db = self.cluster.database(name)
        if db is None:
            base, _, ordinal = name.rpartition("_")
            db = self.cluster.database(base) if base and ordinal.isdigit() else None
            if db is None or int(ordinal) >= int(db.get("numPartitions", 0)):
                raise SqlError(1049, "Unknown database '%s'" % name)
        return db

    # ---- variables
    def default_variables(self):
        memory = self.settings.memory_mb
        out = {
            "redundancy_level": "1",
            "snapshot_trigger_size": "2147483648",
            "sync_permissions": "OFF",
            "default_partitions_per_leaf": "8",
            "auto_attach": "ON",
            "max_connections": "100000",
            "maximum_memory": str(memory * 9 // 10),
            "maximum_table_memory": str(memory * 8 // 10),
            "version": "5.7.32",
            "version_comment": "Quarnel DB (simulated)",
            "read_advanced_counters": "OFF",
            "maximum_blob_cache_size_mb": "0",
        }
        if not self.at_least(7, 0, 0):
            # The durability setting that 7.0 makes a database option.
            out["transaction_buffer"] = "134217728"
        if self.at_least(7, 0, 0):
            # Global variables that 7.0 turned into cluster variables stay global until
            # UPGRADE VARIABLES has run once.
            out["upgraded_variables"] = "OFF"
        if self.at_least(7, 1, 0):
            out["leaf_failover_fanout"] = "paired"
        return out

    def identity_variables(self):
        node = self.node
        return {
            "dravik_version": self.version_text,
            "dravik_version_hash": self.settings.commit_hash,
            "dravik_id": node.dravik_id,
            "port": str(node.port),
            "basedir": os.path.dirname(node.cnf_path),
            "datadir": (node.values or {}).get("datadir", ""),
            "hostname": self.settings.hostname,
            "cluster_name": self.cluster.data.get("clusterName", ""),
            "pid_file": (node.values or {}).get("pid_file", ""),
            "defaults_file": node.cnf_path,
            **{k: node.values[k] for k in ("plancachedir", "tracelogsdir", "auditlogsdir") if k in (node.values or {})},
        }

    def node_key(self):
        return "%s:%d" % (self.settings.hostname, self.node.port)

    def variables(self):
        """Every engine variable of the answering node, names in lower case."""
        out = self.default_variables()
        out.update(self.cluster.data["variables"])
        out.update(self.cluster.data["nodeVariables"].get(self.node_key(), {}))
        out.update(self.identity_variables())
        return out

    def variable(self, name):
        key = name.lower()
        for prefix in ("@@global.", "@@session.", "@@"):
            if key.startswith(prefix):
                key = key[len(prefix):]
                break
        values = self.variables()
        if key not in values:
            raise SqlError(1193, "Unknown system variable '%s'" % key)
        return values[key]

    def set_global(self, name, value):
        key = name.lower()
        if key in self.identity_variables():
            raise SqlError(1238, "Variable '%s' is a read only variable" % key)
        if key not in self.variables():
            raise SqlError(1193, "Unknown system variable '%s'" % key)
        if key in self.cluster.data["syncVars"]:
            self.require_master()
            self.cluster.data["variables"][key] = value
            for per_node in self.cluster.data["nodeVariables"].values():
                per_node.pop(key, None)
        else:
            self.cluster.data["nodeVariables"].setdefault(self.node_key(), {})[key] = value

    # ---- node figures for the node views
    def uptime(self, entry):
        started = entry.get("startedAt")
        return str(int(time.time() - started)) if started and self.cluster.running(entry) else "0"
