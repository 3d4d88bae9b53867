"""The simulation settings of one host: a JSON file of the double's own.

The path comes from the installed wrapper (or /etc/dravik-sim/settings.json), never from the
environment, which ssh and sudo drop, and never from dravikctl.hcl, which the programs rewrite.
Every key is optional; README.md lists them.
"""

import json
import os

DEFAULT_PATH = "/etc/dravik-sim/settings.json"
LATEST_API_VERSION = 18


class Settings:
    def __init__(self, path, data, program_path):
        self.path = path
        self.data = data
        self.program_path = program_path
        base = os.path.dirname(os.path.abspath(path))
        self.hostname = data.get("hostname") or os.uname().nodename
        self.aliases = list(data.get("aliases", []))
        self.api_version = int(data.get("apiVersion", LATEST_API_VERSION))
        self.api_version_form = data.get("apiVersionForm", "number")
        self.version = data.get("version", "8.1.30")
        self.commit_hash = data.get("commitHash", "5a1c0ffee0000000000000000000000000000000")
        self.server_version = data.get("serverVersion", self.version)
        self.state_dir = data.get("stateDir") or os.path.join(base, "state")
        self.cluster_dir = data.get("clusterDir") or os.path.join(base, "cluster")
        self.call_log = data.get("callLog") or os.path.join(base, "log", "calls.jsonl")
        self.root_path = data.get("rootPath") or os.path.dirname(os.path.abspath(program_path))
        self.config_candidates = data.get("configCandidates")
        self.user = data.get("user", "dravik")
        self.user_uid = data.get("userUid")
        self.user_gid = data.get("userGid")
        self.env_user_info = data.get("envUserInfo", "object")
        self.null_as = data.get("nullAs", "NULL")
        self.connect_delay = float(data.get("connectDelaySeconds", 0))
        self.next_ids = list(data.get("nextIds", []))
        self.inject = list(data.get("inject", []))
        self.latency = dict(data.get("latencySeconds", {}))
        self.num_cpus = int(data.get("numCpus", 8))
        self.memory_mb = int(data.get("memoryMB", 16384))
        self.azure_blob_endpoint = data.get("azureBlobEndpoint", "")
        self.dravikd_path = data.get("dravikdPath") or os.path.join(self.root_path, "dravikd")

    def names(self):
        """The host's cluster-addressable hostname and its aliases."""
        return [self.hostname] + self.aliases


def load(path, program_path, overrides=None):
    """The settings at path; overrides (a server package's own version and directory) win over
    the file's keys."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except FileNotFoundError:
        data = {}
    except (OSError, ValueError) as err:
        from .util import fail
        fail("cannot read the simulation settings %s: %s" % (path, err))
    if overrides:
        data = dict(data, **overrides)
    return Settings(path, data, program_path)
