"""The nodes of one simulated host.

What dravikctl itself keeps is on disk in its own layouts: nodes.hcl (each node's .cnf path and
encrypted root password, and the host's secure key) and each node's .cnf with its directories.
What the simulation adds (node IDs, pids, start times, versions, overrides that tests set) is
in state.json in the host's state directory, changed under a lock on state.lock. After every
change the host publishes its nodes to the cluster directory, so that the other hosts' doubles
can reach them by address.
"""

import contextlib
import os

from . import cnf, procs
from .cluster import Cluster, password_hash
from .hostfiles import NodeMetadata
from .util import FileLock, SimError, fail, random_hex, read_json, write_shared_json

ROLE_NAMES = {"MA": "Master", "CA": "Aggregator", "LEAF": "Leaf"}


def new_dravik_id():
    return random_hex(20).upper()


class Node:
    """One node of this host, as nodes.hcl, its .cnf and the simulation state describe it."""

    def __init__(self, dravik_id, meta, state, values):
        self.dravik_id = dravik_id
        self.meta = meta          # the nodes.hcl entry
        self.state = state        # the state.json entry (changed in place)
        self.values = values      # the .cnf, managed keys absolute; None when unreadable

    @property
    def cnf_path(self):
        return self.meta["dravikConfigPath"]

    @property
    def port(self):
        try:
            return int((self.values or {}).get("port", "3306"))
        except ValueError:
            return 0

    @property
    def bind_address(self):
        return (self.values or {}).get("bind_address", "0.0.0.0")

    def overrides(self):
        return self.state.setdefault("overrides", {})

    def running(self):
        override = self.overrides().get("processState")
        if override:
            return override == "Running"
        return procs.alive(self.state.get("pid"), self.dravik_id)

    def process_state(self):
        override = self.overrides().get("processState")
        if override:
            return override
        return "Running" if self.running() else "Stopped"


class Host:
    def __init__(self, settings, files):
        self.settings = settings
        self.files = files
        self.state_path = os.path.join(settings.state_dir, "state.json")
        self.lock_path = os.path.join(settings.state_dir, "state.lock")
        self.cluster = Cluster(settings.cluster_dir)

    @contextlib.contextmanager
    def transaction(self, write=False):
        with FileLock(self.lock_path, exclusive=write):
            tx = Transaction(self)
            yield tx
            if write:
                tx.commit()


