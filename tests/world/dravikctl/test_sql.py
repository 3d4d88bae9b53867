"""The SQL that `dravikctl query` answers, from the shared cluster state.

Most cases run the statements in this process through control.query, on nodes that report
running without a process; a few go through the command line to check the printed record.
"""

import json
import os
import unittest

from dravik_sim import control
from dravik_sim.sql.lexer import SqlError, tokenize
from dravik_sim.sql.statements import UnknownStatement
from simworld import WorldTest

MASTER = "MA00000000000000000000000000000000000001"
AGG = "CA00000000000000000000000000000000000001"
LEAF1 = "LF00000000000000000000000000000000000001"
LEAF2 = "LF00000000000000000000000000000000000002"


class LexerTest(unittest.TestCase):
    def test_string_and_name_quoting(self):
        cases = [
            (r"'it\'s'", "str", "it's"),
            ("'it''s'", "str", "it's"),
            (r'"say \"hi\""', "str", 'say "hi"'),
            (r"'back\\slash'", "str", "back\\slash"),
            (r"'\n\t\0'", "str", "\n\t\0"),
            (r"'50\%\_'", "str", "50\\%\\_"),  # LIKE escapes keep their backslash
            ("`odd``name`", "name", "odd`name"),
            ("@@dravik_version", "var", "@@dravik_version"),
        ]
        for text, kind, value in cases:
            with self.subTest(text=text):
                tok = tokenize(text)[0]
                self.assertEqual((tok.kind, tok.value), (kind, value))

    def test_bad_quoting_is_a_syntax_error_near_it(self):
        for text, near in (("SHOW VARIABLES LIKE 'it's'", "'"), ("SNAPSHOT DATABASE `db", "`db"),
                           ("DETACH LEAF 'h\\':3306", "'h\\':3306"), ("select 1 /* open", "/* open")):
            with self.subTest(text=text):
                with self.assertRaises(SqlError) as caught:
                    tokenize(text)
                self.assertEqual(caught.exception.number, 1064)
                self.assertIn("near '%s' at line 1" % near, str(caught.exception))
                self.assertTrue(str(caught.exception).startswith("Error 1064: You have an error in your SQL syntax"))


