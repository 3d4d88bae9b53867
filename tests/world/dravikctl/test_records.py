"""The simulated dravikctl's records and command line: identity, env, envelope, unit-file form."""

import base64
import json
import unittest

from dravik_sim import control
from simworld import WorldTest


class RecordsTest(WorldTest):
    def test_identity_records(self):
        h = self.world.host("h1", version="7.8.1", commitHash="abc123", apiVersion=12)
        self.assertEqual(h.ok("version"), {"version": "7.8.1", "commitHash": "abc123"})
        self.assertEqual(h.ok("api-version"), {"version": 12})
        h.set(apiVersionForm="V")
        self.assertEqual(h.run("api-version").out, '{\n  "version": "V12"\n}\n')
        h.set(commitHash="")
        self.assertEqual(h.ok("version"), {"version": "7.8.1"})

    def test_env_with_and_without_user_info(self):
        h = self.world.host("h1")
        env = h.ok("env")
        self.assertEqual(list(env), ["dravikctlConfig", "defaultInstallDir", "nodeMetadataFile", "userInfo", "user"])
        self.assertEqual(env["dravikctlConfig"], h.config_path)
        self.assertEqual(env["userInfo"], {"uid": 64101, "gid": 64101})
        self.assertEqual(env["user"], "dravik")
        for form, expected in (("null", {"userInfo": None}), ("absent", {})):
            h.set(envUserInfo=form)
            env = h.ok("env")
            self.assertEqual({k: v for k, v in env.items() if k == "userInfo"}, expected)

    def test_env_names_the_file_given_with_config(self):
        h = self.world.host("h1")
        other = h.dir + "/other.hcl"
        with open(other, "w") as f:
            f.write('version = 1\n\nnodeMetadataFile = "meta/n.hcl"\nuser = "svc"\n')
        env = h.ok("--config", other, "env")
        self.assertEqual((env["dravikctlConfig"], env["nodeMetadataFile"], env["user"]),
                         (other, h.dir + "/meta/n.hcl", "svc"))
        self.assertFails(h.run("--config", h.dir + "/missing.hcl", "env"), err="Failed to locate the following files: "
                         + h.dir + "/missing.hcl.")

    def test_verbose_envelope_carries_the_record_and_messages(self):
        h = self.world.host("h1")
        node = control.add_node(h.settings_path, port=3306)
        envelope = h.ok("--verbose-json", "start-node", "--dravik-id", node)
        self.assertEqual(json.loads(base64.b64decode(envelope["output"])), {})
        self.assertEqual(envelope["messages"], ["Starting node %s on port 3306\n" % node])

    def test_unit_file_form_runs_without_json(self):
        h = self.world.host("h1")
        node = control.add_node(h.settings_path, port=3306)
        # ExecStart of the node service units: global flags after the subcommand, no --json.
        result = h.run("start-node", "--config", h.config_path, "--yes", "--dravik-id", node, json_output=False)
        self.assertEqual((result.status, result.out), (0, "Operation completed successfully\n"))
        self.assertEqual(h.nodes(inproc=True)[node]["processState"], "Running")

    def test_changes_need_yes(self):
        h = self.world.host("h1")
        result = h.run("--json", "stop-node", "--all", json_output=False)
        self.assertFails(result, err="Changes aborted. --json must be used with --yes to skip user prompts and "
                                     "proceed with changes.")
        self.assertFails(h.run("stop-node", "--all", json_output=False, stdin="n\n"), err="Changes aborted.")
        self.assertEqual(h.run("stop-node", "--all", json_output=False, stdin="y\n").status, 0)

    def test_argument_errors(self):
        h = self.world.host("h1")
        cases = [
            (("frobnicate",), 'unknown command "frobnicate" for "dravikctl"'),
            (("list-nodes", "--bogus"), "unknown flag: --bogus"),
            (("list-nodes", "--role"), "flag needs an argument: --role"),
            (("list-nodes", "--role", "boss"), "boss must be a valid role: master, aggregator, leaf, unknown"),
            (("list-nodes", "--availability-group", "x"),
             'invalid argument "x" for "--availability-group" flag: strconv.ParseInt: parsing "x": invalid syntax'),
            (("query", "--sql", "select 1"), 'required flag(s) "dravik-id" not set'),
            (("query", "--dravik-id", "X", "--sql", "s", "--row-timeout", "5"), 'missing unit in duration "5"'),
            (("start-node", "--all", "--role", "leaf"), "dravikctl start-node: --role and --all may not be used together"),
            (("delete-node", "--dravik-id", "A", "--all"), "dravikctl delete-node: --dravik-id and --all may not be used together"),
            (("update-config", "--all", "--key", "k"), "specify --value or --reset"),
            (("update-config", "--all", "--value", "v"), "must be run with --key"),
            (("update-config", "--all", "--key", "version", "--value", "1"), "the version key cannot be set in a configuration file"),
            (("describe-node", "--dravik-id", "A", "--property", "Bogus"), "Bogus must be a valid node property: DravikID, Role"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertFails(h.call(*args), err=message)


if __name__ == "__main__":
    unittest.main()
