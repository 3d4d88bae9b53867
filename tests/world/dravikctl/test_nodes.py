"""Nodes of the simulated hosts: files, processes, privileges, passwords and the shared cluster."""

import os
import threading
import time
import unittest

from dravik_sim import cnf, control, crypto, hcl, procs
from simworld import DRAVIK, MEMBER, OUTSIDER, WorldTest, needs_root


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
        self.assertEqual(h.ok("describe-node", "--dravik-id", node, "--property", "port"), {"port": 3307})

        h.ok("stop-node", "--dravik-id", node)
        self.assertFalse(procs.alive(pid, node))
        self.assertEqual((h.nodes()[node]["processState"], h.nodes()[node]["recoveryState"]), ("Stopped", "Unknown"))
        self.assertFails(h.run("delete-node", "--dravik-id", node, "--stop", "--all"),
                         err="--dravik-id and --all may not be used together")
        h.ok("start-node", "--all")
        h.ok("delete-node", "--dravik-id", node, "--stop")
        self.assertEqual(h.nodes(), {})
        self.assertFalse(os.path.exists(base))

    def test_connectable_after_the_delay(self):
        h = self.world.host("h1", connectDelaySeconds=1.0)
        node = h.create(3306)
        first = h.nodes()[node]
        self.assertEqual((first["processState"], first["isConnectable"], first["recoveryState"]),
                         ("Running", False, "Recovering"))
        self.assertFails(h.run("query", "--dravik-id", node, "--sql", "show cluster id"),
                         err="connect: connection refused")
        time.sleep(1.0)
        self.assertTrue(h.nodes()[node]["isConnectable"])

    def test_chosen_ids_prefixes_and_port_clash(self):
        h = self.world.host("h1", nextIds=["AB12000000000000000000000000000000000001",
                                            "AB12000000000000000000000000000000000002"])
        first = h.create(3306)
        second = h.ok("create-node", "--port", "3307", "--no-start")["dravikId"]
        self.assertEqual([first, second], ["AB12000000000000000000000000000000000001",
                                           "AB12000000000000000000000000000000000002"])
        self.assertFails(h.run("describe-node", "--dravik-id", "AB12"), err="more than one node matches the ID prefix AB12")
        self.assertFails(h.run("create-node", "--port", "3306", "--no-start"), err="port 3306 is already used by node "
                         + first)
        self.assertEqual(h.nodes()[second]["processState"], "Stopped")

    def test_update_config_and_detailed_output(self):
        h = self.world.host("h1")
        node = h.create(3306)
        result = h.ok("update-config", "--dravik-id", node, "--key", "Max-Connections", "--value", "500",
                      "--detailed-output")
        self.assertEqual(result, {"nodeConfig": [{"dravikId": node, "msg": "Updated max_connections", "result": "changed"}]})
        again = h.ok("update-config", "--all", "--key", "max_connections", "--value", "500", "--detailed-output")
        self.assertEqual(again["nodeConfig"][0]["result"], "not_changed")
        cnf_path = h.ok("describe-node", "--dravik-id", node)["dravikConfig"]
        self.assertEqual(cnf.load(cnf_path)["max_connections"], "500")
        self.assertEqual(h.ok("describe-node", "--dravik-id", node, "--property", "Config.max_connections"),
                         {"config": {"max_connections": "500"}})
        h.ok("update-config", "--dravik-id", node, "--key", "max_connections", "--reset")
        self.assertNotIn("max_connections", cnf.load(cnf_path))

    def test_register_and_unregister_an_existing_configuration(self):
        h = self.world.host("h1")
        path = os.path.join(h.dir, "lib", "old", "dravik.cnf")
        os.makedirs(os.path.dirname(path))
        control.write_cnf(path, {"port": "3310", "max_connections": "7"})
        node = h.ok("register-node", "--dravik-config", path, "--secure-password", h.encrypt("pw"))["dravikId"]
        self.assertEqual(h.nodes()[node]["port"], 3310)
        self.assertFails(h.run("register-node", "--dravik-config", path), err="already registered")
        h.ok("unregister-node", "--dravik-id", node)
        self.assertEqual(h.nodes(), {})
        self.assertTrue(os.path.exists(path))


class PrivilegeTest(WorldTest):
    @needs_root
    def test_listing_for_the_group_and_changes_for_the_user(self):
        h = self.world.host("h1")
        node = h.create(3306)
        self.assertEqual(list(h.ok("list-nodes", user=MEMBER)["nodes"][0].values())[0], node)
        self.assertFails(h.run("list-nodes", user=OUTSIDER),
                         err="insufficient privileges: 'dravikctl list-nodes' must be run as root or as a member of "
                             "the group of user dravik")
        for who in (MEMBER, DRAVIK, OUTSIDER):
            with self.subTest(user=who[0]):
                self.assertEqual(h.run("env", user=who).status, 0)
                self.assertEqual(h.run("version", user=who).status, 0)
        self.assertFails(h.run("stop-node", "--all", user=MEMBER),
                         err="'dravikctl stop-node' must be run as root or as user dravik")
        h.ok("stop-node", "--all", user=DRAVIK)
        h.ok("start-node", "--all", user=DRAVIK)
        pid = control.node_pids(h.settings_path)[node]
        self.assertEqual(os.stat("/proc/%d" % pid).st_uid, 64101)

    @needs_root
    def test_nodes_started_by_root_run_as_the_dravikctl_user(self):
        h = self.world.host("h1")
        node = h.create(3306)
        pid = control.node_pids(h.settings_path)[node]
        self.assertEqual(os.stat("/proc/%d" % pid).st_uid, 64101)
        h.ok("stop-node", "--all", user=DRAVIK)  # the user may stop what root started
        self.assertEqual(control.node_pids(h.settings_path), {})
        meta = os.stat(os.path.join(h.dir, "lib", "nodes.hcl"))
        self.assertEqual((meta.st_uid, oct(meta.st_mode & 0o777)), (64101, "0o640"))


