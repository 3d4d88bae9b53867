"""Nodes of a simulated host: files, processes, configuration, registration."""

import os
import time
import unittest

from dravik_sim import cnf, control, crypto, hcl, procs
from simworld import WorldTest



class NodeLifecycleTest(WorldTest):
    def test_create_writes_the_node_files_and_starts_a_real_process(self):
        h = self.world.host("h1", serverVersion="8.0.4")
        node = h.create(3307, "s3cret", "--bind-address", "10.0.0.1")
        listed = h.nodes()[node]
        self.assertEqual(listed, {"dravikId": node, "role": "Unknown", "port": 3307, "processState": "Running",
                                  "isConnectable": True, "version": "8.0.4", "recoveryState": "Online",
                                  "bindAddress": "10.0.0.1", "nodeID": ""})
        with open(os.path.join(h.dir, "lib", "nodes.hcl")) as f:
            meta = hcl.loads(f.read())
        entry = meta["node"]
        cnf_path = entry["dravikConfigPath"]
        self.assertEqual(crypto.decrypt(entry["password"]["cipherText"], h.key()), b"s3cret")
        values = cnf.load(cnf_path)
        base = os.path.dirname(cnf_path)
        self.assertEqual((values["port"], values["datadir"]), ("3307", base + "/data"))
        for d in cnf.node_dirs(values):
            self.assertTrue(os.path.isdir(d), d)
        pid = control.node_pids(h.settings_path)[node]
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = f.read().split(b"\0")
        self.assertEqual(argv[0], b"dravikd")
        self.assertIn(("--dravik-id=%s" % node).encode(), argv)
        with open(values["pid_file"]) as f:
            self.assertEqual(int(f.read()), pid)
        described = h.ok("describe-node", "--dravik-id", node[:6])
        self.assertEqual((described["pid"], described["dravikConfig"], described["autoRestartEnabled"]),
                         (pid, cnf_path, True))
        # The whole record carries the node's configuration and, while it runs, its variables.
        self.assertEqual((described["config"]["port"], described["variables"]["port"],
                          described["variables"]["hostname"]), ("3307", "3307", "h1"))
        self.assertEqual(h.ok("describe-node", "--dravik-id", node, "--property", "port"), {"port": 3307})

        h.ok("stop-node", "--dravik-id", node)
        self.assertFalse(procs.alive(pid, node))
        stopped = h.ok("describe-node", "--dravik-id", node)
        self.assertEqual((stopped["config"]["port"], "variables" in stopped), ("3307", False))
        self.assertEqual((h.nodes()[node]["processState"], h.nodes()[node]["recoveryState"]), ("Stopped", "Unknown"))
        self.assertFails(h.run("delete-node", "--dravik-id", node, "--stop", "--all"),
                         err="--dravik-id and --all may not be used together")
        h.ok("start-node", "--all")
        h.ok("delete-node", "--dravik-id", node, "--stop")
        self.assertEqual(h.nodes(), {})
        self.assertFalse(os.path.exists(base))

    def test_the_first_node_of_a_fresh_installation_brings_a_secure_key(self):
        # A fresh installation has no nodes.hcl, or the empty one a tar install leaves: the first
        # node writes it with a key. A nodes.hcl that holds entries but no key keeps lacking one.
        def empty(h):
            path = os.path.join(h.dir, "lib", "nodes.hcl")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()

        for name, files, prepare, keyed in (("fresh", dict(node_files=False), None, True),
                                            ("empty", dict(node_files=False), empty, True),
                                            ("keyless", dict(secure_key=False), None, False)):
            with self.subTest(name):
                h = self.world.host(name, **files)
                if prepare:
                    prepare(h)
                h.ok("create-node", "--port", "3307", "--no-start")
                printed = h.run("print-secure-key")
                self.assertEqual(printed.status == 0, keyed, printed)

    def test_connectable_after_the_delay(self):
        delay = 3.0
        h = self.world.host("h1", connectDelaySeconds=delay)
        before = time.monotonic()
        node = control.add_node(h.settings_path, port=3306, start=True)
        after = time.monotonic()
        early = h.call("list-nodes").data["nodes"][0]
        refused = h.call("query", "--dravik-id", node, "--sql", "show cluster id")
        if time.monotonic() - before < delay:  # a heavily loaded machine may take longer than the delay
            self.assertEqual((early["processState"], early["isConnectable"], early["recoveryState"]),
                             ("Running", False, "Recovering"))
            self.assertFails(refused, err="connect: connection refused")
        time.sleep(max(0.0, after + delay - time.monotonic()))
        late = h.call("list-nodes").data["nodes"][0]
        self.assertEqual((late["isConnectable"], late["recoveryState"]), (True, "Online"))

    def test_chosen_ids_prefixes_and_port_clash(self):
        h = self.world.host("h1", nextIds=["AB12000000000000000000000000000000000001",
                                            "AB12000000000000000000000000000000000002"])
        first = h.create(3306, inproc=True)
        second = h.ok("create-node", "--port", "3307", "--no-start", inproc=True)["dravikId"]
        self.assertEqual([first, second], ["AB12000000000000000000000000000000000001",
                                           "AB12000000000000000000000000000000000002"])
        self.assertFails(h.call("describe-node", "--dravik-id", "AB12"), err="more than one node matches the ID prefix AB12")
        self.assertFails(h.call("create-node", "--port", "3306", "--no-start"), err="port 3306 is already used by node "
                         + first)
        self.assertEqual(h.nodes(inproc=True)[second]["processState"], "Stopped")

    def test_update_config_and_detailed_output(self):
        h = self.world.host("h1")
        node = h.create(3306, inproc=True)
        result = h.ok("update-config", "--dravik-id", node, "--key", "Max-Connections", "--value", "500",
                      "--detailed-output", inproc=True)
        self.assertEqual(result, {"nodeConfig": [{"dravikId": node, "msg": "Updated max_connections", "result": "changed"}]})
        again = h.ok("update-config", "--all", "--key", "max_connections", "--value", "500", "--detailed-output", inproc=True)
        self.assertEqual(again["nodeConfig"][0]["result"], "not_changed")
        cnf_path = h.ok("describe-node", "--dravik-id", node, inproc=True)["dravikConfig"]
        self.assertEqual(cnf.load(cnf_path)["max_connections"], "500")
        self.assertEqual(h.ok("describe-node", "--dravik-id", node, "--property", "Config.max_connections", inproc=True),
                         {"config": {"max_connections": "500"}})
        h.ok("update-config", "--dravik-id", node, "--key", "max_connections", "--reset", inproc=True)
        self.assertNotIn("max_connections", cnf.load(cnf_path))

    def test_register_and_unregister_an_existing_configuration(self):
        h = self.world.host("h1")
        path = os.path.join(h.dir, "lib", "old", "dravik.cnf")
        os.makedirs(os.path.dirname(path))
        control.write_cnf(path, {"port": "3310", "max_connections": "7"})
        node = h.ok("register-node", "--dravik-config", path, "--secure-password", h.encrypt("pw"), inproc=True)["dravikId"]
        self.assertEqual(h.nodes(inproc=True)[node]["port"], 3310)
        self.assertFails(h.call("register-node", "--dravik-config", path), err="already registered")
        h.ok("unregister-node", "--dravik-id", node, inproc=True)
        self.assertEqual(h.nodes(inproc=True), {})
        self.assertTrue(os.path.exists(path))

    def test_moving_the_base_directory_starts_the_node(self):
        # As dravikctl does: the node runs after the move, whether it ran before or not; a move to
        # where the directory already is touches nothing.
        h = self.world.host("h1")
        for running in (False, True):
            node = h.create(3320 + running, inproc=True)
            if not running:
                h.ok("stop-node", "--dravik-id", node, inproc=True)
            h.ok("update-node-basedir", "--dravik-id", node, "--rename-to", "moved-%d" % running, inproc=True)
            listed = h.nodes(inproc=True)[node]
            self.assertEqual(listed["processState"], "Running", running)
            cnf_path = h.ok("describe-node", "--dravik-id", node, inproc=True)["dravikConfig"]
            self.assertEqual(os.path.basename(os.path.dirname(cnf_path)), "moved-%d" % running)
            h.ok("stop-node", "--dravik-id", node, inproc=True)
            h.ok("update-node-basedir", "--dravik-id", node, "--target-path", os.path.dirname(os.path.dirname(cnf_path)),
                 "--force", inproc=True)
            self.assertEqual(h.nodes(inproc=True)[node]["processState"], "Stopped")
            self.assertTrue(os.path.exists(cnf_path))
            h.ok("delete-node", "--dravik-id", node, "--stop", inproc=True)


if __name__ == "__main__":
    unittest.main()
