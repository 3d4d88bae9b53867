"""Tests of the systemctl and journalctl doubles: each test gets a state directory and a unit
directory of its own and runs the doubles as child processes, as the hosts do."""

import contextlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
IS_ROOT = os.geteuid() == 0
NOBODY = 65534

sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import systemctl_double  # noqa: E402

TEMPLATE = """\
[Unit]
Description=Node %I

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/sh -c 'echo "start %i $ARGS uid=$(id -u)" >> {out}'
ExecStop=/bin/sh -c 'echo "stop $0 $1 $2" >> {out}' %n ${{ARGS}}
TasksMax = 128000
EnvironmentFile={env_prefix}{dir}/args_%i
"""


class DoubleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="systemctl-double-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o777)
        self.state = os.path.join(self.dir, "state")
        self.units = os.path.join(self.dir, "units")
        os.makedirs(self.units)
        os.mkdir(self.state)
        os.chmod(self.state, 0o777)
        self.out = os.path.join(self.dir, "out")
        self.settings({})
        for tool in ("systemctl", "journalctl"):
            path = os.path.join(self.dir, tool)
            with open(path, "w") as f:
                f.write("#!/usr/bin/python3\nimport sys\nsys.dont_write_bytecode = True\n"
                        "sys.path.insert(0, %r)\nimport systemctl_double\n"
                        "sys.exit(systemctl_double.main_%s(sys.argv, %r))\n" % (HERE, tool, self.state))
            os.chmod(path, 0o755)

    def settings(self, data):
        data = dict(data)
        data.setdefault("unitDirs", [self.units])
        with open(os.path.join(self.state, "settings.json"), "w") as f:
            json.dump(data, f)

    def unit(self, name, text):
        with open(os.path.join(self.units, name), "w") as f:
            f.write(textwrap.dedent(text))

    def template(self, optional_env=False):
        self.unit("dravik@.service", TEMPLATE.format(out=self.out, dir=self.dir, env_prefix="-" if optional_env else ""))

    def run_tool(self, tool, *args, user=None, child=False):
        """Runs a double: in this process (fast), or as a child process through its wrapper
        (child, or as another user)."""
        if user is None and not child:
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                status = getattr(systemctl_double, "main_" + tool)([tool] + list(args), self.state)
            return subprocess.CompletedProcess(args, status, out.getvalue(), err.getvalue())
        kwargs = {"user": user, "group": user, "extra_groups": []} if user is not None else {}
        return subprocess.run([os.path.join(self.dir, tool)] + list(args), capture_output=True, text=True,
                              timeout=60, cwd="/", **kwargs)

    def ctl(self, *args, **kwargs):
        return self.run_tool("systemctl", *args, **kwargs)

    def written(self):
        try:
            with open(self.out) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def calls(self):
        with open(os.path.join(self.state, "calls.jsonl")) as f:
            return [json.loads(line) for line in f]


class StatesTest(DoubleTest):
    def test_is_active_answers_from_the_unit_states(self):
        self.settings({"states": {"up.service": "active", "broken.service": "failed"}})
        cases = [  # args, status, stdout
            (["is-active", "never-seen"], 3, "inactive\n"),
            (["is-active", "never-seen", "-q"], 3, ""),
            (["is-active", "up.service"], 0, "active\n"),
            (["is-active", "-q", "up"], 0, ""),
            (["is-active", "broken"], 3, "failed\n"),
            (["is-failed", "broken", "-q"], 0, ""),
        ]
        for args, status, out in cases:
            with self.subTest(args=args):
                r = self.ctl(*args)
                self.assertEqual((r.returncode, r.stdout), (status, out), r.stderr)

    def test_enable_disable_and_missing_units(self):
        self.template()
        self.assertEqual(self.ctl("is-enabled", "dravik@A").returncode, 1)
        self.assertEqual(self.ctl("enable", "dravik@A").returncode, 0)
        r = self.ctl("is-enabled", "dravik@A.service")
        self.assertEqual((r.returncode, r.stdout), (0, "enabled\n"))
        self.assertEqual(self.ctl("disable", "dravik@A").returncode, 0)
        self.assertEqual(self.ctl("is-enabled", "dravik@A").stdout, "disabled\n")
        cases = [
            (["start", "nothere"], 5, "Failed to start nothere.service: Unit nothere.service not found."),
            (["enable", "nothere"], 1, "Failed to enable unit: Unit file nothere.service does not exist."),
            (["frobnicate", "dravik@A"], 1, "Unknown command verb frobnicate."),
        ]
        for args, status, err in cases:
            with self.subTest(args=args):
                r = self.ctl(*args)
                self.assertEqual((r.returncode, r.stderr.strip()), (status, err))


    def test_enable_by_path_links_a_file_from_outside_the_unit_directories(self):
        elsewhere = os.path.join(self.dir, "tar")
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, "dravik@.service"), "w") as f:
            f.write(TEMPLATE.format(out=self.out, dir=self.dir, env_prefix="-"))
        self.assertEqual(self.ctl("enable", os.path.join(elsewhere, "dravik@.service")).returncode, 0)
        self.assertEqual(os.readlink(os.path.join(self.units, "dravik@.service")),
                         os.path.join(elsewhere, "dravik@.service"))
        self.assertEqual(self.ctl("is-enabled", "dravik@.service").stdout, "enabled\n")
        self.assertEqual(self.ctl("start", "dravik@B").returncode, 0)
        self.assertEqual(self.written(), ["start B  uid=%d" % os.getuid()])
        # A path inside the unit directories is the unit of that name; nothing is linked.
        self.unit("other.service", "[Service]\nType=oneshot\nExecStart=/bin/true\n")
        self.assertEqual(self.ctl("enable", os.path.join(self.units, "other.service")).returncode, 0)
        self.assertFalse(os.path.islink(os.path.join(self.units, "other.service")))
        self.assertEqual(self.ctl("is-enabled", "other").stdout, "enabled\n")
        r = self.ctl("enable", os.path.join(elsewhere, "missing.service"))
        self.assertEqual(r.returncode, 1, r.stderr)