class Transaction:
    def __init__(self, host):
        self.host = host
        self.settings = host.settings
        self.files = host.files
        self.meta = NodeMetadata(host.files.node_metadata_file)
        self.state = read_json(host.state_path, {}) or {}
        self.state.setdefault("nodes", {})
        self.meta_changed = False
        self.cluster_ops = []     # changes of the cluster state, made under its lock at commit
        self._nodes = None

    # ---- reading
    def nodes(self):
        if self._nodes is None:
            by_cnf = {v.get("cnf"): k for k, v in self.state["nodes"].items()}
            out = []
            for entry in self.meta.nodes:
                path = entry["dravikConfigPath"]
                dravik_id = by_cnf.get(path)
                if dravik_id is None:
                    import hashlib
                    dravik_id = hashlib.sha1(path.encode()).hexdigest().upper()
                    self.state["nodes"][dravik_id] = {"cnf": path}
                st = self.state["nodes"][dravik_id]
                try:
                    values = cnf.load(path)
                except (OSError, ValueError):
                    values = None
                out.append(Node(dravik_id, entry, st, values))
            out.sort(key=lambda n: (n.port, n.dravik_id))
            self._nodes = out
        return self._nodes

    def forget_cache(self):
        self._nodes = None

    def by_id(self, text):
        """The nodes that the ID text names: the exact ID, else the IDs that start with it."""
        exact = [n for n in self.nodes() if n.dravik_id == text]
        if exact:
            return exact
        return [n for n in self.nodes() if n.dravik_id.startswith(text)]

    def one(self, text):
        found = self.by_id(text)
        if not found:
            fail("no node found with ID %s on this host" % text)
        if len(found) > 1:
            fail("more than one node matches the ID prefix %s: %s" % (text, ", ".join(n.dravik_id for n in found)))
        return found[0]

    def select(self, ids_text, all_nodes, role=None, cluster=None):
        """The nodes of --dravik-id (a comma list), --all or --role."""
        if all_nodes:
            return list(self.nodes())
        if role:
            return [n for n in self.nodes() if self.role_of(n, cluster) == role]
        if ids_text:
            return [self.one(t) for t in ids_text.split(",") if t]
        return []

    def member_of(self, node, cluster):
        return cluster.member_at(self.settings.names(), node.port) if cluster is not None else None

    def role_of(self, node, cluster):
        override = node.overrides().get("role")
        if override:
            return override
        member = self.member_of(node, cluster)
        return ROLE_NAMES.get(member["role"], "Unknown") if member else "Unknown"

    def connectable(self, node):
        if not node.running():
            return False
        override = node.overrides().get("isConnectable")
        if override is not None:
            return bool(override)
        import time
        return time.time() - float(node.state.get("startedAt") or 0) >= self.connect_delay(node)

    def connect_delay(self, node):
        delay = node.state.get("connectDelay")
        return float(self.settings.connect_delay if delay is None else delay)

    def version_of(self, node):
        """A running node reports the version it started with; a stopped one the installed version."""
        override = node.overrides().get("version")
        if override:
            return override
        if node.running() and node.state.get("version"):
            return node.state["version"]
        return self.settings.server_version

    def recovery_state(self, node):
        override = node.overrides().get("recoveryState")
        if override:
            return override
        if not node.running():
            return "Unknown"
        return "Online" if self.connectable(node) else "Recovering"

    def node_record(self, node, cluster):
        member = self.member_of(node, cluster)
        ag = node.overrides().get("availabilityGroup")
        if ag is None:
            ag = member.get("availabilityGroup", 0) if member else 0
        node_id = node.overrides().get("nodeID")
        if node_id is None:
            node_id = member["nodeId"] if member else ""
        record = {
            "dravikId": node.dravik_id,
            "role": self.role_of(node, cluster),
            "port": node.port,
            "processState": node.process_state(),
            "isConnectable": self.connectable(node),
            "version": self.version_of(node),
            "recoveryState": self.recovery_state(node),
            "availabilityGroup": int(ag or 0),
            "bindAddress": node.bind_address,
            "nodeID": str(node_id),
        }
        if not record["availabilityGroup"]:
            del record["availabilityGroup"]
        return record

    # ---- passwords
    def set_password(self, node, password):
        """Stores the node's root password: encrypted in nodes.hcl, salted hash for other hosts."""
        from . import crypto
        if password is None:
            node.meta.pop("password", None)
            node.state.pop("passwordHash", None)
            node.state.pop("passwordSalt", None)
        else:
            key = self.meta.ensure_key()
            node.meta["password"] = {"cipherText": crypto.encrypt(password, key)}
            salt = random_hex(8)
            node.state["passwordSalt"] = salt
            node.state["passwordHash"] = password_hash(password, salt)
        self.meta_changed = True

    def password_matches(self, node, password):
        if "password" not in node.meta:
            return password == ""
        salt = node.state.get("passwordSalt")
        if salt is not None and "passwordHash" in node.state:
            return password_hash(password, salt) == node.state["passwordHash"]
        stored = self.meta.decrypt_password(node.meta)
        salt = random_hex(8)
        node.state["passwordSalt"] = salt
        node.state["passwordHash"] = password_hash(stored, salt)
        return stored == password

    # ---- processes
    def start(self, node):
        if node.running():
            return False
        if node.values is None:
            fail("cannot read the configuration file %s of node %s" % (node.cnf_path, node.dravik_id))
        pid = procs.start(node.dravik_id, node.cnf_path, self.files.file_owner())
        import time
        node.state["pid"] = pid
        node.state["startedAt"] = time.time()
        node.state["version"] = self.settings.server_version
        node.overrides().pop("processState", None)
        pid_file = node.values.get("pid_file")
        if pid_file:
            try:
                with open(pid_file, "w") as f:
                    f.write("%d\n" % pid)
            except OSError:
                pass
        # A started engine reads its settings anew: variables set with SET GLOBAL are gone.
        key = "%s:%d" % (self.settings.hostname, node.port)
        variables = {k: v for k, v in node.values.items() if k not in cnf.MANAGED}
        self.cluster_ops.append(lambda cluster: cluster.data["nodeVariables"].__setitem__(key, variables))
        return True

    def stop(self, node):
        if node.overrides().get("processState"):
            node.overrides().pop("processState")
        if not procs.alive(node.state.get("pid"), node.dravik_id):
            node.state.pop("pid", None)
            return False
        if not procs.stop(node.state["pid"], node.dravik_id):
            fail("could not stop the dravikd process %d of node %s" % (node.state["pid"], node.dravik_id))
        node.state.pop("pid", None)
        pid_file = (node.values or {}).get("pid_file")
        if pid_file:
            try:
                os.unlink(pid_file)
            except OSError:
                pass
        return True

    # ---- writing
    def directory_entries(self):
        entries = []
        for node in self.nodes():
            ov = node.overrides()
            entry = {
                "owner": self.settings.hostname,
                "names": self.settings.names(),
                "port": node.port,
                "dravikId": node.dravik_id,
                "version": self.version_of(node),
                "pid": node.state.get("pid"),
                "startedAt": node.state.get("startedAt"),
                "connectDelay": self.connect_delay(node),
                "bindAddress": node.bind_address,
                "numCpus": self.settings.num_cpus,
                "memoryMB": self.settings.memory_mb,
                "basedir": os.path.dirname(node.cnf_path),
                "datadir": (node.values or {}).get("datadir", ""),
            }
            if "password" in node.meta and "passwordHash" not in node.state:
                try:
                    self.password_matches(node, "")  # records the hash of the stored password
                except SimError:  # an unreadable password leaves the node unreachable by password
                    pass
            if "passwordHash" in node.state:
                entry["passwordHash"] = node.state["passwordHash"]
                entry["passwordSalt"] = node.state["passwordSalt"]
            elif "password" not in node.meta:
                entry["passwordHash"] = password_hash("", "")
                entry["passwordSalt"] = ""
            for key in ("processState", "isConnectable", "mv"):
                if key in ov:
                    entry[key] = ov[key]
            entries.append(entry)
        return entries

    def commit(self):
        owner = self.files.file_owner()
        if self.meta_changed:
            self.meta.save(owner)
        ids = {n.dravik_id for n in self.nodes()}
        for stale in [k for k in self.state["nodes"] if k not in ids]:
            del self.state["nodes"][stale]
        write_shared_json(self.host.state_path, self.state)
        with self.host.cluster.open(write=True) as cluster:
            for op in self.cluster_ops:
                op(cluster)
            cluster.publish(self.settings.hostname, self.directory_entries())