class SqlTest(WorldTest):
    def setUp(self):
        super().setUp()
        self.h1 = self.world.host("h1", serverVersion="8.1.2")
        self.h2 = self.world.host("h2", serverVersion="8.1.2")
        s1, s2 = self.h1.settings_path, self.h2.settings_path
        control.add_node(s1, MASTER, 3306, join="Master", processState="Running")
        control.add_node(s1, AGG, 3307, join="Aggregator", processState="Running")
        control.add_node(s1, LEAF1, 3308, join="Leaf", processState="Running")
        control.add_node(s2, LEAF2, 3306, join="Leaf", processState="Running")

    def q(self, sql, node=MASTER, host=None):
        return control.query((host or self.h1).settings_path, node, sql)

    def rows(self, sql, node=MASTER, host=None):
        columns, rows = self.q(sql, node, host)
        return [dict(zip(columns, r)) for r in rows]

    def test_node_views(self):
        nodes = self.rows("SELECT *, @@dravik_version FROM INFORMATION_SCHEMA.MV_NODES")
        self.assertEqual([(r["ID"], r["IP_ADDR"], r["PORT"], r["TYPE"], r["STATE"], r["AVAILABILITY_GROUP"])
                          for r in nodes],
                         [("1", "h1", "3306", "MA", "online", None), ("2", "h1", "3307", "CA", "online", None),
                          ("3", "h1", "3308", "LEAF", "online", "1"), ("4", "h2", "3306", "LEAF", "online", "1")])
        self.assertEqual({r["@@dravik_version"] for r in nodes}, {"8.1.2"})
        self.assertEqual(self.q("SELECT NODE_ID FROM INFORMATION_SCHEMA.LMV_NODES", LEAF2, self.h2), (["NODE_ID"], [["4"]]))
        self.assertEqual(self.q("SELECT SUM(num_cpus) FROM information_schema.mv_nodes WHERE TYPE = 'LEAF'"),
                         (["SUM(num_cpus)"], [["16"]]))
        control.set_node(self.h2.settings_path, LEAF2, processState="Stopped")
        self.assertEqual(self.rows("SELECT ID, STATE FROM INFORMATION_SCHEMA.MV_NODES WHERE PORT = 3306 AND TYPE='leaf'"),
                         [{"ID": "4", "STATE": "offline"}])

    def test_columns_follow_the_server_version(self):
        optional = ["MAX_TABLE_MEMORY_MB", "TABLE_MEMORY_USED_MB", "TOTAL_DATA_DISK_MB", "AVAILABLE_DATA_DISK_MB"]
        for version, present, cluster_column, fanout in (("6.6.9", [], "CLUSTER_PARTITIONS", False),
                                                         ("6.7.0", optional, "CLUSTER_ID", False),
                                                         ("6.7.18", optional + ["UPTIME"], "CLUSTER_ID", False),
                                                         ("7.1.0", optional + ["UPTIME"], "CLUSTER_ID", True)):
            with self.subTest(version=version):
                control.set_node(self.h1.settings_path, MASTER, version=version)
                columns, _ = self.q("SELECT *, @@dravik_version FROM INFORMATION_SCHEMA.MV_NODES")
                self.assertEqual([c for c in columns if c in optional + ["UPTIME"]], present)
                columns, _ = self.q("SELECT *, @@dravik_version FROM information_schema.DISTRIBUTED_DATABASES")
                self.assertIn(cluster_column, columns)
                names = [r["Variable_name"] for r in self.rows("SHOW VARIABLES LIKE 'leaf\\_failover%'")]
                self.assertEqual(names, ["leaf_failover_fanout"] if fanout else [])
                if not fanout:
                    with self.assertRaises(SqlError) as caught:
                        self.q("SET GLOBAL leaf_failover_fanout='load_balanced'")
                    self.assertIn("Unknown system variable 'leaf_failover_fanout'", str(caught.exception))
        self.q("SET GLOBAL leaf_failover_fanout='load_balanced'")
        self.assertEqual(self.rows("SHOW VARIABLES LIKE 'leaf_failover_fanout'"),
                         [{"Variable_name": "leaf_failover_fanout", "Value": "load_balanced"}])

    def test_global_variables(self):
        self.q("SET GLOBAL redundancy_level = 2")
        self.assertEqual(self.rows("SHOW VARIABLES LIKE 'redundancy_level'", LEAF2, self.h2)[0]["Value"], "2")
        with self.assertRaises(SqlError) as caught:
            self.q("SET GLOBAL redundancy_level = 1", LEAF1)
        self.assertEqual(caught.exception.number, 1706)
        self.q("SET GLOBAL max_connections = 10", LEAF1)
        self.assertEqual(self.rows("SHOW VARIABLES LIKE 'max_connections'", LEAF1)[0]["Value"], "10")
        self.q("SET GLOBAL max_connections = -3", LEAF1)
        self.assertEqual(self.rows("SHOW VARIABLES LIKE 'max_connections'", LEAF1)[0]["Value"], "-3")
        with self.assertRaises(SqlError) as caught:
            self.q("SET GLOBAL max_connections = - ", LEAF1)
        self.assertEqual(caught.exception.number, 1064)
        self.assertEqual(self.rows("SHOW VARIABLES LIKE 'max_connections'")[0]["Value"], "100000")
        self.assertEqual(self.q("select @@cluster_name as cluster_name"), (["cluster_name"], [["quarnel_sim"]]))
        self.assertEqual(self.q("SELECT @@dravik_id"), (["@@dravik_id"], [[MASTER]]))
        with self.assertRaises(SqlError):
            self.q("SET GLOBAL dravik_version = '9'")
        columns, rows = self.q("show cluster id")
        self.assertEqual((len(rows), len(rows[0])), (1, 1))

    def test_databases_and_partitions(self):
        control.add_database(self.h1.settings_path, "app", partitions=4, tables=[{"name": "t", "storage": "COLUMNSTORE"}])
        control.add_database(self.h1.settings_path, "cluster_1", partitions=2, remoteName="remote", clusterId="7")
        dbs = self.rows("SELECT *, @@dravik_version FROM information_schema.DISTRIBUTED_DATABASES")
        self.assertEqual([(d["DATABASE_NAME"], d["CLUSTER_ID"], d["REMOTE_NAME"]) for d in dbs],
                         [("app", "0", ""), ("cluster_1", "7", "remote")])
        parts = self.rows("SELECT DATABASE_NAME, ORDINAL, HOST, PORT, ROLE, NODE_ID\n\t\tFROM "
                          "information_schema.distributed_partitions WHERE DATABASE_NAME='app'")
        self.assertEqual([(p["ORDINAL"], p["HOST"], p["PORT"], p["ROLE"], p["NODE_ID"]) for p in parts],
                         [("0", "h1", "3308", "Master", "3"), ("1", "h2", "3306", "Master", "4"),
                          ("2", "h1", "3308", "Master", "3"), ("3", "h2", "3306", "Master", "4")])
        joined = self.rows("SELECT p.DATABASE_NAME, ORDINAL, HOST, PORT, ROLE, NODE_ID\n\t\tFROM "
                           "information_schema.distributed_partitions as p, information_schema.distributed_databases as d"
                           '\n\t\tWHERE p.DATABASE_NAME = d.DATABASE_NAME AND d.REMOTE_NAME = ""')
        self.assertEqual({p["DATABASE_NAME"] for p in joined}, {"app"})
        self.assertEqual(self.q("SHOW TABLES from `app` EXTENDED"),
                         (["Tables_in_app", "Table_type", "Storage_type"], [["t", "BASE TABLE", "COLUMNSTORE"]]))
        self.assertEqual(self.q("SHOW CREATE TABLE `app`.`t`")[0], ["Table", "Create Table"])
        with self.assertRaises(SqlError) as caught:
            self.q("SHOW CREATE VIEW `app`.`v`")
        self.assertEqual(caught.exception.number, 1146)
        extended = self.rows("SHOW DATABASES EXTENDED")
        self.assertEqual(list(extended[0])[-1], "Memory (MBs)")
        self.assertEqual({r["Database"]: r["State"] for r in extended},
                         {"app": "online", "cluster_1": "online", "cluster": "online", "information_schema": "online"})
        # A state given for one node shows on that node only.
        with control.cluster(self.h1.settings_path) as view:
            view.database("cluster_1")["nodeStates"] = {"h1:3306": "pending", "h9:1": "unrecoverable"}
        self.assertEqual({r["Database"]: r["State"] for r in self.rows("SHOW DATABASES EXTENDED")},
                         {"app": "online", "cluster_1": "pending", "cluster": "online", "information_schema": "online"})
        # A node may lack the internal database "cluster".
        with control.cluster(self.h1.settings_path) as view:
            view.data["clusterDbMissingOn"] = ["h1:3306"]
        self.assertNotIn("cluster", {r["Database"] for r in self.rows("SHOW DATABASES EXTENDED")})
        self.assertIn("cluster", {r["Database"] for r in self.rows("SHOW DATABASES EXTENDED", LEAF1)})
        self.assertEqual(self.rows("select * from information_schema.DISTRIBUTED_DATABASES where DATABASE_NAME='nope'"), [])

    def test_backup_and_restore_to_a_directory(self):
        import json
        import os
        import tempfile
        control.add_database(self.h1.settings_path, "app", partitions=2)
        repo = tempfile.mkdtemp()
        self.addCleanup(__import__("shutil").rmtree, repo)
        self.assertIsNone(self.q('BACKUP DATABASE `app` TO "%s/b1"' % repo))
        with open(os.path.join(repo, "b1", "BACKUP_COMPLETE")) as f:
            meta = json.load(f)
        self.assertEqual((meta["Database_Name"], meta["Num_Partitions"], len(meta["Checksum"])), ("app", "2", 32))
        self.assertTrue(os.path.exists(os.path.join(repo, "b1", "app_1.backup")))
        with self.assertRaises(SqlError):
            self.q('BACKUP DATABASE `app` TO "%s/b1"' % repo)
        self.assertEqual(self.q('BACKUP DATABASE `app` WITH INIT TO "%s/i1"' % repo), (["Incr_Backup_Id"], [["1"]]))
        self.assertEqual(self.q('BACKUP DATABASE app WITH DIFFERENTIAL TO "%s/i1"' % repo), (["Incr_Backup_Id"], [["2"]]))
        self.assertIsNone(self.q('RESTORE DATABASE `app2` FROM "%s/b1/app.backup"' % repo))
        self.assertIsNone(self.q('RESTORE DATABASE `app3` FROM "%s/i1/app.incr_backup" WITH FILE=2' % repo))
        names = [d["DATABASE_NAME"] for d in self.rows("SELECT DATABASE_NAME FROM information_schema.DISTRIBUTED_DATABASES")]
        self.assertEqual(names, ["app", "app2", "app3"])
        for sql in ('RESTORE DATABASE `app` FROM "%s/b1/app.backup"' % repo,
                    'RESTORE DATABASE `app4` FROM "%s/i1/app.incr_backup" WITH FILE=9' % repo,
                    'BACKUP DATABASE `app` TO S3 "bkt/x"'):
            with self.subTest(sql=sql), self.assertRaises(SqlError):
                self.q(sql)

    def test_backup_and_restore_to_object_stores(self):
        """S3 through s3rver and Azure through azurite (the npm test components; skipped
        without them): the store layout, incremental versions, restores, and the CONFIG
        and CREDENTIALS kept as read, quotes and backslashes included."""
        import json
        import shutil
        import subprocess
        import tempfile
        import time
        modules = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "node_modules")
        if not os.path.isdir(os.path.join(modules, "s3rver")) or not os.path.isdir(os.path.join(modules, "azurite")):
            self.skipTest("the npm test components are not installed (tests/node_modules)")
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work, True)

        def start(argv, env=None):
            proc = subprocess.Popen(argv, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env=dict(os.environ, **(env or {})))
            self.addCleanup(proc.wait, 10)
            self.addCleanup(proc.kill)
            return proc

        def sockets(pid):
            found = set()
            for fd in os.listdir("/proc/%s/fd" % pid):
                try:
                    target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                except OSError:
                    continue
                if target.startswith("socket:["):
                    found.add(target[8:-1])
            return found

        def listening_port(proc):
            # Told port 0, an emulator takes one of its own: the port of its
            # own listening socket, so that no other program's listener is
            # taken for it (sockets this process holds, which a child holds
            # until its exec, are not its). Node takes many seconds to start
            # on a loaded machine: within a minute, while it lives.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and proc.poll() is None:
                try:
                    own = sockets(proc.pid) - sockets("self")
                except OSError:
                    own = set()
                with open("/proc/net/tcp") as table:
                    next(table)
                    for line in table:
                        fields = line.split()
                        if fields[3] == "0A" and fields[9] in own and fields[1].startswith("0100007F:"):
                            return int(fields[1].split(":")[1], 16)
                time.sleep(0.05)
            self.fail("%s did not listen (exit status %s)" % (" ".join(proc.args[:3]), proc.poll()))

        key = "a2V5LW9mLXRoaXMtdGVzdC1ydW4tMDEyMzQ1Njc4OWFi"
        s3 = start(["/usr/bin/node", "--openssl-legacy-provider", os.path.join(modules, "s3rver/bin/s3rver.js"),
                    "-d", os.path.join(work, "s3"), "-a", "127.0.0.1", "-p", "0", "--no-vhost-buckets", "-s",
                    "--configure-bucket", "bkt"])
        azure = start(["/usr/bin/node", os.path.join(modules, "azurite/dist/src/blob/main.js"), "--blobHost", "127.0.0.1",
                       "--blobPort", "0", "--disableTelemetry", "--silent", "--skipApiVersionCheck",
                       "--inMemoryPersistence"], {"AZURITE_ACCOUNTS": "acct1:" + key})
        s3_port, az_port = listening_port(s3), listening_port(azure)
        from azure.storage.blob import BlobServiceClient
        endpoint = "http://127.0.0.1:%d/{account}" % az_port
        service = BlobServiceClient(account_url=endpoint.replace("{account}", "acct1"),
                                    credential={"account_name": "acct1", "account_key": key})
        service.create_container("cont")
        control.update_settings(self.h1.settings_path, azureBlobEndpoint=endpoint)
        control.add_database(self.h1.settings_path, "app", partitions=2)

        def sql_string(value):
            return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"
        secret = "se'c\\r\"et"
        s3 = ("S3 %s CONFIG " + sql_string(json.dumps({"region": "us-east-1",
                                                         "endpoint_url": "http://127.0.0.1:%d" % s3_port})) +
              " CREDENTIALS " + sql_string(json.dumps({"aws_access_key_id": "S3RVER", "aws_secret_access_key": secret})))
        azure = "AZURE %s CREDENTIALS " + sql_string(json.dumps({"account_name": "acct1", "account_key": key}))
        for name, where, listing in (
                ("s3", s3, lambda prefix: sorted(o["Key"] for o in __import__("boto3").client(
                    "s3", region_name="us-east-1", endpoint_url="http://127.0.0.1:%d" % s3_port,
                    aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER").list_objects_v2(
                        Bucket="bkt", Prefix=prefix).get("Contents", []))),
                ("azure", azure, lambda prefix: sorted(b.name for b in service.get_container_client(
                    "cont").list_blobs(name_starts_with=prefix)))):
            with self.subTest(store=name):
                root = "bkt/p" if name == "s3" else "cont/p"
                self.assertIsNone(self.q("BACKUP DATABASE `app` TO " + where % ('"%s/b1"' % root)))
                self.assertEqual(listing("p/b1/"), ["p/b1/app.backup/BACKUP_COMPLETE", "p/b1/app.backup/app",
                                                    "p/b1/app.backup/app_0", "p/b1/app.backup/app_0_columns0.tar",
                                                    "p/b1/app.backup/app_1"])
                with self.assertRaises(SqlError):
                    self.q("BACKUP DATABASE `app` WITH SPLIT PARTITIONS TO " + where % ('"%s/b1"' % root))
                self.assertEqual(self.q("BACKUP DATABASE `app` WITH INIT TO " + where % ('"%s/i1"' % root)),
                                 (["Incr_Backup_Id"], [["1"]]))
                self.assertEqual(self.q("BACKUP DATABASE `app` WITH DIFFERENTIAL TO " + where % ('"%s/i1"' % root)),
                                 (["Incr_Backup_Id"], [["2"]]))
                self.assertIn("p/i1/app.incr_backup/2.fin", listing("p/i1/"))
                self.assertIsNone(self.q("RESTORE DATABASE `%s_full` FROM " % name +
                                         where % ('"%s/b1/app.backup"' % root)))
                self.assertIsNone(self.q("RESTORE DATABASE `%s_incr` FROM " % name +
                                         where % ('"%s/i1/app.incr_backup"' % root) + " WITH FILE=2"))
                with self.assertRaises(SqlError):
                    self.q("RESTORE DATABASE `%s_none` FROM " % name + where % ('"%s/i1/app.incr_backup"' % root) +
                           " WITH FILE=7")
                with control.cluster(self.h1.settings_path, write=False) as view:
                    kept = view.data["objectStoreRequests"][-1]
                self.assertEqual((kept["statement"], kept["protocol"], kept["location"]),
                                 ("RESTORE", name, root + "/i1"))
                if name == "s3":
                    self.assertEqual(kept["credentials"]["aws_secret_access_key"], secret)
        names = [d["DATABASE_NAME"] for d in self.rows("SELECT DATABASE_NAME FROM information_schema.DISTRIBUTED_DATABASES")]
        self.assertEqual(names, ["app", "s3_full", "s3_incr", "azure_full", "azure_incr"])
        # No endpoint, no keys, no Azure endpoint: refused, never a cloud.
        control.update_settings(self.h1.settings_path, azureBlobEndpoint="")
        for sql in ('BACKUP DATABASE `app` TO S3 "bkt/x" CONFIG \'{"region":"r"}\'',
                    'BACKUP DATABASE `app` TO AZURE "cont/x" CREDENTIALS \'{"account_name":"a","account_key":"k"}\'',
                    'BACKUP DATABASE `app` TO S3 "bkt/x" CONFIG \'{"region":\''):
            with self.subTest(sql=sql), self.assertRaises(SqlError):
                self.q(sql)

    def test_schemata_tables_routines_and_pipelines(self):
        odd = 'q"uo`te\\back'
        control.add_database(self.h1.settings_path, "app", partitions=2, tables=[{"name": "t"}],
                             views=[{"name": "v"}], procedures=[{"name": "p"}], functions=[{"name": "f"}],
                             pipelines=[{"name": "pl", "state": "Running"}])
        control.add_database(self.h1.settings_path, odd, partitions=2, tables=[{"name": "ot"}])
        control.add_database(self.h1.settings_path, "empty", partitions=2)
        self.assertEqual(self.q("select schema_name as name from schemata order by name"),
                         (["name"], [[n] for n in sorted(["app", "cluster", "empty", "information_schema", odd])]))
        cases = [
            ("select TABLE_NAME as name from information_schema.tables where TABLE_SCHEMA = 'app'",
             (["name"], [["t"], ["v"]])),
            ("select TABLE_NAME as name from information_schema.tables where TABLE_SCHEMA = 'q\\\"uo`te\\\\back'",
             (["name"], [["ot"]])),
            ("select TABLE_NAME as name from information_schema.tables where TABLE_SCHEMA = 'empty'", (["name"], [])),
            ("select ROUTINE_NAME, ROUTINE_TYPE from information_schema.routines where ROUTINE_SCHEMA = 'app'",
             (["ROUTINE_NAME", "ROUTINE_TYPE"], [["p", "PROCEDURE"], ["f", "FUNCTION"]])),
            ("select PIPELINE_NAME as name, STATE as state from information_schema.PIPELINES where DATABASE_NAME = 'app'",
             (["name", "state"], [["pl", "Running"]])),
        ]
        for sql, want in cases:
            with self.subTest(sql=sql):
                self.assertEqual(self.q(sql), want)

    def test_snapshots_and_redundancy(self):
        control.add_database(self.h1.settings_path, "app", partitions=2)
        self.assertIsNone(self.q("SNAPSHOT DATABASE `app`"))
        self.assertIsNone(self.q("SYNC_SNAPSHOT DATABASE `app`"))
        with self.assertRaises(SqlError) as caught:
            self.q("SNAPSHOT DATABASE `gone`")
        self.assertEqual(str(caught.exception), "Error 1049: Unknown database 'gone'")
        control.set_node(self.h2.settings_path, LEAF2, processState="Stopped")
        with self.assertRaises(SqlError) as caught:
            self.q("SNAPSHOT DATABASE `app`")
        self.assertIn("has no master instance.", str(caught.exception))
        self.assertIn("offline leaf nodes by running SHOW LEAVES and bring them back online", str(caught.exception))
        with self.assertRaises(SqlError) as caught:
            self.q("SNAPSHOT DATABASE `app`", LEAF1)
        self.assertEqual(caught.exception.number, 1706)

    def test_leaf_attach_detach_and_rebalance(self):
        self.assertIsNone(self.q("DETACH LEAF 'h2':3306"))
        state = {r["IP_ADDR"]: r["STATE"] for r in self.rows("SELECT IP_ADDR, STATE FROM INFORMATION_SCHEMA.MV_NODES "
                                                             "WHERE TYPE = 'LEAF'")}
        self.assertEqual(state, {"h1": "online", "h2": "detached"})
        control.add_database(self.h1.settings_path, "app", partitions=4)  # all on the attached leaf
        self.assertEqual(self.q("EXPLAIN REBALANCE PARTITIONS on `app`")[1], [])
        self.assertIsNone(self.q("ATTACH LEAF 'h2':3306 NO REBALANCE"))
        steps = self.rows("EXPLAIN REBALANCE PARTITIONS on `app`")
        self.assertEqual(sorted({(s["Target_Host"], s["Target_Port"]) for s in steps if s["Action"] == "COPY PARTITION"}),
                         [("h2", "3306")])
        self.assertEqual(set(steps[0]), {"Action", "Ordinal", "Target_Host", "Target_Port", "Phase"})
        self.assertIsNone(self.q("REBALANCE PARTITIONS on `app`"))
        self.assertEqual(self.q("EXPLAIN REBALANCE PARTITIONS on `app`")[1], [])
        with self.assertRaises(SqlError) as caught:
            self.q("ATTACH LEAF 'h9':3306 NO REBALANCE")
        self.assertEqual(caught.exception.number, 1769)
        self.q("SET GLOBAL redundancy_level = 2")
        with control.cluster(self.h1.settings_path) as view:
            view.leaves()[1]["availabilityGroup"] = 2
        self.q("RESTORE REDUNDANCY on `app`")
        placed = {}
        for r in self.rows("SELECT ORDINAL, ROLE, HOST FROM information_schema.distributed_partitions"):
            placed.setdefault(r["ORDINAL"], {})[r["ROLE"]] = r["HOST"]
        self.assertEqual(placed, {"0": {"Master": "h1", "Slave": "h2"}, "1": {"Master": "h2", "Slave": "h1"},
                                  "2": {"Master": "h1", "Slave": "h2"}, "3": {"Master": "h2", "Slave": "h1"}})
        self.assertEqual(self.q("EXPLAIN REBALANCE PARTITIONS on `app`")[1], [])
        status = self.rows("SHOW CLUSTER STATUS")
        self.assertEqual(list(status[0]), ["Node ID", "Host", "Port", "Database", "Role", "Metadata Role", "State",
                                           "Position", "Details"])
        # A partition's metadata role is its role.
        self.assertEqual({(r["Role"], r["Metadata Role"]) for r in status}, {("master", "Master"), ("slave", "Slave")})
        # Online leaves have a roundtrip latency; a leaf that is not online has none.
        control.set_node(self.h2.settings_path, LEAF2, isConnectable=False)
        self.assertEqual([(r["Port"], r["State"], r["Average_Roundtrip_Latency_ms"]) for r in self.rows("SHOW LEAVES")],
                         [("3308", "online", "0.200"), ("3306", "offline", None)])
        # A test may give an online leaf another latency; an offline one still has none.
        with control.cluster(self.h1.settings_path) as view:
            view.data["leafLatencies"] = {"h1:3308": "12.500", "h2:3306": "30.000"}
        self.assertEqual([(r["Port"], r["Average_Roundtrip_Latency_ms"]) for r in self.rows("SHOW LEAVES")],
                         [("3308", "12.500"), ("3306", None)])
        status = {r["Variable_name"]: r["Value"] for r in self.rows("SHOW STATUS EXTENDED", LEAF1)}
        self.assertEqual(status["Malloc_active_memory"], "212.500 (+0.125 MB)")

    def test_upgrade_lock_and_member_reset(self):
        self.assertIsNone(self.q("PREPARE FOR UPGRADE"))
        # Another run finds the lock held; only the forced unlock lifts it.
        with self.assertRaises(SqlError) as caught:
            self.q("PREPARE FOR UPGRADE")
        self.assertEqual(caught.exception.number, 2443)
        self.assertIsNone(self.q("UNLOCK UPGRADE FORCE"))
        self.assertIsNone(self.q("PREPARE FOR UPGRADE"))
        self.assertIsNone(self.q("UNLOCK UPGRADE FORCE"))
        with self.assertRaises(SqlError) as caught:
            self.q("PREPARE FOR UPGRADE", node=LEAF1)
        self.assertEqual(caught.exception.number, 1706)
        self.assertIsNone(self.q("WAIT FOR UPGRADE"))
        self.assertIsNone(self.q("CLUSTER MEMBER RESET 0", node=LEAF2, host=self.h2))

    def test_sync_variable_outranks_the_value_read_at_start(self):
        with control.cluster(self.h1.settings_path) as view:
            view.data["nodeVariables"]["h1:3306"] = {"auto_attach": "OFF"}  # from the node's .cnf
        self.assertEqual(self.rows("SHOW VARIABLES LIKE 'auto_attach'")[0]["Value"], "OFF")
        self.q("SET GLOBAL auto_attach = 'ON'")
        self.assertEqual(self.rows("SHOW VARIABLES LIKE 'auto_attach'")[0]["Value"], "ON")

    def test_users_grants_groups_and_pools(self):
        control.add_user(self.h1.settings_path, "o'brien", "pw", privileges=["SELECT"],
                         grants=["GRANT SELECT ON *.* TO 'o''brien'@'%'"])
        with control.cluster(self.h1.settings_path) as view:
            view.data["groups"]["g1"] = {"users": ["'o''brien'@'%'"], "roles": ["reader"]}
            view.data["roles"]["reader"] = {"grants": ["GRANT SELECT ON app.* TO ROLE 'reader'"]}
        found = self.rows('SELECT * FROM INFORMATION_SCHEMA.USER_PRIVILEGES WHERE grantee LIKE "\'o\\\'brien\'%" AND '
                          'privilege_type = "SELECT"')
        self.assertEqual(found, [{"GRANTEE": "'o'brien'@'%'", "PRIVILEGE_TYPE": "SELECT", "IS_GRANTABLE": "NO"}])
        self.assertEqual(self.rows('SELECT * FROM INFORMATION_SCHEMA.USER_PRIVILEGES WHERE grantee LIKE "\'root\'%" '
                                   'AND privilege_type = "BACKUP"'), [])
        self.assertEqual([u["User"] for u in self.rows("SHOW USERS")], ["'root'@'%'", "'o'brien'@'%'"])
        self.assertEqual(self.q("SHOW GRANTS FOR 'root'@'%'")[1], [["GRANT ALL PRIVILEGES ON *.* TO 'root'@'%' WITH GRANT OPTION"]])
        self.assertEqual(self.q("SHOW GRANTS FOR ROLE 'reader'")[1], [["GRANT SELECT ON app.* TO ROLE 'reader'"]])
        self.assertEqual(self.q("SELECT `USER` FROM `INFORMATION_SCHEMA`.`USERS_GROUPS` WHERE `USERS_GROUPS`.`GROUP` = 'g1'"),
                         (["USER"], [["'o''brien'@'%'"]]))
        self.assertEqual(self.q("SHOW ROLES FOR GROUP 'g1'")[1], [["reader"]])
        self.assertEqual(self.q("SHOW ROLES"), (["Roles"], [["reader"]]))
        self.assertEqual(self.q("SHOW GROUPS"), (["Groups"], [["g1"]]))
        self.assertEqual(self.rows("SHOW RESOURCE POOLS")[0]["Pool_Name"], "default_pool")

    def test_user_and_group_changes(self):
        for sql in ("CREATE USER 'o''b\\\\'", "CREATE GROUP 'g''1'", "GRANT GROUP 'g''1' TO 'o''b\\\\'",
                    "CREATE USER 'k' IDENTIFIED WITH 'authentication_gss' AS 'k@R' WITH DEFAULT RESOURCE POOL = `p``1` "
                    "FAILED_LOGIN_ATTEMPTS = 3 PASSWORD_LOCK_TIME = 60",
                    "CREATE USER 's' IDENTIFIED WITH authentication_saml", "CREATE USER 'l'  WITH FAILED_LOGIN_ATTEMPTS = 1 "
                    "PASSWORD_LOCK_TIME = 2", "ALTER USER 's'@'%' SET DEFAULT RESOURCE POOL = `p`"):
            with self.subTest(sql=sql):
                self.q(sql)
        self.assertEqual(self.q("SHOW GROUPS FOR USER 'o''b\\\\'@'%'"), (["Groups of user o'b\\@%"], [["g'1"]]))
        self.assertEqual(self.q("SHOW GROUPS FOR USER 'k'@'%'"), (["Groups of user k@%"], []))
        users = {u["User"]: u["Default resource pool"] for u in self.rows("SHOW USERS")}
        self.assertEqual(users["'k'@'%'"], "p`1")
        self.assertEqual(users["'s'@'%'"], "p")
        self.q("REVOKE GROUP 'g''1' FROM 'o''b\\\\'@'%'")
        self.assertEqual(self.q("SHOW GROUPS FOR USER 'o''b\\\\'@'%'")[1], [])
        self.q("GRANT GROUP 'g''1' TO 'k'")
        self.q("DROP USER 'k'@'%'")
        self.assertEqual(self.q("SELECT `USER` FROM `INFORMATION_SCHEMA`.`USERS_GROUPS` WHERE `USERS_GROUPS`.`GROUP` = 'g''1'")[1], [])
        self.q("DROP GROUP 'g''1'")
        for sql, number in (("CREATE USER 'o''b\\\\'@'%'", 1396), ("DROP USER 'nobody'", 1396),
                            ("DROP GROUP 'g''1'", 2225), ("CREATE GROUP 'x'; DROP GROUP 'x'", 1149),
                            ("GRANT GROUP 'nope' TO 'l'", 2225), ("CREATE USER 'x' IDENTIFIED BY 'pw'", 1064),
                            ("SHOW GROUPS FOR USER 'nobody'", 1141)):
            with self.subTest(sql=sql):
                with self.assertRaises(SqlError) as caught:
                    self.q(sql)
                self.assertEqual(caught.exception.number, number)

    def test_columnstore_sizes(self):
        with control.cluster(self.h1.settings_path) as view:
            view.data["segments"] = [{"database": "app", "table": "t", "column": c, "nodeId": 3, "rows": n}
                                     for c, n in (("a", 10), ("a", 5), ("b", 15))]
        rows_sql = ("WITH my_segments AS (\n\t\t\tSELECT * FROM INFORMATION_SCHEMA.COLUMNAR_SEGMENTS\n\t\t\tWHERE node_id = '3'\n"
                    "\t\t)\n\t\tSELECT COALESCE(SUM(per_table_count), 0) AS total_rows\n\t\tFROM (\n\t\t\tSELECT "
                    "ANY_VALUE(per_column_count) AS per_table_count FROM (\n\t\t\t\tSELECT database_name, table_name, "
                    "SUM(rows_count) AS per_column_count\n\t\t\t\tFROM my_segments\n\t\t\t\tGROUP BY database_name, "
                    "table_name, column_name\n\t\t\t) AS sub\n\t\t\tGROUP BY database_name, table_name\n\t\t) AS sub")
        self.assertEqual(self.q(rows_sql), (["total_rows"], [["15"]]))
        fields_sql = ("WITH my_segments AS (\n\t\t\tSELECT * FROM INFORMATION_SCHEMA.COLUMNAR_SEGMENTS\n\t\t\tWHERE "
                      "node_id = '3'\n\t\t)\n\t\tSELECT COALESCE(SUM(rows_count), 0) AS total_fields\n\t\tFROM my_segments")
        self.assertEqual(self.q(fields_sql), (["total_fields"], [["30"]]))

    def test_report_views_and_statements(self):
        control.add_database(self.h1.settings_path, "app", partitions=2, tables=[{"name": "t"}])
        with control.cluster(self.h1.settings_path) as view:
            view.data["views"] = {"PROCESSLIST": [{"ID": "7", "INFO": "select 1"}]}
            view.data["statements"] = {"SHOW PLANCACHE": [{"Database": "app", "QueryText": "select 2"}]}
            view.data["syncVariables"] = ["redundancy_level"]
        cases = [
            ("SELECT ID, INFO FROM information_schema.PROCESSLIST", (["ID", "INFO"], [["7", "select 1"]])),
            ("SELECT * FROM information_schema.mv_aggregated_replication_status",
             (["DATABASE_NAME", "PRIMARY_STATE", "REPLICATION_LAG", "IS_DR", "LSN_LAG", "ESTIMATED_CATCHUP_TIME_S"],
              [])),
            ("SHOW PLANCACHE", (["Database", "QueryText", "Commits", "PlanWarnings"], [["app", "select 2", None, None]])),
            ("SHOW TABLE STATUS FROM `app`", (["Name", "Rows", "Memory_Use", "BuffMgr_Memory_Use"], [["t", "0", "0", "0"]])),
            ("SHOW PARTITIONS ON `app`", (["Ordinal", "Host", "Port", "Role", "Locked"],
                                          [["0", "h1", "3308", "Master", "0"], ["1", "h2", "3306", "Master", "0"]])),
            ("DUMP CLUSTER VARIABLES", (["Query"], [["SET GLOBAL redundancy_level = 1;"]])),
        ]
        for sql, want in cases:
            with self.subTest(sql=sql):
                self.assertEqual(self.q(sql), want)
        self.assertEqual(self.q("EXPLAIN CLEAR ORPHAN DATABASES"), (["Database", "Reason", "Target_Host", "Target_Port"], []))
        # An orphan database names the node that holds it, when the test gives one.
        with control.cluster(self.h1.settings_path) as view:
            view.data["orphanDatabases"] = ["old", {"name": "gone", "host": "h2", "port": 3306}]
        self.assertEqual(self.q("EXPLAIN CLEAR ORPHAN DATABASES")[1],
                         [["old", "orphan", None, None], ["gone", "orphan", "h2", "3306"]])
        with control.cluster(self.h1.settings_path) as view:
            view.data["orphanDatabases"] = []
            view.data["views"]["MV_AGGREGATED_REPLICATION_STATUS"] = [{"DATABASE_NAME": "app", "IS_DR": "1", "LSN_LAG": "12"}]
        self.assertEqual(self.q("SELECT DATABASE_NAME, IS_DR, LSN_LAG, ESTIMATED_CATCHUP_TIME_S "
                                "FROM information_schema.mv_aggregated_replication_status")[1], [["app", "1", "12", None]])
        self.assertEqual(self.q("EXPLAIN RESTORE REDUNDANCY ON `app`")[1], [])
        self.assertEqual(self.q("_BT", LEAF1), (["THREAD_ID", "STACK"], [["1", "main;poll"]]))
        # A row kept for one node is that node's alone.
        with control.cluster(self.h1.settings_path) as view:
            view.data["views"]["PROCESSLIST"].append({"onNode": "h1:3308", "ID": "8", "INFO": "backup"})
        sql = "SELECT ID FROM information_schema.PROCESSLIST"
        self.assertEqual(self.q(sql, LEAF1), (["ID"], [["7"], ["8"]]))
        self.assertEqual(self.q(sql), (["ID"], [["7"]]))
        self.assertEqual(self.q("SHOW LEAF STATUS EXTENDED")[1], [["3", "h1", "3308", "online", "1"], ["4", "h2", "3306", "online", "1"]])
        for sql in ("SHOW LEAF STATUS EXTENDED", "SHOW PARTITIONS ON `app`", "SHOW WORKLOAD MANAGEMENT STATUS"):
            with self.subTest(sql=sql), self.assertRaises(SqlError) as caught:
                self.q(sql, LEAF1)
            self.assertEqual(caught.exception.number, 1706)

    def test_replication_rows_unmapped_partitions_and_partition_databases(self):
        control.add_database(self.h1.settings_path, "app", partitions=4, tables=[{"name": "t"}])
        # A replication row for one node is that node's alone; the others answer every node.
        with control.cluster(self.h1.settings_path) as view:
            view.data["statements"] = {"SHOW REPLICATION STATUS": [
                {"Role": "async slave", "Database": "app", "Master_URI": "10.9.0.1:3306/app", "Connected": "Yes"},
                {"onNode": "h2:3306", "Role": "slave", "Database": "app_1", "Master_URI": "h1:3308/app_1",
                 "Connected": "No", "Lag": "0"}]}
        sql = "SHOW REPLICATION STATUS"
        columns = ["Role", "Database", "Master_URI", "Connected", "Lag"]
        self.assertEqual(self.q(sql), (columns, [["async slave", "app", "10.9.0.1:3306/app", "Yes", None]]))
        self.assertEqual(self.q(sql, LEAF2, self.h2)[1], [["async slave", "app", "10.9.0.1:3306/app", "Yes", None],
                                                          ["slave", "app_1", "h1:3308/app_1", "No", "0"]])
        # An ordinal whose copies are gone is listed unmapped, neither host, port nor role.
        with control.cluster(self.h1.settings_path) as view:
            db = view.database("app")
            db["partitions"] = [p for p in db["partitions"] if p["ordinal"] != 2]
        self.assertEqual(self.q("SHOW PARTITIONS ON `app`")[1],
                         [["0", "h1", "3308", "Master", "0"], ["1", "h2", "3306", "Master", "0"],
                          ["3", "h2", "3306", "Master", "0"], ["2", None, None, None, "0"]])
        # A leaf lists the database of each partition copy it holds with the database's tables, and
        # the tables its copy kept of ones since dropped; aggregators list the databases only.
        with control.cluster(self.h1.settings_path) as view:
            view.database("app")["partitions"][1]["orphanTables"] = ["old"]
        sql = "SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA NOT IN ('cluster')"
        self.assertEqual(self.q(sql)[1], [["app", "t"]])
        self.assertEqual(self.q(sql, LEAF1)[1], [["app", "t"], ["app_0", "t"]])
        self.assertEqual(self.q(sql, LEAF2, self.h2)[1], [["app", "t"], ["app_1", "t"], ["app_1", "old"], ["app_3", "t"]])

    def test_grouped_selects_schema_statements_and_outfiles(self):
        control.add_database(self.h1.settings_path, "app", partitions=2, tables=[{"name": "t"}],
                             views=[{"name": "v", "create": "CREATE VIEW `v` AS SELECT 1"}],
                             procedures=[{"name": "p"}])
        with control.cluster(self.h1.settings_path) as view:
            view.data["views"] = {"TABLE_STATISTICS": [
                {"DATABASE_NAME": "app", "TABLE_NAME": "t", "ROWS": "6000", "MEMORY_USE": "10"},
                {"DATABASE_NAME": "app", "TABLE_NAME": "t", "ROWS": "14000", "MEMORY_USE": "30"},
                {"DATABASE_NAME": "app", "TABLE_NAME": "small", "ROWS": "10", "MEMORY_USE": "1"},
                {"DATABASE_NAME": "app", "TABLE_NAME": "even", "ROWS": "20000", "MEMORY_USE": "5"}]}
        skew = self.q("SELECT DATABASE_NAME, TABLE_NAME, FLOOR(AVG(ROWS)) AS avg_rows, "
                      "ROUND(STDDEV(ROWS)/AVG(ROWS),3) * 100 AS row_skew, MIN(MEMORY_USE) - 1 AS m "
                      "FROM INFORMATION_SCHEMA.TABLE_STATISTICS GROUP BY 1, 2 HAVING SUM(ROWS) > 10000 "
                      "ORDER BY row_skew DESC")
        self.assertEqual(skew, (["DATABASE_NAME", "TABLE_NAME", "avg_rows", "row_skew", "m"],
                                [["app", "t", "10000", "40", "9"], ["app", "even", "20000", "0", "4"]]))
        self.assertEqual(self.q("SELECT 7 / 0")[1], [[None]])
        self.assertEqual(self.q("SHOW CREATE TABLE `app`.`v`"), (["View", "Create View"], [["v", "CREATE VIEW `v` AS SELECT 1"]]))
        self.assertEqual(self.q("SHOW CREATE TABLE `app`.`t`")[0], ["Table", "Create Table"])
        for version, column, create in (("6.7.0", "Functions_in_app", "Create Function"),
                                        ("6.7.11", "Procedures_in_app", "Create Procedure")):
            with self.subTest(version=version):
                control.set_node(self.h1.settings_path, MASTER, version=version)
                self.assertEqual(self.q("SHOW PROCEDURES FROM `app`"), ([column], [["p"]]))
                self.assertEqual(self.q("SHOW CREATE PROCEDURE `app`.`p`")[0], ["Procedure", create])
        out = os.path.join(self.world.dir, "t.json")
        self.assertIsNone(self.q("ANALYZE TABLE `app`.`t` INTO OUTFILE '%s'" % out))
        with open(out) as f:
            self.assertEqual(json.load(f)["table"], "t")
        for sql, number in (("ANALYZE TABLE `app`.`t` INTO OUTFILE '%s'" % out, 1),
                            ("ANALYZE TABLE `app`.`nope` INTO OUTFILE '%s'" % out, 1146),
                            ("ANALYZE OPTIMIZER_STATE INTO OUTFILE '/nonexistent/x.json'", 1)):
            with self.subTest(sql=sql), self.assertRaises(SqlError) as caught:
                self.q(sql)
            self.assertEqual(caught.exception.number, number)
        self.assertEqual(self.q("SELECT @@pid_file")[1][0][0].endswith("dravikd.pid"), True)

    def test_unknown_statements_and_tables(self):
        with self.assertRaises(UnknownStatement):
            self.q("FLUSH EVERYTHING")
        for sql, number in (("SHOW CLUSTER STATE", 1064), ("SELECT * FROM information_schema.NOPE", 1146),
                            ("SELECT BOGUS FROM information_schema.MV_NODES", 1054),
                            ("SELECT * FROM app.t", 1049), ("SELECT @@no_such_thing", 1193),
                            ("SHOW VARIABLES LIKE 'a'; SHOW USERS", 1149)):
            with self.subTest(sql=sql):
                with self.assertRaises(SqlError) as caught:
                    self.q(sql)
                self.assertEqual(caught.exception.number, number)
        self.assertEqual(self.q("SELECT SUM(num_cpus) FROM information_schema.mv_nodes WHERE TYPE = 'NONE'"),
                         (["SUM(num_cpus)"], [[None]]))


    def test_statements_are_read_whatever_the_case_and_the_space_before_them(self):
        self.q("CREATE DATABASE m")
        routine = "create or replace procedure m.p(n INT) AS BEGIN END"
        for sql in ("  \n" + routine, "Create Or Replace Procedure m.p(n INT) AS BEGIN END"):
            with self.subTest(sql=sql):
                self.assertIsNone(self.q(sql))
                self.assertEqual(self.q("SHOW CREATE PROCEDURE m.p")[1][0][1], sql)
        extended = self.q("SHOW DATABASES EXTENDED")
        for sql in ("show databases extended", "\t/* listing */ Show Databases EXTENDED"):
            with self.subTest(sql=sql):
                self.assertEqual(self.q(sql), extended)
        with self.assertRaises(SqlError) as caught:
            self.q("show databases extended garbage")
        self.assertEqual(caught.exception.number, 1064)

    def test_schema_changes_are_recorded_with_their_text(self):
        routine = ("CREATE OR REPLACE PROCEDURE `m``x`.`purge`(n INT) AS DECLARE rows QUERY(a INT) = SELECT 1; "
                   "BEGIN x = rows[0].a; END")
        steps = ["CREATE DATABASE IF NOT EXISTS `m``x`", "CREATE DATABASE IF NOT EXISTS `m``x`",
                 "CREATE TABLE IF NOT EXISTS `m``x`.`t` ( `a` JSON, KEY (`a`) ) AUTOSTATS_ENABLED=FALSE",
                 "CREATE TABLE IF NOT EXISTS `m``x`.`t` ( `b` INT )", routine,
                 "CREATE OR REPLACE FUNCTION `m``x`.`f`(s TEXT) RETURNS TEXT AS BEGIN RETURN s; END",
                 "DROP TABLE IF EXISTS `m``x`.`ints`", "CREATE REFERENCE TABLE `m``x`.`ints` (`f` INT)",
                 "INSERT INTO `m``x`.`ints` (`f`) VALUES (1), (2)",
                 "CREATE OR REPLACE PIPELINE `m``x`.`p` AS LOAD DATA prometheus_exporter \"http://e:9104/m\" "
                 "CONFIG '{\"a\": 1}' BATCH_INTERVAL 15000 INTO PROCEDURE `m``x`.`purge` FORMAT JSON",
                 "START PIPELINE IF NOT RUNNING `m``x`.`p`", "START PIPELINE IF NOT RUNNING `m``x`.`p`"]
        for sql in steps:
            with self.subTest(sql=sql):
                self.assertIsNone(self.q(sql))
        self.assertEqual(self.q("SHOW CREATE TABLE `m``x`.`t`")[1][0][1], steps[2])
        self.assertEqual(self.q("SHOW CREATE PROCEDURE `m``x`.`purge`")[1][0][1], routine)
        self.assertEqual(self.q("SHOW FUNCTIONS IN `m``x`")[1], [["f"]])
        state = "select STATE as state from information_schema.PIPELINES where DATABASE_NAME = 'm`x'"
        self.assertEqual(self.q(state)[1], [["Running"]])
        self.q("STOP PIPELINE IF RUNNING `m``x`.`p`")
        self.q("STOP PIPELINE IF RUNNING `m``x`.`p`")
        self.assertEqual(self.q(state)[1], [["Stopped"]])
        self.q("START PIPELINE `m``x`.`p`")
        for sql, number in (("CREATE DATABASE `m``x`", 1007), ("CREATE TABLE `m``x`.`t` (`c` INT)", 1050),
                            ("START PIPELINE `m``x`.`p`", 1939), ("STOP PIPELINE `m``x`.`nope`", 1934),
                            ("INSERT INTO `m``x`.`nope` VALUES (1)", 1146), ("DROP TABLE `m``x`.`nope`", 1051),
                            ("CREATE TABLE `m``x`.`u (`c` INT)", 1064),
                            ("CREATE TABLE IF NOT EXISTS `nodb`.`t` (`a` INT)", 1049),
                            ("CREATE DATABASE `other`", 1706)):
            with self.subTest(sql=sql):
                with self.assertRaises(SqlError) as caught:
                    self.q(sql, node=AGG if sql.endswith("`other`") else MASTER)
                self.assertEqual(caught.exception.number, number)
        self.q("DROP DATABASE IF EXISTS `m``x`")
        self.q("DROP DATABASE IF EXISTS `m``x`")
        with self.assertRaises(SqlError):
            self.q("SHOW FUNCTIONS IN `m``x`")
        self.q("CREATE DATABASE calibrate PARTITIONS 3")
        self.assertEqual(len(self.q("SHOW PARTITIONS ON calibrate")[1]), 3)

    def test_calibration_set_up_loads_and_analyze(self):
        for sql in ("/*!40101 SET NAMES utf8 */", "/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0 */",
                    "CREATE DATABASE calibrate PARTITIONS 2",
                    "CREATE TABLE `calibrate`.`disttable2` (`a` varchar(10), `b` bigint(10) NOT NULL)"):
            with self.subTest(sql=sql):
                self.assertIsNone(self.q(sql))
        data = os.path.join(self.world.dir, "it's.csv")
        with open(data, "w") as f:
            f.write('x,1\n"y",2\n\nz,3\n')
        quoted = data.replace("'", "\\'")
        load = ("LOAD /*!calibrate_load_rs_1*/ DATA INFILE '%s' INTO TABLE disttable2 FIELDS TERMINATED BY ',' "
                "OPTIONALLY ENCLOSED BY '\\\"' LINES TERMINATED BY '\\n'" % quoted)
        self.assertIsNone(self.q("USING calibrate " + load))
        self.assertIsNone(self.q("LOAD DATA INFILE '%s' INTO TABLE `calibrate`.`disttable2`" % quoted, node=AGG))
        with control.cluster(self.h1.settings_path, write=False) as view:
            table = view.database("calibrate")["tables"][0]
        self.assertEqual((table["rows"], table["loads"]), (6, [data, data]))
        self.assertEqual(self.q("ANALYZE TABLE calibrate.disttable2 columns a ENABLE"),
                         (["Table", "Op", "Msg_type", "Msg_text"], [["calibrate.disttable2", "analyze", "status", "OK"]]))
        for sql, number in (("/* nothing */", 1065), (load, 1046), ("USING nodb " + load, 1049),
                            ("USING calibrate " + load.replace("disttable2", "nope"), 1146),
                            ("USING calibrate LOAD DATA INFILE '/nonexistent/x.csv' INTO TABLE disttable2", 29),
                            ("ANALYZE TABLE calibrate.nope", 1146), ("USING calibrate " + load, 1706)):
            with self.subTest(sql=sql):
                with self.assertRaises(SqlError) as caught:
                    self.q(sql, node=LEAF1 if number == 1706 else MASTER)
                self.assertEqual(caught.exception.number, number)

    def test_calibration_results_follow_the_loads_and_queries(self):
        self.q("CREATE DATABASE calibrate PARTITIONS 4")
        for table in ("disttable2", "primarystring2"):
            self.q("CREATE TABLE `calibrate`.`%s` (`a` varchar(10))" % table)
        data = os.path.join(self.world.dir, "rows.csv")
        with open(data, "w") as f:
            f.write("a,1\nb,2\nc,3\n")
        self.q("USING calibrate LOAD /*!calibrate_load_rs_1*/ DATA INFILE '%s' INTO TABLE disttable2" % data)
        join = ("SELECT /*!calibrate_reshuff_rs_q1*/ COUNT(1) FROM ( SELECT b.* FROM disttable2 a STRAIGHT_JOIN "
                "WITH(broadcast_left=true) primarystring2 b ON a.a=b.a) A")
        for _ in range(2):
            self.assertEqual(self.q("USING calibrate " + join), (["COUNT(1)"], [["3"]]))
        # Two leaves of eight CPUs each against four partitions.
        topology = ("SELECT\n  (SELECT COUNT(1) FROM information_schema.distributed_partitions WHERE database_name = "
                    "'calibrate') AS partitions,\n  (SELECT COUNT(1) FROM information_schema.mv_nodes WHERE type = 'LEAF') "
                    "AS leaves")
        self.assertEqual(self.q(topology), (["partitions", "leaves", "cores", "ratio"], [["4", "2", "16", "4.0000"]]))
        rowcount = ("SELECT 'primarystring2' AS table_name, COUNT(1) AS rowcount FROM `calibrate`.`primarystring2`\n"
                    "UNION ALL SELECT 'disttable2' AS table_name, COUNT(1) AS rowcount FROM `calibrate`.`disttable2`")
        self.assertEqual(self.q(rowcount)[1], [["primarystring2", "0"], ["disttable2", "3"]])
        performance = ("SELECT\n  SUBSTR(REPLACE(REPLACE(q.query_text, '\\n', ''), '    ', ' '), 6, 38) AS query_text,\n"
                       "  a.database_name AS database_name\nFROM information_schema.mv_activities_cumulative a\n"
                       "JOIN information_schema.mv_queries q ON a.activity_name = q.activity_name\n"
                       "WHERE a.activity_type = 'Query'\n  AND a.database_name = 'calibrate'\nORDER BY query_text")
        columns, rows = self.q(performance)
        self.assertEqual((columns[0], columns[-1]), ("query_text", "total_executions"))
        self.assertEqual([(r[0], r[1], r[-1]) for r in rows], [(join[5:43], "calibrate", "2")])
        for sql, number in (("USING calibrate " + join.replace("primarystring2", "nope"), 1146), (join, 1046),
                            (rowcount.replace("`primarystring2`", "`nope`"), 1146)):
            with self.subTest(sql=sql):
                with self.assertRaises(SqlError) as caught:
                    self.q(sql)
                self.assertEqual(caught.exception.number, number)
        self.q("DROP DATABASE calibrate")
        self.assertEqual(self.q(performance)[1], [])

    def test_blob_storage_figures(self):
        with control.cluster(self.h1.settings_path) as view:
            view.data["views"] = {
                "MV_CACHED_BLOBS": [{"DATABASE_NAME": "blob", "SIZE": "100", "STATUS": "Cached"},
                                    {"DATABASE_NAME": "blob", "SIZE": "40", "STATUS": "Cached"},
                                    {"DATABASE_NAME": "blob", "SIZE": "7", "STATUS": "Evicted"}],
                "MV_SINKLESS_STATUS_EXTENDED": [
                    {"DATABASE_NAME": "blob", "UPLOAD_QUEUE_WAIT_SECS": "3", "UPLOAD_MB_PER_SEC": "1.5",
                     "BLOB_CACHE_DOWNLOAD_MB_PER_SEC": "2"},
                    {"DATABASE_NAME": "blob", "UPLOAD_QUEUE_WAIT_SECS": "5", "UPLOAD_MB_PER_SEC": "2.5",
                     "BLOB_CACHE_DOWNLOAD_MB_PER_SEC": "4"},
                    {"DATABASE_NAME": "other", "UPLOAD_QUEUE_WAIT_SECS": "9", "UPLOAD_MB_PER_SEC": "9",
                     "BLOB_CACHE_DOWNLOAD_MB_PER_SEC": "9"}]}
        self.assertEqual(self.q('SELECT sum(size) FROM INFORMATION_SCHEMA.MV_CACHED_BLOBS WHERE status = "Cached"')[1],
                         [["140"]])
        status = ('SELECT MAX(UPLOAD_QUEUE_WAIT_SECS),SUM(UPLOAD_MB_PER_SEC) FROM '
                  'INFORMATION_SCHEMA.MV_SINKLESS_STATUS_EXTENDED WHERE database_name="blob"')
        self.assertEqual(self.q(status)[1], [["5", "4"]])
        self.assertEqual(self.q(status.replace("blob", "none"))[1], [[None, None]])

    def test_blob_storage_database_samples_detach_and_optimize(self):
        self.q("CREATE DATABASE `calibrate_storage` PARTITIONS 2 ON S3 \"b/p\" CONFIG '{\\\"region\\\":\\\"x\\\"}'")
        self.q("CREATE TABLE `calibrate_storage`.t(id bigint, value double, text varchar(10), KEY () USING "
               "CLUSTERED COLUMNSTORE)")
        self.assertIsNone(self.q("OPTIMIZE TABLE calibrate_storage.t FULL"))
        scan = "SELECT sum(value), sum(id), sum(length(text)) FROM `calibrate_storage`.`t`"
        self.assertEqual(self.q(scan), (["sum(value)", "sum(id)", "sum(length(text))"], [[None, None, None]]))
        data = os.path.join(self.world.dir, "blob.csv")
        with open(data, "w") as f:
            f.write("1,0.5,abcdefghij\n2,0.25,ABCDEFGHIJ\n")
        self.q("LOAD DATA INFILE '%s' INTO TABLE `calibrate_storage`.`t` FIELDS TERMINATED BY ','" % data, node=AGG)
        self.assertEqual(self.q(scan)[1], [["0", "0", "20"]])
        with self.assertRaises(SqlError) as caught:
            self.q(scan.replace("`t`", "`nope`"))
        self.assertEqual(caught.exception.number, 1146)
        with self.assertRaises(SqlError) as caught:
            self.q("OPTIMIZE TABLE calibrate_storage.nope FULL")
        self.assertEqual(caught.exception.number, 1146)
        # Scripted samples answer in turn, the last one again; each host counts its own reads.
        sample = ('SELECT MAX(UPLOAD_QUEUE_WAIT_SECS),SUM(BLOB_CACHE_EVICTION_MB_PER_SEC) FROM '
                  'INFORMATION_SCHEMA.MV_SINKLESS_STATUS_EXTENDED WHERE database_name="calibrate_storage"')
        with control.cluster(self.h1.settings_path) as view:
            view.data["viewSamples"] = {"MV_SINKLESS_STATUS_EXTENDED": [
                [{"DATABASE_NAME": "calibrate_storage", "UPLOAD_QUEUE_WAIT_SECS": "150",
                  "BLOB_CACHE_EVICTION_MB_PER_SEC": "2"}],
                [{"DATABASE_NAME": "calibrate_storage", "UPLOAD_QUEUE_WAIT_SECS": "0",
                  "BLOB_CACHE_EVICTION_MB_PER_SEC": "0"}]]}
        self.assertEqual([self.q(sample)[1] for _ in range(3)], [[["150", "2"]], [["0", "0"]], [["0", "0"]]])
        self.assertEqual(self.q(sample, node=LEAF2, host=self.h2)[1], [["150", "2"]])
        self.assertIsNone(self.q("DETACH DATABASE `calibrate_storage`"))
        with control.cluster(self.h1.settings_path, write=False) as view:
            self.assertIsNone(view.database("calibrate_storage"))
            self.assertEqual([(d["name"], d["tables"][0]["optimized"]) for d in view.data["detachedDatabases"]],
                             [("calibrate_storage", 1)])
        with self.assertRaises(SqlError) as caught:
            self.q("DETACH DATABASE `calibrate_storage`")
        self.assertEqual(caught.exception.number, 1049)