class ExecTest(DoubleTest):
    def test_template_instance_runs_its_commands_with_specifiers_and_environment(self):
        self.template()
        with open(os.path.join(self.dir, "args_ABC"), "w") as f:
            f.write("# node arguments\nARGS=--disable-auto-restart --x\n")
        r = self.ctl("start", "dravik@ABC")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.ctl("is-active", "dravik@ABC", "-q").returncode, 0)
        # A second start of an active unit runs nothing.
        self.assertEqual(self.ctl("start", "dravik@ABC").returncode, 0)
        self.assertEqual(self.written(), ["start ABC --disable-auto-restart --x uid=%d" % os.geteuid()])
        r = self.ctl("stop", "dravik@ABC")
        self.assertEqual(r.returncode, 0, r.stderr)
        # "${ARGS}" is one word; the unit's full name is %n.
        self.assertEqual(self.written()[1], "stop dravik@ABC.service --disable-auto-restart --x ")
        self.assertEqual(self.ctl("is-active", "dravik@ABC", "-q").returncode, 3)
        # Stopping an inactive unit succeeds and runs nothing.
        self.assertEqual(self.ctl("stop", "dravik@ABC").returncode, 0)
        self.assertEqual(len(self.written()), 2)

    def test_environment_file_must_exist_unless_marked_optional(self):
        self.template(optional_env=False)
        r = self.ctl("start", "dravik@N1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Job for dravik@N1.service failed", r.stderr)
        self.assertEqual(self.written(), [])
        self.assertEqual(self.ctl("is-failed", "-q", "dravik@N1").returncode, 0)
        self.template(optional_env=True)
        self.assertEqual(self.ctl("start", "dravik@N1").returncode, 0)
        self.assertEqual(self.written(), ["start N1  uid=%d" % os.geteuid()])

    def test_a_failing_command_fails_the_unit_and_reaches_the_journal(self):
        self.unit("bad.service", """\
            [Service]
            Type=oneshot
            ExecStart=/bin/sh -c 'echo first; echo "cannot start node" >&2; exit 3'
            """)
        r = self.ctl("start", "bad")
        self.assertEqual(r.returncode, 1)
        self.assertIn('See "systemctl status bad.service"', r.stderr)
        self.assertEqual(self.ctl("is-active", "bad").stdout, "failed\n")
        self.assertEqual(self.ctl("status", "bad").returncode, 3)
        j = self.run_tool("journalctl", "--unit", "bad", "-n", "2")
        self.assertEqual(j.returncode, 0)
        lines = j.stdout.splitlines()
        self.assertEqual(len(lines), 2)
        self.assertEqual(lines[0], "cannot start node")
        self.assertIn("bad.service: control process exited with error code", lines[1])
        self.assertEqual(self.run_tool("journalctl", "--unit", "quiet").stdout, "-- No entries --\n")
        self.settings({"journal": {"bad.service": ["canned 1", "canned 2", "canned 3"]}})
        self.assertEqual(self.run_tool("journalctl", "-u", "bad", "-n", "2").stdout, "canned 2\ncanned 3\n")

    def test_a_service_that_is_not_oneshot_keeps_running_until_stopped(self):
        self.unit("sleeper.service", "[Service]\nExecStart=/bin/sleep 60\n")
        self.assertEqual(self.ctl("start", "sleeper").returncode, 0)
        with open(os.path.join(self.state, "state.json")) as f:
            pid = json.load(f)["units"]["sleeper.service"]["mainPid"]
        self.assertTrue(os.path.exists("/proc/%d" % pid))
        self.assertEqual(self.ctl("is-active", "-q", "sleeper").returncode, 0)
        self.assertEqual(self.ctl("restart", "sleeper").returncode, 0)
        self.assertEqual(self.ctl("stop", "sleeper").returncode, 0)
        with open(os.path.join(self.state, "state.json")) as f:
            self.assertEqual(json.load(f)["units"]["sleeper.service"]["mainPid"], 0)
        self.assertTrue(self.ended(pid))

    @staticmethod
    def ended(pid):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/stat" % pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        return True
            except FileNotFoundError:
                return True
            time.sleep(0.02)
        return False

    @unittest.skipUnless(IS_ROOT, "switching users needs root")
    def test_user_option_runs_the_commands_as_that_user(self):
        self.template(optional_env=True)
        with open(os.path.join(self.units, "dravik@.service"), "a") as f:
            f.write("User=%d\n" % NOBODY)
        os.chmod(self.dir, 0o777)
        open(self.out, "w").close()
        os.chmod(self.out, 0o666)
        self.assertEqual(self.ctl("start", "dravik@U").returncode, 0)
        self.assertEqual(self.written(), ["start U  uid=%d" % NOBODY])