class PasswordTest(WorldTest):
    def test_secure_password_under_another_key_is_refused(self):
        h = self.world.host("h1")
        wrong = crypto.encrypt("pw", os.urandom(32))
        self.assertFails(h.run("create-node", "--port", "3306", "--secure-password", wrong),
                         err="cannot decrypt --secure-password: cipher: message authentication failed")
        self.assertFails(h.run("create-node", "--port", "3306", "--secure-password", "not base64!"),
                         err="cannot decrypt --secure-password: illegal base64 data")
        self.assertEqual(h.nodes(), {})

    def test_query_password_checks_the_root_password(self):
        h = self.world.host("h1")
        node = h.create(3306, "right")
        sql = ("--sql", "show cluster id")
        self.assertEqual(h.run("query", "--dravik-id", node, *sql).status, 0)  # dravikctl's stored password
        self.assertEqual(h.run("query", "--dravik-id", node, "--password", "right", *sql).status, 0)
        self.assertFails(h.run("query", "--dravik-id", node, "--password", "wrong", *sql),
                         err="Error 1045: Access denied for user 'root'@'localhost' (using password: YES)")

    def test_change_root_password_and_fix_secure_key(self):
        h = self.world.host("h1")
        node = h.create(3306, "old")
        h.ok("change-root-password", "--dravik-id", node, "--secure-password", h.encrypt("new"))
        blob = h.ok("print-secure-node-password", "--dravik-id", node)["cipherText"]
        self.assertEqual(crypto.decrypt(blob, h.key()), b"new")
        old_key = h.key()
        h.ok("change-root-password", "--fix-secure-key", "--all")
        self.assertNotEqual(h.key(), old_key)
        blob = h.ok("print-secure-node-password", "--dravik-id", node)["cipherText"]
        self.assertEqual(crypto.decrypt(blob, h.key()), b"new")
        self.assertEqual(h.ok("print-secure-key")["secure"], __import__("base64").b64encode(h.key()).decode())


class ClusterTest(WorldTest):
    def test_hosts_keep_their_nodes_and_share_the_topology(self):
        h1, h2 = self.world.host("h1"), self.world.host("h2")
        master = h1.create(3306, "ma")
        leaf = h2.create(3306, "lf")
        h1.ok("bootstrap-aggregator", "--host", "h1", "--dravik-id", master)
        self.assertFails(h1.run("add-leaf", "--host", "h2", "--secure-password", h1.encrypt("bad")),
                         err="Error 1045: Access denied for user 'root'@'h2' (using password: YES)")
        self.assertFails(h2.run("add-leaf", "--host", "h2", "--secure-password", h2.encrypt("lf")),
                         err="does not run on this host")
        h1.ok("add-leaf", "--host", "h2", "--secure-password", h1.encrypt("lf"))
        self.assertEqual(list(h1.nodes()), [master])
        self.assertEqual((h2.nodes()[leaf]["role"], h2.nodes()[leaf]["nodeID"], h2.nodes()[leaf]["availabilityGroup"]),
                         ("Leaf", "2", 1))
        self.assertEqual([(r["host"], r["state"]) for r in h1.ok("show-leaves")["leaves"]], [("h2", "online")])
        h2.ok("stop-node", "--all")
        self.assertEqual([r["state"] for r in h1.ok("show-leaves")["leaves"]], ["offline"])
        h2.ok("start-node", "--all")
        h1.ok("remove-leaf", "--host", "h2", "--port", "3306")
        self.assertEqual(h1.ok("show-leaves")["leaves"], [])
        self.assertEqual(h2.nodes()[leaf]["role"], "Unknown")

    def test_one_id_on_two_hosts(self):
        shared = "C0FFEE0000000000000000000000000000000001"
        h1, h2 = self.world.host("h1", nextIds=[shared]), self.world.host("h2", nextIds=[shared])
        h1.create(3306)
        h2.create(3307)
        self.assertEqual((h1.nodes()[shared]["port"], h2.nodes()[shared]["port"]), (3306, 3307))

    def test_parallel_listings_and_changes(self):
        h = self.world.host("h1")
        control.add_node(h.settings_path, port=3306, processState="Running")
        results = []
        jobs = [threading.Thread(target=lambda: results.append(h.run("list-nodes").status)) for _ in range(6)]
        jobs += [threading.Thread(target=lambda p=p: results.append(
            h.run("create-node", "--port", str(p), "--no-start").status)) for p in (3310, 3311)]
        for j in jobs:
            j.start()
        for j in jobs:
            j.join()
        self.assertEqual(results, [0] * 8)
        self.assertEqual(sorted(n["port"] for n in h.nodes().values()), [3306, 3310, 3311])


if __name__ == "__main__":
    unittest.main()
