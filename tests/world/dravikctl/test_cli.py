"""The simulated dravikctl's command line: records, gates, envelope, injections and the call log."""

import base64
import json
import threading
import time
import unittest

from simworld import MEMBER, WorldTest, needs_root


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
        node = h.create(3306)
        h.ok("stop-node", "--all")
        envelope = h.ok("--verbose-json", "start-node", "--dravik-id", node)
        self.assertEqual(json.loads(base64.b64decode(envelope["output"])), {})
        self.assertEqual(envelope["messages"], ["Starting node %s on port 3306\n" % node])

    def test_unit_file_form_runs_without_json(self):
        h = self.world.host("h1")
        node = h.create(3306)
        h.ok("stop-node", "--all")
        # ExecStart of the node service units: global flags after the subcommand, no --json.
        result = h.run("start-node", "--config", h.config_path, "--yes", "--dravik-id", node, json_output=False)
        self.assertEqual((result.status, result.out), (0, "Operation completed successfully\n"))
        self.assertEqual(h.nodes()[node]["processState"], "Running")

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
                self.assertFails(h.run(*args), err=message)


class GatesTest(WorldTest):
    """Subcommands and flags newer than the host's API version are unknown."""

    def test_gates_at_each_side_of_their_version(self):
        h = self.world.host("h1")
        node = h.create(3306)
        cases = [
            # (needs API, arguments, the unknown word below it)
            (2, ("api-version",), 'unknown command "api-version"'),
            (2, ("change-root-password", "--fix-secure-key", "--all"), "unknown flag: --fix-secure-key"),
            (5, ("describe-node", "--dravik-id", node, "--property", "Config.port"), "Config.port must be a valid node property"),
            (6, ("delete-node", "--dravik-id", "NONE", "--stop"), "unknown flag: --stop"),
            (7, ("print-sync-vars",), 'unknown command "print-sync-vars"'),
            (11, ("query", "--dravik-id", node, "--sql", "show cluster id", "--strict-mode"), "unknown flag: --strict-mode"),
            (4, ("query", "--dravik-id", node, "--sql", "show cluster id", "--password", "pw"), "unknown flag: --password"),
            (13, ("unregister-node", "--dravik-id", "NONE"), 'unknown command "unregister-node"'),
            (14, ("create-node", "--port", "3999", "--no-start", "--ssl-fips-mode", "ON"), "unknown flag: --ssl-fips-mode"),
            (15, ("update-node-basedir", "--dravik-id", node, "--rename-to", "x"), 'unknown command "update-node-basedir"'),
            (16, ("--verbose-json", "version"), "unknown flag: --verbose-json"),
            (17, ("update-config", "--dravik-id", node, "--key", "k", "--value", "1", "--detailed-output"),
             "unknown flag: --detailed-output"),
            (18, ("show-cluster",), 'unknown command "show-cluster"'),
        ]
        for api, args, unknown in cases:
            with self.subTest(api=api, args=args):
                h.set(apiVersion=api - 1)
                self.assertFails(h.run(*args), err=unknown)
                h.set(apiVersion=api)
                self.assertNotIn(unknown, h.run(*args).err)

    def test_renamed_secure_key_flag(self):
        h = self.world.host("h1", apiVersion=1)
        self.assertEqual(h.run("change-root-password", "--reset-encryption-key", "--all").status, 0)
        h.set(apiVersion=2)
        self.assertFails(h.run("change-root-password", "--reset-encryption-key", "--all"),
                         err="unknown flag: --reset-encryption-key")

    def test_node_ids_in_topology_rows_from_api_9(self):
        h = self.world.host("h1")
        node = h.create(3306)
        h.ok("bootstrap-aggregator", "--host", "h1", "--dravik-id", node)
        self.assertIn("nodeID", h.ok("show-aggregators")["aggregators"][0])
        h.set(apiVersion=8)
        self.assertNotIn("nodeID", h.ok("show-aggregators")["aggregators"][0])

    def test_versions_with_a_broken_envelope_do_not_offer_it(self):
        h = self.world.host("h1", version="7.6.45")
        self.assertFails(h.run("--verbose-json", "version"), err="unknown flag: --verbose-json")

    def test_password_required_from_api_4(self):
        h = self.world.host("h1", apiVersion=4)
        self.assertFails(h.run("create-node", "--port", "3306"),
                         err="a database root password must be specified if the node will be started")
        h.set(apiVersion=3)
        self.assertEqual(h.run("create-node", "--port", "3306").status, 0)