class SteeringTest(DoubleTest):
    def test_rules_answer_with_chosen_exit_codes_a_number_of_times(self):
        self.template(optional_env=True)
        self.settings({"rules": [
            {"match": {"command": "start", "unit": "dravik@A"}, "times": 2, "exitStatus": 1,
             "stdout": "chosen out\n", "stderr": "chosen err\n"},
            {"match": {"command": "is-active"}, "exitStatus": 0},
        ]})
        for _ in range(2):
            r = self.ctl("start", "dravik@A")
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "chosen out\n", "chosen err\n"))
        self.assertEqual(self.written(), [])
        self.assertEqual(self.ctl("start", "dravik@A").returncode, 0)
        self.assertEqual(len(self.written()), 1)
        self.assertEqual(self.ctl("start", "dravik@B").returncode, 0)  # another unit: no rule
        self.assertEqual(self.ctl("is-active", "-q", "never-started").returncode, 0)

    @unittest.skipUnless(IS_ROOT, "switching users needs root")
    def test_changes_need_root_and_queries_do_not(self):
        self.template(optional_env=True)
        cases = [
            (["start", "dravik@A"], 4, "Failed to start dravik@A.service: Access denied"),
            (["daemon-reload"], 4, "Failed to reload daemon: Access denied"),
            (["is-active", "dravik@A", "-q"], 3, ""),
        ]
        for args, status, err in cases:
            with self.subTest(args=args):
                r = self.ctl(*args, user=NOBODY)
                self.assertEqual((r.returncode, r.stderr.strip()), (status, err))
        self.assertEqual(self.written(), [])

    def test_every_call_is_logged(self):
        # Through the installed wrappers, as the hosts run them.
        self.template(optional_env=True)
        self.ctl("daemon-reload", child=True)
        self.ctl("start", "dravik@A", child=True)
        self.ctl("is-active", "dravik@A", "-q", child=True)
        self.ctl("start", "missing", child=True)
        self.run_tool("journalctl", "--unit", "dravik@A", "-n", "20", child=True)
        calls = self.calls()
        self.assertEqual([(c["program"], c["argv"][1:], c["exitStatus"]) for c in calls], [
            ("systemctl", ["daemon-reload"], 0),
            ("systemctl", ["start", "dravik@A"], 0),
            ("systemctl", ["is-active", "dravik@A", "-q"], 0),
            ("systemctl", ["start", "missing"], 5),
            ("journalctl", ["--unit", "dravik@A", "-n", "20"], 0),
        ])
        self.assertTrue(all(c["uid"] == os.getuid() and c["time"].endswith("Z") for c in calls))


if __name__ == "__main__":
    sys.exit(unittest.main())
