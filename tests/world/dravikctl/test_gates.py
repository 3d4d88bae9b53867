"""API-version gates: subcommands and flags newer than the host's version are unknown.

The tables run the double in this process (the gates do not depend on who calls); one case
goes through the installed program to show that the same holds there.
"""

import unittest

from dravik_sim import control
from simworld import WorldTest


class GatesTest(WorldTest):
    def test_gates_at_each_side_of_their_version(self):
        h = self.world.host("h1")
        node = control.add_node(h.settings_path, port=3306, processState="Running")
        cases = [
            # (needs API, arguments, what an older dravikctl says)
            (2, ("api-version",), 'unknown command "api-version"'),
            (2, ("change-root-password", "--fix-secure-key", "--all"), "unknown flag: --fix-secure-key"),
            (4, ("query", "--dravik-id", node, "--sql", "show cluster id", "--password", ""), "unknown flag: --password"),
            (5, ("describe-node", "--dravik-id", node, "--property", "Config.port"), "Config.port must be a valid node property"),
            (5, ("describe-node", "--dravik-id", node, "--property", "variables"), "variables must be a valid node property"),
            (6, ("delete-node", "--dravik-id", "NONE", "--stop"), "unknown flag: --stop"),
            (7, ("print-sync-vars",), 'unknown command "print-sync-vars"'),
            (3, ("enable-high-availability", "--skip-disk-check"), "unknown flag: --skip-disk-check"),
            (7, ("enable-high-availability", "--skip-colocate-check"), "unknown flag: --skip-colocate-check"),
            (11, ("query", "--dravik-id", node, "--sql", "show cluster id", "--strict-mode"), "unknown flag: --strict-mode"),
            (12, ("register-node", "--dravik-config", "/nonexistent", "--read-only-cnf"), "unknown flag: --read-only-cnf"),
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
                self.assertFails(h.call(*args), err=unknown)
                h.set(apiVersion=api)
                self.assertNotIn(unknown, h.call(*args).err)
        h.set(apiVersion=1)
        self.assertFails(h.run("api-version"), err='Error: unknown command "api-version" for "dravikctl"')

    def test_renamed_secure_key_flag(self):
        h = self.world.host("h1", apiVersion=1)
        self.assertEqual(h.call("change-root-password", "--reset-encryption-key", "--all").status, 0)
        h.set(apiVersion=2)
        self.assertFails(h.call("change-root-password", "--reset-encryption-key", "--all"),
                         err="unknown flag: --reset-encryption-key")

    def test_node_ids_in_topology_rows_from_api_9(self):
        h = self.world.host("h1")
        control.add_node(h.settings_path, port=3306, join="Master", processState="Running")
        self.assertIn("nodeID", h.call("show-aggregators").data["aggregators"][0])
        h.set(apiVersion=8)
        self.assertNotIn("nodeID", h.call("show-aggregators").data["aggregators"][0])

    def test_releases_without_a_working_envelope_or_detailed_output(self):
        h = self.world.host("h1", version="7.6.45")
        node = control.add_node(h.settings_path, port=3306)
        detailed = ("update-config", "--dravik-id", node, "--key", "k", "--value", "1", "--detailed-output")
        self.assertFails(h.call("--verbose-json", "version"), err="unknown flag: --verbose-json")
        self.assertFails(h.call(*detailed), err="unknown flag: --detailed-output")
        h.set(version="7.6.3")
        self.assertEqual(h.call("--verbose-json", "version").status, 0)
        self.assertEqual(h.call(*detailed).status, 0)

    def test_password_required_from_api_4(self):
        h = self.world.host("h1", apiVersion=4)
        self.assertFails(h.call("create-node", "--port", "3306"),
                         err="a database root password must be specified if the node will be started")
        h.set(apiVersion=3)
        self.assertEqual(h.call("create-node", "--port", "3306", "--no-start").status, 0)


if __name__ == "__main__":
    unittest.main()