class InjectionTest(WorldTest):
    def test_fail_n_times_then_succeed(self):
        h = self.world.host("h1")
        from dravik_sim import control
        control.add_injection(h.settings_path, {"match": {"subcommand": "list-nodes"}, "times": 2, "exitStatus": 3,
                                                "stdout": "partial", "stderr": "Error: injected\n"})
        outcomes = [(r.status, r.out, r.err) for r in (h.run("list-nodes") for _ in range(3))]
        self.assertEqual(outcomes[:2], [(3, "partial", "Error: injected\n")] * 2)
        self.assertEqual(outcomes[2][0], 0)
        self.assertEqual(h.run("env").status, 0)

    def test_per_statement_sql_error_is_printed_once(self):
        h = self.world.host("h1")
        node = h.create(3306)
        from dravik_sim import control
        control.add_injection(h.settings_path, {"match": {"subcommand": "query", "sql": "SNAPSHOT DATABASE `db`"},
                                                "stderr": "Error 1735: Cannot connect to node\n", "times": 1})
        result = h.run("query", "--dravik-id", node, "--sql", "SNAPSHOT   DATABASE `db`;")
        self.assertFails(result, err="Error 1735: Cannot connect to node")
        self.assertEqual((result.out + result.err).count("Error 1735"), 1)
        other = h.run("query", "--dravik-id", node, "--sql", "show cluster id")
        self.assertEqual(other.status, 0, other)

    def test_latency_and_row_timeout(self):
        h = self.world.host("h1")
        node = h.create(3306)
        from dravik_sim import control
        control.add_injection(h.settings_path, {"match": {"sqlContains": "cluster id"}, "delaySeconds": 0.6})
        start = time.monotonic()
        self.assertEqual(h.run("query", "--dravik-id", node, "--sql", "show cluster id").status, 0)
        self.assertGreaterEqual(time.monotonic() - start, 0.6)
        self.assertFails(h.run("query", "--dravik-id", node, "--sql", "show cluster id", "--row-timeout", "200ms"),
                         err="took too long to fetch query result row")
        h.set(latencySeconds={"version": 0.4})
        start = time.monotonic()
        h.ok("version")
        self.assertGreaterEqual(time.monotonic() - start, 0.4)


class CallLogTest(WorldTest):
    def test_every_call_is_logged_with_its_outcome(self):
        h = self.world.host("h1")
        h.run("version")
        h.run("list-nodes", "--bogus")
        h.run("query", "--dravik-id", "X", "--sql", "select 1", "--password", "hunter2")
        calls = h.calls()
        self.assertEqual([c["argv"][1:] for c in calls],
                         [["--json", "--yes", "version"], ["--json", "--yes", "list-nodes", "--bogus"],
                          ["--json", "--yes", "query", "--dravik-id", "X", "--sql", "select 1", "--password", "*****"]])
        self.assertEqual([c["exitStatus"] for c in calls], [0, 1, 1])
        self.assertEqual({c["host"] for c in calls}, {"h1"})
        self.assertEqual(calls[0]["argv"][0], h.bin)
        self.assertRegex(calls[0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertIn("unknown flag", calls[1]["stderr"])

    @needs_root
    def test_log_names_the_calling_user_and_takes_parallel_calls(self):
        h = self.world.host("h1")
        threads = [threading.Thread(target=h.run, args=("env",), kwargs={"user": MEMBER}) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        calls = h.calls()
        self.assertEqual(len(calls), 8)
        self.assertEqual({(c["user"], c["uid"], tuple(c["groups"])) for c in calls}, {("64102", 64102, (64101, 64102))})


if __name__ == "__main__":
    unittest.main()
