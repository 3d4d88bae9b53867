"""A fixture for the double's own tests: simulated hosts in a temporary directory.

The hosts share one cluster state, and each has its own settings, dravikctl.hcl, nodes.hcl,
state and call log. Commands run the installed wrapper as a child process, as root or as one
of three simulated users (numeric IDs that need no passwd entry): the dravikctl user, a
member of its group, and an outsider.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

from dravik_sim import control, crypto, hcl  # noqa: E402

DRAVIK_UID = 64101
DRAVIK = ("dravik", DRAVIK_UID, DRAVIK_UID, [])
MEMBER = ("member", 64102, 64102, [DRAVIK_UID])
OUTSIDER = ("outsider", 64103, 64103, [])
IS_ROOT = os.geteuid() == 0
needs_root = unittest.skipUnless(IS_ROOT, "switching to the simulated users needs root")


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    @property
    def data(self):
        return json.loads(self.out)

    def __repr__(self):
        return "Result(status=%d, out=%r, err=%r)" % (self.status, self.out[:400], self.err[:400])


class SimHost:
    def __init__(self, world, name, **settings):
        self.world = world
        self.name = name
        self.dir = os.path.join(world.dir, name)
        self.settings_path = os.path.join(self.dir, "settings.json")
        self.config_path = os.path.join(self.dir, "etc", "dravikctl.hcl")
        self.bin = os.path.join(self.dir, "bin", "dravikctl")
        settings.setdefault("hostname", name)
        settings.setdefault("clusterDir", world.cluster_dir)
        settings.setdefault("userUid", DRAVIK_UID)
        settings.setdefault("userGid", DRAVIK_UID)
        settings.setdefault("envUserInfo", "object")
        control.init_host(self.settings_path, self.config_path, **settings)
        control.install(self.bin, self.settings_path)

    def run(self, *args, user=None, json_output=True, stdin=None, timeout=30):
        argv = [self.bin] + (["--json", "--yes"] if json_output else []) + list(args)
        kwargs = {}
        if user is not None:
            _, uid, gid, groups = user
            kwargs.update(user=uid, group=gid, extra_groups=groups)
        proc = subprocess.run(argv, input=stdin or "", capture_output=True, text=True, timeout=timeout,
                              cwd="/", env={"PATH": "/usr/bin:/bin"}, **kwargs)
        return Result(proc)

    def call(self, *args, json_output=True):
        """Runs the double in this process, for argument and gate tables (no user switch)."""
        import contextlib
        import io
        from dravik_sim import cli
        argv = [self.bin] + (["--json", "--yes"] if json_output else []) + list(args)
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = cli.main(argv, self.settings_path)
        return Result(subprocess.CompletedProcess(argv, status, out.getvalue(), err.getvalue()))

    def ok(self, *args, inproc=False, **kwargs):
        """The decoded record of a successful run; inproc runs the double in this process."""
        result = self.call(*args, **kwargs) if inproc else self.run(*args, **kwargs)
        if result.status != 0:
            raise AssertionError("dravikctl %s failed: %r" % (" ".join(args), result))
        return result.data if kwargs.get("json_output", True) and result.out.strip() else result

    def set(self, **settings):
        control.update_settings(self.settings_path, **settings)

    def key(self):
        with open(os.path.join(self.dir, "lib", "nodes.hcl")) as f:
            return base64.b64decode(hcl.loads(f.read())["secure"])

    def encrypt(self, password):
        return crypto.encrypt(password, self.key())

    def create(self, port, password="pw", *extra, inproc=False):
        return self.ok("create-node", "--port", str(port), "--secure-password", self.encrypt(password), *extra,
                       inproc=inproc)["dravikId"]

    def nodes(self, inproc=False):
        return {n["dravikId"]: n for n in self.ok("list-nodes", inproc=inproc)["nodes"]}

    def calls(self):
        return control.calls(self.settings_path)


class World:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="dravik-sim-test-")
        os.chmod(self.dir, 0o755)
        self.cluster_dir = os.path.join(self.dir, "cluster")
        self.hosts = []

    def host(self, name, **settings):
        host = SimHost(self, name, **settings)
        self.hosts.append(host)
        return host

    def close(self):
        for host in self.hosts:
            control.stop_all(host.settings_path)
        shutil.rmtree(self.dir, ignore_errors=True)


class WorldTest(unittest.TestCase):
    """A test case with a fresh world per test."""

    def setUp(self):
        self.world = World()
        self.addCleanup(self.world.close)

    def assertFails(self, result, status=1, err=None):
        self.assertEqual(result.status, status, result)
        if err is not None:
            self.assertIn(err, result.err, result)
