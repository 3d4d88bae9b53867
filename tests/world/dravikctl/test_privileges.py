"""Who may run what, and the passwords that the double decrypts and checks."""

import base64
import os
import unittest

from dravik_sim import control, crypto
from simworld import DRAVIK, MEMBER, OUTSIDER, WorldTest, needs_root



class PrivilegeTest(WorldTest):
    @needs_root
    def test_listing_for_the_group_and_changes_for_the_user(self):
        h = self.world.host("h1")
        node = control.add_node(h.settings_path, port=3306, start=True)
        pid = control.node_pids(h.settings_path)[node]
        self.assertEqual(os.stat("/proc/%d" % pid).st_uid, 64101)  # root starts nodes as the dravikctl user
        meta = os.stat(os.path.join(h.dir, "lib", "nodes.hcl"))
        self.assertEqual((meta.st_uid, oct(meta.st_mode & 0o777)), (64101, "0o640"))

        self.assertEqual([n["dravikId"] for n in h.ok("list-nodes", user=MEMBER)["nodes"]], [node])
        self.assertFails(h.run("list-nodes", user=OUTSIDER),
                         err="insufficient privileges: 'dravikctl list-nodes' must be run as root or as a member of "
                             "the group of user dravik")
        for who in (MEMBER, DRAVIK, OUTSIDER):
            with self.subTest(user=who[0]):
                self.assertEqual(h.run("env", user=who).status, 0)
        self.assertEqual(h.run("version", user=OUTSIDER).status, 0)
        self.assertFails(h.run("stop-node", "--all", user=MEMBER),
                         err="'dravikctl stop-node' must be run as root or as user dravik")
        h.ok("stop-node", "--all", user=DRAVIK)  # the user may stop what root started
        self.assertEqual(control.node_pids(h.settings_path), {})
        h.ok("start-node", "--all", user=DRAVIK)
        pid = control.node_pids(h.settings_path)[node]
        self.assertEqual(os.stat("/proc/%d" % pid).st_uid, 64101)


class PasswordTest(WorldTest):
    def test_secure_password_under_another_key_is_refused(self):
        h = self.world.host("h1")
        wrong = crypto.encrypt("pw", os.urandom(32))
        self.assertFails(h.call("create-node", "--port", "3306", "--secure-password", wrong),
                         err="cannot decrypt --secure-password: cipher: message authentication failed")
        self.assertFails(h.call("create-node", "--port", "3306", "--secure-password", "not base64!"),
                         err="cannot decrypt --secure-password: illegal base64 data")
        self.assertEqual(h.ok("list-nodes", inproc=True), {"nodes": []})

    def test_query_password_checks_the_root_password(self):
        h = self.world.host("h1")
        node = h.create(3306, "right")
        sql = ("--sql", "show cluster id")
        self.assertEqual(h.call("query", "--dravik-id", node, *sql).status, 0)  # dravikctl's stored password
        self.assertEqual(h.call("query", "--dravik-id", node, "--password", "right", *sql).status, 0)
        self.assertFails(h.run("query", "--dravik-id", node, "--password", "wrong", *sql),
                         err="Error 1045: Access denied for user 'root'@'localhost' (using password: YES)")
        control.add_user(h.settings_path, "app", "apppw")
        self.assertEqual(h.call("query", "--dravik-id", node, "--user", "app", "--password", "apppw", *sql).status, 0)
        self.assertFails(h.call("query", "--dravik-id", node, "--user", "app", *sql),
                         err="Error 1045: Access denied for user 'app'@'localhost' (using password: NO)")

    def test_change_root_password_and_fix_secure_key(self):
        h = self.world.host("h1")
        node = control.add_node(h.settings_path, port=3306, password="old")
        h.ok("change-root-password", "--dravik-id", node, "--secure-password", h.encrypt("new"), inproc=True)
        blob = h.ok("print-secure-node-password", "--dravik-id", node, inproc=True)["cipherText"]
        self.assertEqual(crypto.decrypt(blob, h.key()), b"new")
        old_key = h.key()
        h.ok("change-root-password", "--fix-secure-key", "--all", inproc=True)
        self.assertNotEqual(h.key(), old_key)
        blob = h.ok("print-secure-node-password", "--dravik-id", node, inproc=True)["cipherText"]
        self.assertEqual(crypto.decrypt(blob, h.key()), b"new")
        self.assertEqual(h.ok("print-secure-key", inproc=True)["secure"], base64.b64encode(h.key()).decode())

if __name__ == "__main__":
    unittest.main()