class QueryRecordTest(WorldTest):
    def test_printed_record_and_null_forms(self):
        h = self.world.host("h1")
        node = h.create(3306)
        sql = ("--sql", "SELECT ID, AVAILABILITY_GROUP, ID AS `b`, 'x' FROM INFORMATION_SCHEMA.MV_NODES")
        h.ok("bootstrap-aggregator", "--host", "h1", "--dravik-id", node)
        result = h.run("query", "--dravik-id", node, *sql)
        self.assertEqual(result.data, {"columns": ["ID", "AVAILABILITY_GROUP", "b", "'x'"],
                                       "rows": [{"'x'": "x", "AVAILABILITY_GROUP": "NULL", "ID": "1", "b": "1"}]})
        self.assertLess(result.out.rindex('"\'x\'"'), result.out.rindex('"AVAILABILITY_GROUP"'))
        h.set(nullAs="null")
        self.assertIsNone(h.ok("query", "--dravik-id", node, *sql)["rows"][0]["AVAILABILITY_GROUP"])
        self.assertEqual(h.ok("query", "--dravik-id", node, "--sql", "SET GLOBAL max_connections = 5"), {})
        self.assertEqual(h.ok("query", "--dravik-id", node, "--sql",
                              "SELECT ID FROM INFORMATION_SCHEMA.MV_NODES WHERE TYPE = 'LEAF'"), {"columns": ["ID"]})
        failed = h.run("query", "--dravik-id", node, "--sql", "SHOW VARIABLES LIKE 'it's'")
        self.assertEqual((failed.status, failed.out), (1, ""))
        self.assertEqual(failed.err.count("Error 1064: "), 1)


