"""The double's own file formats: the node .cnf, HCL of dravikctl.hcl and nodes.hcl, the blob."""

import base64
import os
import unittest

from dravik_sim import cnf, crypto, hcl


class CnfTest(unittest.TestCase):
    def test_written_layout(self):
        text = cnf.render({"port": "3307", "max_connections": "1000"}, "/var/lib/n1/dravik.cnf")
        self.assertEqual(text, cnf.USER_WARNING + (
            "[server]\n"
            "auditlogsdir    = auditlogs\n"
            "bind_address    = 0.0.0.0\n"
            "datadir         = data\n"
            "pid_file        = dravikd.pid\n"
            "plancachedir    = plancache\n"
            "port            = 3307\n"
            "tracelogsdir    = tracelogs\n"
            "max_connections = 1000\n"
            "\n"))
        self.assertEqual(cnf.USER_WARNING.count("\n"), 6)

    def test_paths_values_and_quoting(self):
        values = cnf.render({"datadir": "/srv/n1/data", "ssl_fips_mode": "ON", "note": "a#b", "plancachedir": "../pc"},
                            "/var/lib/n1/dravik.cnf")
        self.assertIn("datadir       = /srv/n1/data\n", values)
        self.assertIn("plancachedir  = /var/lib/pc\n", values)
        self.assertIn("ssl_fips_mode = ON\n", values)
        self.assertIn("note          = `a#b`\n", values)
        self.assertNotIn("ssl_fips_mode", cnf.render({"ssl_fips_mode": "OFF"}, "/x/dravik.cnf"))

    def test_reading(self):
        text = ("; comment\nstray = 1\n[mysqld]\nport = 1\n[server]\nMax-Connections = 1000\nskip-name-resolve\n"
                "max_connections = 2000\nquoted = 'a b'\nnote = a#b ; trailing\nticked = `a#b`\n")
        self.assertEqual(cnf.parse_server_section(text), {"max_connections": "2000", "skip_name_resolve": "true",
                                                          "quoted": "a b", "note": "a", "ticked": "a#b"})
        absolute = cnf.absolute({}, "/var/lib/n1/dravik.cnf")
        self.assertEqual((absolute["datadir"], absolute["pid_file"], absolute["port"]),
                         ("/var/lib/n1/data", "/var/lib/n1/data/dravikd.pid", "3306"))


class HclTest(unittest.TestCase):
    def test_node_metadata_round_trip(self):
        nodes = [{"dravikConfigPath": "/a/dravik.cnf", "password": {"cipherText": "QUJD"}},
                 {"dravikConfigPath": "/b \"q\"/dravik.cnf", "transactionMarker": "Creating"}]
        data = hcl.loads(hcl.dump_node_metadata(nodes, "S0VZ"))
        self.assertEqual((data["version"], data["secure"]), (1, "S0VZ"))
        self.assertEqual(hcl.as_list(data["node"]), [
            {"dravikConfigPath": "/a/dravik.cnf", "password": {"cipherText": "QUJD"}},
            {"dravikConfigPath": "/b \"q\"/dravik.cnf", "transactionMarker": "Creating"}])

    def test_forms_another_writer_may_use(self):
        text = ('version = 1\n\n# a comment\n// another\n/* and\n one */\nnodeMetadataFile = "n.hcl"\n'
                'dravikStderrLogging = true\nnode = [{ dravikConfigPath = "/a" }, { dravikConfigPath = "/b" }]\n'
                'extra "label" { x = 1.5 }\n')
        data = hcl.loads(text)
        self.assertEqual((data["nodeMetadataFile"], data["dravikStderrLogging"]), ("n.hcl", True))
        self.assertEqual([n["dravikConfigPath"] for n in hcl.as_list(data["node"])], ["/a", "/b"])
        self.assertEqual(data["extra"], {"label": {"x": 1.5}})
        self.assertEqual(hcl.loads(""), {})
        with self.assertRaises(hcl.HclError):
            hcl.loads('user = "open')


class BlobTest(unittest.TestCase):
    def test_blob_layout_and_failures(self):
        key = os.urandom(32)
        for plain in ("", "pässword"):
            blob = crypto.encrypt(plain, key)
            self.assertEqual(len(base64.b64decode(blob)), len(plain.encode()) + 28)
            self.assertEqual(crypto.decrypt(blob, key), plain.encode())
        self.assertNotEqual(crypto.encrypt("x", key), crypto.encrypt("x", key))
        sealed = bytearray(base64.b64decode(crypto.encrypt("secret", key)))
        sealed[14] ^= 1
        for blob, message in ((crypto.encrypt("x", os.urandom(32)), "cipher: message authentication failed"),
                              (base64.b64encode(bytes(sealed)).decode(), "cipher: message authentication failed"),
                              (base64.b64encode(b"short").decode(), "ciphertext too short"),
                              ("%%%", "illegal base64 data")):
            with self.subTest(message=message):
                with self.assertRaises(crypto.BlobError) as caught:
                    crypto.decrypt(blob, key)
                self.assertIn(message, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
