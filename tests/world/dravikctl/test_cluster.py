"""Hosts that keep their own nodes and share the cluster state."""

import threading
import unittest

from dravik_sim import control
from simworld import WorldTest



class ClusterTest(WorldTest):
    def test_hosts_keep_their_nodes_and_share_the_topology(self):
        h1, h2 = self.world.host("h1"), self.world.host("h2")
        master = h1.create(3306, "ma", inproc=True)
        leaf = h2.create(3306, "lf", inproc=True)
        h1.ok("bootstrap-aggregator", "--host", "h1", "--dravik-id", master)
        self.assertFails(h1.run("add-leaf", "--host", "h2", "--secure-password", h1.encrypt("bad")),
                         err="Error 1045: Access denied for user 'root'@'h2' (using password: YES)")
        self.assertFails(h2.run("add-leaf", "--host", "h2", "--secure-password", h2.encrypt("lf")),
                         err="does not run on this host")
        h1.ok("add-leaf", "--host", "h2", "--secure-password", h1.encrypt("lf"))
        self.assertEqual(list(h1.nodes(inproc=True)), [master])
        mine = h2.nodes(inproc=True)[leaf]
        self.assertEqual((mine["role"], mine["nodeID"], mine["availabilityGroup"]),
                         ("Leaf", "2", 1))
        self.assertEqual([(r["host"], r["state"]) for r in h1.ok("show-leaves")["leaves"]], [("h2", "online")])
        h2.ok("stop-node", "--all")
        self.assertEqual([r["state"] for r in h1.ok("show-leaves")["leaves"]], ["offline"])
        h2.ok("start-node", "--all")
        h1.ok("remove-leaf", "--host", "h2", "--port", "3306")
        self.assertEqual(h1.ok("show-leaves")["leaves"], [])
        self.assertEqual(h2.nodes(inproc=True)[leaf]["role"], "Unknown")

    def test_sync_variables_go_to_the_master(self):
        h = self.world.host("h1")
        master = control.add_node(h.settings_path, port=3306, join="Master", processState="Running")
        leaf = control.add_node(h.settings_path, port=3307, join="Leaf", processState="Running")
        result = h.call("update-config", "--key", "redundancy_level", "--value", "2", "--set-global", "--detailed-output")
        self.assertEqual([(r["dravikId"], r["result"]) for r in result.data["nodeConfig"]], [(master, "changed")])
        self.assertEqual(control.query(h.settings_path, leaf, "SHOW VARIABLES LIKE 'redundancy_level'")[1],
                         [["redundancy_level", "2"]])
        h.call("update-config", "--key", "max_connections", "--value", "9", "--set-global")
        self.assertEqual(control.query(h.settings_path, leaf, "SELECT @@max_connections"), (["@@max_connections"], [["9"]]))

    def test_one_id_on_two_hosts(self):
        shared = "C0FFEE0000000000000000000000000000000001"
        h1, h2 = self.world.host("h1", nextIds=[shared]), self.world.host("h2", nextIds=[shared])
        h1.create(3306, inproc=True)
        h2.create(3307, inproc=True)
        self.assertEqual((h1.nodes(inproc=True)[shared]["port"], h2.nodes(inproc=True)[shared]["port"]), (3306, 3307))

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
