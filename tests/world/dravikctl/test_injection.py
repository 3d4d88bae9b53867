"""Injected failures and latency, and the call log."""

import threading
import time
import unittest

from dravik_sim import control
from simworld import MEMBER, WorldTest, needs_root



class InjectionTest(WorldTest):
    def test_fail_n_times_then_succeed(self):
        h = self.world.host("h1")
        control.add_injection(h.settings_path, {"match": {"subcommand": "list-nodes"}, "times": 2, "exitStatus": 3,
                                                "stdout": "partial", "stderr": "Error: injected\n"})
        outcomes = [(r.status, r.out, r.err) for r in (h.run("list-nodes") for _ in range(3))]
        self.assertEqual(outcomes[:2], [(3, "partial", "Error: injected\n")] * 2)
        self.assertEqual(outcomes[2][0], 0)
        self.assertEqual(h.run("env").status, 0)

    def test_per_statement_sql_error_is_printed_once(self):
        h = self.world.host("h1")
        node = control.add_node(h.settings_path, port=3306, processState="Running")
        control.add_injection(h.settings_path, {"match": {"subcommand": "query", "sql": "SNAPSHOT DATABASE `db`"},
                                                "stderr": "Error 1735: Cannot connect to node\n", "times": 1})
        result = h.run("query", "--dravik-id", node, "--sql", "SNAPSHOT   DATABASE `db`;")
        self.assertFails(result, err="Error 1735: Cannot connect to node")
        self.assertEqual((result.out + result.err).count("Error 1735"), 1)
        other = h.run("query", "--dravik-id", node, "--sql", "show cluster id")
        self.assertEqual(other.status, 0, other)

    def test_latency_and_row_timeout(self):
        h = self.world.host("h1")
        node = control.add_node(h.settings_path, port=3306, processState="Running")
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

    def test_arguments_that_are_not_utf8_are_logged_escaped(self):
        h = self.world.host("h1")
        result = h.run("list-nodes", b"--bad\xff\xfe")
        self.assertNotIn("Traceback", result.err)
        self.assertEqual(h.calls()[-1]["argv"][-1], "--bad\\xff\\xfe")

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
