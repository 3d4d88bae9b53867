"""Statements answered by a real MariaDB server instead of the cluster state.

With the setting `forwardSql` ({"host", "port", "user", "password", "client"}), the statements
that name database objects and that MariaDB also knows are sent to that server as the programs
wrote them, so that a real parser judges their quoting: the listings of
information_schema TABLES, ROUTINES and SCHEMATA (DISTRIBUTED_DATABASES as the user schemas),
SHOW CREATE TABLE/VIEW/PROCEDURE/FUNCTION and SHOW TABLE STATUS FROM. ANALYZE TABLE ... INTO
OUTFILE sends ANALYZE TABLE with the same target and, when MariaDB finds the table, writes the
file as the double always does. Statements on one database that MariaDB lacks (SHOW PARTITIONS
ON, SHOW REBALANCE STATUS ON, SHOW DATABASE STATUS FROM, EXPLAIN REBALANCE PARTITIONS ON,
EXPLAIN RESTORE REDUNDANCY ON) send SHOW CREATE DATABASE with the same name text and answer
the one row "Database" that MariaDB gives. Everything else is answered as before.
"""

import os
import re

from ..util import LazyPattern
from .lexer import SqlError, tokenize

_SYSTEM_SCHEMAS = "('information_schema', 'mysql', 'performance_schema', 'sys')"
# Compiled, and the MariaDB client's modules imported, only where the setting is on: most
# hosts never forward, and each call is a process of its own.
_LISTING = LazyPattern(r"^\s*select\b.*\bfrom\s+(?:information_schema\s*\.\s*)?"
                       r"(tables|routines|schemata|distributed_databases)\b", re.IGNORECASE | re.DOTALL)
_DISTRIBUTED = LazyPattern(r"\binformation_schema\s*\.\s*distributed_databases\b", re.IGNORECASE)
_VERBATIM = LazyPattern(r"^\s*(?:show\s+create\s+(?:table|view|procedure|function)|show\s+table\s+status\s+from)\s",
                        re.IGNORECASE)
_ON_DATABASE = (("SHOW", "PARTITIONS", "ON"), ("SHOW", "REBALANCE", "STATUS", "ON"),
                ("SHOW", "DATABASE", "STATUS", "FROM"), ("EXPLAIN", "REBALANCE", "PARTITIONS", "ON"),
                ("EXPLAIN", "RESTORE", "REDUNDANCY", "ON"))


def answer(settings, sql, outfile):
    """(True, result) when the statement went to MariaDB, else (False, None). `outfile(path,
    db, table)` writes an ANALYZE output file as the double does."""
    target = settings.data.get("forwardSql")
    if not target:
        return False, None
    if _LISTING.match(sql):
        if _DISTRIBUTED.search(sql):
            sql = _DISTRIBUTED.sub("(SELECT SCHEMA_NAME AS DATABASE_NAME FROM information_schema.SCHEMATA "
                                   "WHERE SCHEMA_NAME NOT IN %s) AS distributed_databases" % _SYSTEM_SCHEMAS, sql)
        return True, run(target, sql)
    if _VERBATIM.match(sql):
        return True, run(target, sql)
    toks = tokenize(sql)
    words = [t.value.upper() if t.kind == "word" else None for t in toks]
    for head in _ON_DATABASE:
        n = len(head)
        if tuple(words[:n]) == head and toks[n].kind in ("name", "word") and toks[n + 1].kind == "end":
            _, rows = run(target, "SHOW CREATE DATABASE " + toks[n].text)
            return True, (["Database"], [[r[0]] for r in rows])
    if words[:2] == ["ANALYZE", "TABLE"]:
        for i in range(2, len(toks) - 3):
            if words[i] == "INTO" and words[i + 1] == "OUTFILE" and toks[i + 2].kind == "str" \
                    and toks[i + 3].kind == "end":
                columns, rows = run(target, "ANALYZE TABLE " + sql[toks[2].pos:toks[i].pos].rstrip())
                for row in rows:
                    kind = dict(zip(columns, row))
                    if (kind.get("Msg_type") or "").lower() == "error":
                        raise SqlError(1146, kind.get("Msg_text") or "")
                names = [t.value for t in toks[2:i] if t.kind in ("name", "word")]
                outfile(toks[i + 2].value, names[0] if len(names) > 1 else None, names[-1])
                return True, None
    return False, None


def run(target, sql):
    """The statement's (columns, rows) from MariaDB; its error as SqlError."""
    import subprocess
    import xml.etree.ElementTree as ET
    env = dict(os.environ, MYSQL_PWD=str(target.get("password", "")))
    argv = [target.get("client", "mariadb"), "--no-defaults", "--protocol=tcp", "-h", target.get("host", "127.0.0.1"),
            "-P", str(target["port"]), "-u", target.get("user", "root"), "--skip-ssl", "--xml",
            "-D", "information_schema", "-e", sql]
    done = subprocess.run(argv, env=env, capture_output=True, timeout=60)
    if done.returncode != 0:
        text = done.stderr.decode("utf-8", "replace").strip()
        m = re.match(r"ERROR (\d+) \([^)]*\)(?: at line \d+)?: (.*)", text, re.DOTALL)
        if m:
            raise SqlError(int(m.group(1)), m.group(2))
        raise SqlError(2013, text)
    columns, rows = [], []
    nil = "{http://www.w3.org/2001/XMLSchema-instance}nil"
    for row in ET.fromstring(done.stdout).iter("row"):
        values = []
        for field in row.iter("field"):
            if field.get("name") not in columns:
                columns.append(field.get("name"))
            values.append(None if field.get(nil) == "true" else (field.text or ""))
        rows.append(values)
    return columns, rows