# A stand-in for the mariadb client: records each statement (-e), answers in its XML form.
_FAKE_CLIENT = r"""#!/usr/bin/python3
import json, sys
sql = sys.argv[sys.argv.index("-e") + 1]
with open(sys.argv[0] + ".log", "a") as f:
    f.write(json.dumps(sql) + "\n")
if "missing" in sql:
    if sql.startswith("ANALYZE"):
        print('<resultset><row><field name="Table">d.missing</field><field name="Msg_type">Error</field>'
              '<field name="Msg_text">Table &apos;d.missing&apos; doesn&apos;t exist</field></row></resultset>')
        sys.exit(0)
    sys.stderr.write("ERROR 1049 (42000) at line 1: Unknown database 'missing'\n")
    sys.exit(1)
if sql.startswith("SHOW CREATE DATABASE"):
    print('<resultset><row><field name="Database">a`b</field><field name="Create Database">CREATE</field></row></resultset>')
elif sql.startswith("ANALYZE"):
    print('<resultset><row><field name="Table">d.t</field><field name="Msg_type">status</field></row></resultset>')
else:
    print('<resultset><row><field name="name">x\ny</field><field name="n" '
          'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:nil="true" /></row></resultset>')
"""


class ForwardedSqlTest(WorldTest):
    def setUp(self):
        super().setUp()
        self.h1 = self.world.host("h1")
        control.add_node(self.h1.settings_path, MASTER, 3306, join="Master", processState="Running")
        self.client = os.path.join(self.world.dir, "mariadb")
        with open(self.client, "w") as f:
            f.write(_FAKE_CLIENT)
        os.chmod(self.client, 0o755)
        self.h1.set(forwardSql={"client": self.client, "port": 3999, "user": "u", "password": "p"})

    def sent(self):
        with open(self.client + ".log") as f:
            return [json.loads(line) for line in f]

    def test_statements_on_named_objects_reach_the_server_as_written(self):
        q = lambda sql: control.query(self.h1.settings_path, MASTER, sql)
        listing = "select DATABASE_NAME as name from information_schema.distributed_databases"
        self.assertEqual(q(listing), (["name", "n"], [["x\ny", None]]))
        verbatim = ["SHOW CREATE TABLE `a``b`.`t`", "show create procedure `d`.`p'`", "SHOW TABLE STATUS FROM `x`",
                    "select TABLE_NAME as name from information_schema.tables where TABLE_SCHEMA = 'a\\b'",
                    "select schema_name as name from schemata order by name"]
        for sql in verbatim:
            q(sql)
        self.assertEqual(q("SHOW PARTITIONS ON `a``b`"), (["Database"], [["a`b"]]))
        out = os.path.join(self.world.dir, "t.json")
        self.assertIsNone(q("ANALYZE TABLE `d`.`t` INTO OUTFILE '%s'" % out))
        with open(out) as f:
            self.assertEqual((json.load(f)["database"], "t"), ("d", "t"))
        with self.assertRaises(SqlError) as caught:
            q("ANALYZE TABLE `d`.`missing` INTO OUTFILE '%s.2'" % out)
        self.assertEqual(caught.exception.message, "Table 'd.missing' doesn't exist")
        self.assertFalse(os.path.exists(out + ".2"))
        with self.assertRaises(SqlError) as caught:
            q("EXPLAIN REBALANCE PARTITIONS ON missing")
        self.assertEqual((caught.exception.number, caught.exception.message), (1049, "Unknown database 'missing'"))
        # What MariaDB does not know stays with the simulated cluster.
        self.assertEqual(q("SHOW AGGREGATORS")[1][0][0], "h1")
        sent = self.sent()
        self.assertIn("information_schema.SCHEMATA WHERE SCHEMA_NAME NOT IN", sent[0])
        self.assertEqual(sent[1:6], verbatim)
        self.assertEqual(sent[6:], ["SHOW CREATE DATABASE `a``b`", "ANALYZE TABLE `d`.`t`", "ANALYZE TABLE `d`.`missing`",
                                    "SHOW CREATE DATABASE missing"])


if __name__ == "__main__":
    unittest.main()
