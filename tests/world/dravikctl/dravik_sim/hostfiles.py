"""dravikctl's own files on a host: the configuration file and the node metadata file."""

import grp
import os
import posixpath
import pwd

from . import crypto, hcl
from .util import atomic_write, fail


def _first_existing(candidates):
    candidates = [c for c in candidates if c]
    for c in candidates:
        if os.path.exists(c):
            return c
    fail("Failed to locate the following files: %s. Please make sure that at least one of these "
         "files exists and is accessible to the current user." % ", ".join(candidates))


def _defaults(root, name_in_root, first):
    return [first, posixpath.normpath(posixpath.join(root, name_in_root)),
            posixpath.normpath(posixpath.join(root, "..", name_in_root))]


class HostFiles:
    """The resolved paths and the configured user of dravikctl on this host."""

    def __init__(self, settings, config_override):
        self.settings = settings
        root = settings.root_path
        if config_override:
            candidates = [config_override]
        elif settings.config_candidates:
            candidates = list(settings.config_candidates)
        else:
            candidates = _defaults(root, "dravikctl.hcl", "/etc/dravik/dravikctl.hcl")
        self.config_path = _first_existing(candidates)
        try:
            with open(self.config_path, encoding="utf-8") as f:
                config = hcl.loads(f.read())
        except PermissionError as err:
            fail("open %s: %s" % (self.config_path, err.strerror.lower()))
        except (OSError, ValueError) as err:
            fail("could not read %s: %s" % (self.config_path, err))
        base = posixpath.dirname(self.config_path)

        def rel(value):
            if value and not value.startswith("/"):
                return posixpath.normpath(posixpath.join(base, value))
            return value

        self.config = config
        self.user = config.get("user") or settings.user
        metadata = rel(config.get("nodeMetadataFile", ""))
        install = rel(config.get("defaultInstallDir", ""))
        self.ssl_ca_file = rel(config.get("sslCaFile", ""))
        self.node_metadata_file = metadata or self._pick(_defaults(root, "nodes/nodes.hcl", "/var/lib/dravik/nodes.hcl"))
        self.default_install_dir = install or self._pick(_defaults(root, "nodes", "/var/lib/dravik"))

    @staticmethod
    def _pick(candidates):
        for c in candidates:
            if os.path.exists(c):
                return c
        return candidates[0]

    def user_ids(self):
        """(uid, gid) of the configured user, or None when it is unknown here. The settings'
        numbers stand for the settings' user even when a passwd entry of that name exists."""
        if self.settings.user_uid is not None and self.user == self.settings.user:
            uid = int(self.settings.user_uid)
            return uid, int(self.settings.user_gid if self.settings.user_gid is not None else uid)
        try:
            entry = pwd.getpwnam(self.user)
            return entry.pw_uid, entry.pw_gid
        except KeyError:
            pass
        if self.settings.user_uid is not None:
            uid = int(self.settings.user_uid)
            gid = int(self.settings.user_gid if self.settings.user_gid is not None else uid)
            return uid, gid
        return None

    def file_owner(self):
        """Who files written as root are handed to: the configured user when it exists."""
        ids = self.user_ids()
        if ids is None or os.geteuid() != 0:
            return None
        return ids


def group_name(gid):
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return str(gid)


class NodeMetadata:
    """nodes.hcl: the nodes of this host (their .cnf paths and encrypted root passwords) and the key."""

    def __init__(self, path):
        self.path = path
        self.nodes = []
        self.secure = ""
        # A fresh installation has no nodes.hcl yet, or the empty one that a tar install leaves.
        self.existed = False
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            return
        except PermissionError as err:
            fail("open %s: %s" % (path, err.strerror.lower()))
        self.existed = bool(text.strip())
        try:
            data = hcl.loads(text)
        except ValueError as err:
            fail("could not read %s: %s" % (path, err))
        self.secure = data.get("secure", "") or ""
        for node in hcl.as_list(data.get("node")):
            entry = {"dravikConfigPath": node.get("dravikConfigPath", "")}
            password = node.get("password")
            if isinstance(password, list):
                password = password[0] if password else None
            if isinstance(password, dict) and "cipherText" in password:
                entry["password"] = {"cipherText": password["cipherText"]}
            if node.get("transactionMarker"):
                entry["transactionMarker"] = node["transactionMarker"]
            self.nodes.append(entry)

    def key(self):
        import base64
        return base64.b64decode(self.secure) if self.secure else None

    def ensure_key(self):
        import base64
        if not self.secure:
            self.secure = base64.b64encode(crypto.new_key()).decode()
        return self.key()

    def find(self, cnf_path):
        for node in self.nodes:
            if node["dravikConfigPath"] == cnf_path:
                return node
        return None

    def save(self, owner=None):
        directory = os.path.dirname(self.path)
        if directory and not os.path.isdir(directory):
            os.makedirs(directory, exist_ok=True)
            if owner is not None:
                os.chown(directory, owner[0], owner[1])
        atomic_write(self.path, hcl.dump_node_metadata(self.nodes, self.secure), mode=0o640, owner=owner)

    def decrypt_password(self, node):
        """The node's root password, or None when it has none stored."""
        cipher = (node.get("password") or {}).get("cipherText")
        if cipher is None:
            return None
        key = self.key()
        if key is None:
            fail("the node password of %s cannot be read: this host has no secure key" % node["dravikConfigPath"])
        try:
            return crypto.decrypt(cipher, key).decode()
        except crypto.BlobError as err:
            fail("failed to decrypt the root password of the node at %s: %s" % (node["dravikConfigPath"], err))
