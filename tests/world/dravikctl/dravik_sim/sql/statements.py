"""The statements that the simulated server answers, one catalogue row each.

A row is a pattern written as the statement itself, with placeholders for operands:
  {str:NAME}   a quoted string, its escapes read          {name:NAME}  a name, in backticks or bare
  {int:NAME}   a number                                    {word:NAME}  a bare word (a variable name)
  {value:NAME} a string, a number (signed) or a bare word          {account:NAME} 'user'@'host'
  {rest:NAME}  the rest of the statement (at least one token), as written
  [ ... ]      an optional part
Words match in any case; names in backticks match the same word unquoted. A handler gets the
context and the operands and returns None (no result set) or (columns, rows). SELECTs that no
row names go to the generic SELECT of select.py. To add a statement, add a row (README.md).
"""

import re
import time

from ..util import LazyPattern
from . import forward, select, tables
from .lexer import SqlError, Token, syntax_error, tokenize

_PLACEHOLDER = LazyPattern(r"\{(str|name|int|word|value|account|rest):(\w+)\}|\[|\]")


def _compile(pattern):
    items = []
    stack = [items]
    pos = 0
    for m in _PLACEHOLDER.finditer(pattern):
        literal = pattern[pos:m.start()]
        stack[-1].extend(t for t in tokenize(literal) if t.kind != "end")
        if m.group(0) == "[":
            group = []
            stack[-1].append(("opt", group))
            stack.append(group)
        elif m.group(0) == "]":
            stack.pop()
        else:
            stack[-1].append(("ph", m.group(1), m.group(2)))
        pos = m.end()
    stack[-1].extend(t for t in tokenize(pattern[pos:]) if t.kind != "end")
    return items


# The word a pattern or a raw statement's expression begins with, if it begins with one. A call
# is a process of its own that answers one statement: find() reads only the rows that can
# match its first word, and a row is compiled when it is first read.
_LEADING_WORD = re.compile(r"\s*([A-Za-z_][A-Za-z0-9_$]*)")
_RAW_LEADING_WORD = re.compile(r"\\s\*([A-Za-z]+)\\s")


def _leading_word(pattern):
    m = _LEADING_WORD.match(pattern)
    return m.group(1).upper() if m else None


class Statement:
    def __init__(self, pattern, handler, writes):
        self.pattern = pattern
        self.first = _leading_word(pattern)
        self._items = None
        self.handler = handler
        self.writes = writes

    @property
    def items(self):
        if self._items is None:
            self._items = _compile(self.pattern)
        return self._items


CATALOGUE = []


def statement(pattern, writes=False):
    def register(handler):
        CATALOGUE.append(Statement(pattern, handler, writes))
        return handler
    return register


class RawStatement:
    """A statement whose body the tokenizer does not read (a routine's body holds ";" and
    brackets): a regular expression over its head; the handler gets the named groups
    (names unquoted) and the whole text as `sql`."""

    def __init__(self, regex, handler, writes):
        self.pattern = regex
        m = _RAW_LEADING_WORD.match(regex)
        self.first = m.group(1).upper() if m else None
        self.regex = LazyPattern(regex, re.IGNORECASE | re.DOTALL)
        self.handler = handler
        self.writes = writes

    def may_match(self, sql):
        """False when sql cannot match: its first word is another (a word of ASCII letters
        compared as the expression compares them)."""
        if self.first is None:
            return True
        head = sql.lstrip()[:len(self.first)]
        return not head.isascii() or head.upper() == self.first

    def operands(self, m, sql):
        caps = {k: _unquote_name(v) for k, v in m.groupdict().items()}
        caps["sql"] = sql
        return caps


RAW = []
NAME_RE = r"(?:`(?:[^`]|``)+`|[A-Za-z0-9_$]+)"


def _unquote_name(text):
    if text is not None and text.startswith("`"):
        return text[1:-1].replace("``", "`")
    return text


def raw_statement(regex, writes=False):
    def register(handler):
        RAW.append(RawStatement(regex, handler, writes))
        return handler
    return register


def _same(pat, tok):
    if isinstance(pat, Token):
        if pat.kind in ("word", "name"):
            return tok.kind in ("word", "name") and tok.value.upper() == pat.value.upper()
        return tok.kind == pat.kind and tok.value == pat.value
    return False


def _match(items, toks, i, caps):
    """Matches items from token i; returns (True, end) or (False, furthest index reached)."""
    for item in items:
        if isinstance(item, tuple) and item[0] == "opt":
            ok, j = _match(item[1], toks, i, caps)
            if ok:
                i = j
            continue
        tok = toks[i]
        if isinstance(item, Token):
            if not _same(item, tok):
                return False, i
            i += 1
            continue
        kind, name = item[1], item[2]
        if kind == "str" and tok.kind == "str":
            caps[name] = tok.value
        elif kind == "int" and tok.kind == "num" and tok.value.isdigit():
            caps[name] = int(tok.value)
        elif kind == "name" and tok.kind in ("name", "word"):
            caps[name] = tok.value
        elif kind == "word" and tok.kind == "word":
            caps[name] = tok.value
        elif kind == "value" and tok.kind in ("str", "num", "word"):
            caps[name] = tok.value
        elif kind == "value" and tok.kind == "punct" and tok.value == "-" and toks[i + 1].kind == "num":
            caps[name] = "-" + toks[i + 1].value  # a negative number
            i += 1
        elif kind == "account" and tok.kind in ("str", "word", "name"):
            user, host = tok.value, "%"
            nxt = toks[i + 1]
            if nxt.kind == "punct" and nxt.value == "@" and toks[i + 2].kind in ("str", "word", "name"):
                host = toks[i + 2].value
                i += 2
            elif nxt.kind == "var" and not nxt.value.startswith("@@"):
                host = nxt.value[1:]
                i += 1
            caps[name] = (user, host)
        elif kind == "rest" and tok.kind != "end":
            caps[name] = " ".join(t.text for t in toks[i:-1])  # the rest of the statement, as written
            i = len(toks) - 2
        else:
            return False, i
        i += 1
    return True, i


def execute(ctx, sql):
    """Answers one statement: None (no result set) or (columns, rows with text or None)."""
    forwarded, result = forward.answer(ctx.settings, sql, analyze_outfile)
    if forwarded:
        return result
    stmt, caps, tokens = find(sql)
    if stmt is None:
        return select.run(ctx, sql, tokens)
    ctx.sql = sql
    return stmt.handler(ctx, **caps)


def find(sql):
    """The catalogue row of a statement and its operands; (None, {}, tokens) for a SELECT."""
    for raw in RAW:
        m = raw.regex.match(sql) if raw.may_match(sql) else None
        if m:
            return raw, raw.operands(m, sql), None
    tokens = tokenize(sql)
    # A row whose first word is not the statement's stops at token 0: it neither matches nor
    # reaches further than another.
    head = tokens[0].value.upper() if tokens[0].kind in ("word", "name") else None
    best = (0, None)
    for stmt in CATALOGUE:
        if stmt.first is not None and stmt.first != head:
            continue
        caps = {}
        ok, i = _match(stmt.items, tokens, 0, caps)
        if ok and tokens[i].kind == "end":
            return stmt, caps, tokens
        if i > best[0]:
            best = (i, stmt)
    if tokens[0].is_word("SELECT"):
        return None, {}, tokens
    leading = best[1].items if best[1] else []
    words = 0
    for item in leading:
        if isinstance(item, Token) and item.kind == "word":
            words += 1
        else:
            break
    if best[1] is not None and best[0] >= min(2, words):
        raise syntax_error(sql, tokens[best[0]].pos)
    raise UnknownStatement(sql)


def writes(sql):
    """Whether a statement changes the cluster state (and so needs the exclusive lock)."""
    try:
        stmt, _, _ = find(sql)
    except SqlError:
        return False
    return stmt is not None and stmt.writes


class UnknownStatement(SqlError):
    def __init__(self, sql):
        err = syntax_error(sql, 0)
        super().__init__(err.number, err.message)
        self.sql = sql


def rows_of(columns, dict_rows):
    return columns, [[r.get(c) for c in columns] for r in dict_rows]


# ---------------------------------------------------------------- cluster and nodes

@statement("SHOW CLUSTER STATUS")
def show_cluster_status(ctx):
    ctx.require_aggregator()
    cols = ["Node ID", "Host", "Port", "Database", "Role", "Metadata Role", "State", "Position", "Details"]
    rows = []
    for leaf in ctx.cluster.leaves():
        online = ctx.cluster.member_state(leaf) == "online"
        for db in ctx.cluster.data["databases"]:
            for p in db["partitions"]:
                if p["host"] != leaf["host"] or int(p["port"]) != int(leaf["port"]):
                    continue
                master = p["role"] == "Master"
                rows.append([leaf["nodeId"], leaf["host"], str(leaf["port"]), "%s_%d" % (db["name"], p["ordinal"]),
                             "master" if master else "slave", "Master" if master else "Slave",
                             ("online" if master else "replicating") if online else "offline", "0:%d" % (1000 + p["ordinal"]), ""])
    return cols, rows


@statement("SHOW CLUSTER ROLE")
def show_cluster_role(ctx):
    role = {"MA": "MASTER_AGGREGATOR", "CA": "AGGREGATOR", "LEAF": "LEAF"}.get((ctx.member or {}).get("role"), "UNKNOWN")
    return ["Role"], [[role]]


@statement("show cluster id")
def show_cluster_id(ctx):
    return ["Cluster ID"], [[ctx.cluster.data["clusterId"]]]


def _leaf_at(ctx, host, port):
    for leaf in ctx.cluster.leaves():
        if leaf["host"] == host and int(leaf["port"]) == int(port):
            return leaf
    raise SqlError(1769, "Leaf '%s':%d is not part of the cluster" % (host, port))


@statement("ATTACH LEAF {str:host} : {int:port} [NO REBALANCE]", writes=True)
def attach_leaf(ctx, host, port):
    ctx.require_master()
    leaf = _leaf_at(ctx, host, port)
    entry = ctx.cluster.member_node(leaf)
    if entry is None or not ctx.cluster.connectable(entry):
        raise SqlError(1735, "Cannot connect to node @%s:%d with user root using password: YES [2003] "
                             "Unable to connect to Quarnel DB server" % (host, port))
    leaf["attached"] = True
    return None


@statement("DETACH LEAF {str:host} : {int:port}", writes=True)
def detach_leaf(ctx, host, port):
    ctx.require_master()
    leaf = _leaf_at(ctx, host, port)
    if leaf.get("attached", True):
        leaf["attached"] = False
        ctx.cluster.take_leaf_out(leaf, rebalance=False)
    return None


@statement("RESTORE REDUNDANCY ON {name:db}", writes=True)
def restore_redundancy(ctx, db):
    ctx.require_master()
    ctx.cluster.restore_redundancy(ctx.database(db))
    return None


@statement("SHOW VARIABLES LIKE {str:pattern}")
def show_variables(ctx, pattern):
    from ..util import like_match
    values = ctx.variables()
    rows = [[k, values[k]] for k in sorted(values) if like_match(pattern, k)]
    return ["Variable_name", "Value"], rows


@statement("SHOW GLOBAL VARIABLES LIKE {str:pattern}")
def show_global_variables(ctx, pattern):
    return show_variables(ctx, pattern)


@statement("SET GLOBAL {word:name} = {value:value}", writes=True)
def set_global(ctx, name, value):
    ctx.set_global(name, value)
    return None


@statement("UPGRADE VARIABLES", writes=True)
def upgrade_variables(ctx):
    ctx.require_master()
    if not ctx.at_least(7, 0, 0):
        raise SqlError(1064, "You have an error in your SQL syntax near 'VARIABLES'")
    ctx.cluster.data["variables"]["upgraded_variables"] = "ON"
    return None


@statement("PREPARE FOR UPGRADE", writes=True)
def prepare_for_upgrade(ctx):
    """The upgrade lock lives in the cluster state, so that another run sees it held."""
    ctx.require_master()
    if ctx.cluster.data.get("upgradeLocked"):
        raise SqlError(2443, "The cluster is already prepared for upgrade. Run UNLOCK UPGRADE FORCE to undo it")
    ctx.cluster.data["upgradeLocked"] = True
    return None


@statement("UNLOCK UPGRADE FORCE", writes=True)
def unlock_upgrade(ctx):
    ctx.require_master()
    ctx.cluster.data["upgradeLocked"] = False
    return None


@statement("WAIT FOR UPGRADE")
def wait_for_upgrade(ctx):
    """Servers from 7.0 on convert their databases to the replication log while they recover;
    earlier ones know no such wait."""
    ctx.require_master()
    if not ctx.at_least(7, 0, 0):
        raise SqlError(1064, "You have an error in your SQL syntax near 'UPGRADE'")
    return None


@statement("CLUSTER MEMBER RESET {int:value}")
def cluster_member_reset(ctx, value):
    """Answers once the node is back in its cluster: a member that answers at all is back."""
    if ctx.member is None:
        raise SqlError(1706, "This node is not a member of a cluster")
    return None


@statement("SHOW AGGREGATORS")
def show_aggregators(ctx):
    ctx.require_aggregator()
    cols = ["Host", "Port", "State", "Opened_Connections", "Average_Roundtrip_Latency_ms", "Master_Aggregator", "Node_ID"]
    rows = [[m["host"], str(m["port"]), ctx.cluster.member_state(m), "1", None, "1" if m["role"] == "MA" else "0", m["nodeId"]]
            for m in ctx.cluster.members() if m["role"] in ("MA", "CA")]
    return cols, rows


@statement("SHOW LEAVES")
def show_leaves(ctx):
    ctx.require_aggregator()
    cols = ["Host", "Port", "Availability_Group", "Pair_Host", "Pair_Port", "State", "Opened_Connections",
            "Average_Roundtrip_Latency_ms", "Node_ID"]
    rows = []
    for leaf in ctx.cluster.leaves():
        pair = ctx.cluster.pair_of(leaf)
        # An online leaf answers the master's pings (0.2 ms here, or its entry under "leafLatencies",
        # "host:port" -> milliseconds as text); for others the latency is NULL.
        state = ctx.cluster.member_state(leaf)
        latency = (ctx.cluster.data.get("leafLatencies") or {}).get("%s:%d" % (leaf["host"], int(leaf["port"])), "0.200")
        rows.append([leaf["host"], str(leaf["port"]), str(leaf["availabilityGroup"]), pair["host"] if pair else None,
                     str(pair["port"]) if pair else None, state, "1", latency if state == "online" else None,
                     leaf["nodeId"]])
    return cols, rows


# ---------------------------------------------------------------- partitions

@statement("EXPLAIN REBALANCE PARTITIONS ON {name:db}")
def explain_rebalance(ctx, db):
    ctx.require_master()
    steps = ctx.cluster.rebalance_plan(ctx.database(db))
    cols = ["Action", "Ordinal", "Target_Host", "Target_Port", "Phase"]
    return cols, [[a, str(o), h, str(p), str(ph)] for a, o, h, p, ph in steps]


@statement("REBALANCE PARTITIONS ON {name:db}", writes=True)
def rebalance(ctx, db):
    ctx.require_master()
    ctx.cluster.rebalance(ctx.database(db))
    return None


# ---------------------------------------------------------------- databases

def _check_masters(ctx, db):
    for p in db["partitions"]:
        if p["role"] != "Master":
            continue
        if not ctx.cluster.partition_available(p):
            raise SqlError(1777, "Partition %s:%d has no master instance. Look for offline leaf nodes by running "
                                 "SHOW LEAVES and bring them back online" % (db["name"], p["ordinal"]))


def _snapshot(counter):
    """SNAPSHOT and SYNC_SNAPSHOT: refused while a partition has no master; counted per database."""
    def handler(ctx, db):
        ctx.require_master()
        database = ctx.database(db)
        _check_masters(ctx, database)
        database[counter] = int(database.get(counter, 0)) + 1
        return None
    return handler


statement("SNAPSHOT DATABASE {name:db}", writes=True)(_snapshot("snapshots"))
statement("SYNC_SNAPSHOT DATABASE {name:db}", writes=True)(_snapshot("syncedSnapshots"))


@statement("SHOW DATABASES EXTENDED")
def show_databases_extended(ctx):
    cols = ["Database", "Commits", "Role", "State", "Position", "Details", "AsyncSlaves", "SyncSlaves",
            "ConsensusSlaves", "CommittedPosition", "HardenedPosition", "ReplayPosition", "Term", "LastPageTerm",
            "Memory (MBs)"]
    # A database's state on one node: "nodeStates" of the database maps the node
    # ("host:port") to a state ("pending", "replication paused", ...); elsewhere
    # it is online.
    rows = []
    states = {db["name"]: (db.get("nodeStates") or {}).get(ctx.node_key(), "online")
              for db in ctx.cluster.data["databases"]}
    # The internal database "cluster" is on every node but those listed under "clusterDbMissingOn".
    internal = ["information_schema"] if ctx.node_key() in ctx.cluster.data.get("clusterDbMissingOn", []) \
        else ["cluster", "information_schema"]
    for name in [db["name"] for db in ctx.cluster.data["databases"]] + internal:
        rows.append([name, "12", "master", states.get(name, "online"), "0:1000", "", "0",
                     "1" if name != "information_schema" else "0",
                     "0", "0:1000", "0:1000", "0:1000", "1", "1", "1.25"])
    return cols, rows


def _object(ctx, db, kind, name):
    database = ctx.database(db)
    for obj in database.get(kind, []):
        if obj["name"] == name:
            return obj
    return None


def _show_create(kind, label, column, missing):
    def handler(ctx, db, obj):
        found = _object(ctx, db, kind, obj)
        if found is None and kind == "tables" and _object(ctx, db, "views", obj) is not None:
            # SHOW CREATE TABLE of a view answers as SHOW CREATE VIEW does.
            return handler_of_views(ctx, db, obj)
        if kind == "procedures" and not ctx.at_least(6, 7, 11) and found is not None:
            # Servers before 6.7.11 label a procedure's text as a function's.
            return [label, "Create Function"], [[obj, found.get("create") or "CREATE PROCEDURE `%s`" % obj]]
        if found is None:
            number, text = missing
            raise SqlError(number, text % {"db": db, "obj": obj})
        create = found.get("create") or "CREATE %s `%s`" % (label.upper(), obj)
        return [label, column], [[obj, create]]
    return handler


for _kind, _label, _missing in (
        ("tables", "Table", (1146, "Table '%(db)s.%(obj)s' doesn't exist")),
        ("views", "View", (1146, "Table '%(db)s.%(obj)s' doesn't exist")),
        ("procedures", "Procedure", (1305, "PROCEDURE %(db)s.%(obj)s does not exist")),
        ("functions", "Function", (1305, "FUNCTION %(db)s.%(obj)s does not exist")),
        ("aggregates", "Aggregate", (1305, "AGGREGATE %(db)s.%(obj)s does not exist")),
        ("pipelines", "Pipeline", (1934, "Pipeline '%(obj)s' doesn't exist"))):
    statement("SHOW CREATE %s {name:db} . {name:obj}" % _label.upper())(
        _show_create(_kind, _label, "Create " + _label, _missing))
    if _kind == "views":
        handler_of_views = _show_create(_kind, _label, "Create " + _label, _missing)


def _listing(kind, prefix):
    def handler(ctx, db):
        database = ctx.database(db)
        return ["%s_in_%s" % (prefix, db)], [[o["name"]] for o in database.get(kind, [])]
    return handler


for _kind, _prefix in (("procedures", "Procedures"), ("functions", "Functions"),
                       ("aggregates", "Aggregates"), ("pipelines", "Pipelines")):
    statement("SHOW %s IN {name:db}" % _kind.upper())(_listing(_kind, _prefix))


@statement("SHOW TABLES FROM {name:db} EXTENDED")
def show_tables_extended(ctx, db):
    database = ctx.database_or_partition(db)
    rows = [[t["name"], "BASE TABLE", t.get("storage", "COLUMNSTORE")] for t in database.get("tables", [])]
    rows += [[v["name"], "VIEW", ""] for v in database.get("views", [])]
    return ["Tables_in_%s" % db, "Table_type", "Storage_type"], rows


@statement("EXPLAIN _REPAIR_TABLE {name:db} . {name:table}")
def explain_repair_table(ctx, db, table):
    database = ctx.database_or_partition(db)
    if not any(t["name"] == table for t in database.get("tables", [])):
        raise SqlError(1146, "Table '%s.%s' doesn't exist" % (db, table))
    repairs = database.get("pendingRepairs", {}).get(table, [])
    cols = sorted({k for r in repairs for k in r}) or ["Repair"]
    return cols, [[r.get(c) for c in cols] for r in repairs]


# ---------------------------------------------------------------- users, grants, groups, pools

def _user(ctx, user, host):
    for u in ctx.cluster.data["users"]:
        if u["user"] == user and u.get("host", "%") == host:
            return u
    return None


@statement("SHOW USERS")
def show_users(ctx):
    cols = ["User", "Type", "Connections", "Is deleted", "Default resource pool", "Is local"]
    rows = [[tables.account(u), u.get("type", "Native"), "0", u.get("isDeleted", "NO"),
             u.get("defaultResourcePool", "default_pool"), u.get("isLocal", "YES")] for u in ctx.cluster.data["users"]]
    return cols, rows


@statement("SHOW GRANTS FOR ROLE {str:role}")
def show_grants_for_role(ctx, role):
    found = ctx.cluster.data["roles"].get(role)
    if found is None:
        raise SqlError(2224, "Role '%s' does not exist" % role)
    return ["Grants for ROLE %s" % role], [[g] for g in found.get("grants", [])]


@statement("SHOW GRANTS FOR {account:account}")
def show_grants(ctx, account):
    user, host = account
    found = _user(ctx, user, host)
    if found is None:
        raise SqlError(1141, "There is no such grant defined for user '%s' on host '%s'" % (user, host))
    return ["Grants for %s@%s" % (user, host)], [[g] for g in found.get("grants", [])]


@statement("SHOW ROLES FOR GROUP {str:group}")
def show_roles_for_group(ctx, group):
    found = ctx.cluster.data["groups"].get(group)
    if found is None:
        raise SqlError(2225, "Group '%s' does not exist" % group)
    return ["Roles"], [[r] for r in found.get("roles", [])]


@statement("SHOW ROLES")
def show_roles(ctx):
    return ["Roles"], [[r] for r in ctx.cluster.data["roles"]]


@statement("SHOW GROUPS")
def show_groups(ctx):
    return ["Groups"], [[g] for g in ctx.cluster.data["groups"]]


def _account_text(user, host):
    return "'%s'@'%s'" % (user, host)


def _group(ctx, group):
    found = ctx.cluster.data["groups"].get(group)
    if found is None:
        raise SqlError(2225, "Group '%s' does not exist" % group)
    return found


@statement("SHOW GROUPS FOR USER {account:account}")
def show_groups_for_user(ctx, account):
    user, host = account
    if _user(ctx, user, host) is None:
        raise SqlError(1141, "There is no such grant defined for user '%s' on host '%s'" % (user, host))
    text = _account_text(user, host)
    names = [g for g, found in ctx.cluster.data["groups"].items() if text in found.get("users", [])]
    return ["Groups of user %s@%s" % (user, host)], [[g] for g in names]


@statement("CREATE USER {account:account} [IDENTIFIED WITH {str:plugin} AS {str:auth}] [IDENTIFIED WITH {word:bare}] "
           "[WITH [DEFAULT RESOURCE POOL = {name:pool}] [FAILED_LOGIN_ATTEMPTS = {int:attempts} "
           "PASSWORD_LOCK_TIME = {int:lock}]]", writes=True)
def create_user(ctx, account, plugin=None, auth=None, bare=None, pool=None, attempts=None, lock=None):
    ctx.require_master()
    user, host = account
    if _user(ctx, user, host) is not None:
        raise SqlError(1396, "Operation CREATE USER failed for %s" % _account_text(user, host))
    entry = {"user": user, "host": host, "type": "Native", "isDeleted": "NO", "isLocal": "YES",
             "defaultResourcePool": pool or "default_pool", "grants": [], "privileges": []}
    if plugin or bare:
        entry["plugin"] = plugin or bare
    if auth is not None:
        entry["authenticationString"] = auth
    if attempts is not None:
        entry["failedLoginAttempts"], entry["passwordLockTime"] = attempts, lock
    ctx.cluster.data["users"].append(entry)
    return None


@statement("DROP USER {account:account}", writes=True)
def drop_user(ctx, account):
    ctx.require_master()
    user, host = account
    if _user(ctx, user, host) is None:
        raise SqlError(1396, "Operation DROP USER failed for %s" % _account_text(user, host))
    ctx.cluster.data["users"] = [u for u in ctx.cluster.data["users"]
                                 if not (u["user"] == user and u.get("host", "%") == host)]
    text = _account_text(user, host)
    for found in ctx.cluster.data["groups"].values():
        found["users"] = [u for u in found.get("users", []) if u != text]
    return None


@statement("ALTER USER {account:account} SET DEFAULT RESOURCE POOL = {name:pool}", writes=True)
def alter_user_pool(ctx, account, pool):
    ctx.require_master()
    found = _user(ctx, *account)
    if found is None:
        raise SqlError(1396, "Operation ALTER USER failed for %s" % _account_text(*account))
    found["defaultResourcePool"] = pool
    return None


@statement("CREATE GROUP {str:group}", writes=True)
def create_group(ctx, group):
    ctx.require_master()
    if group in ctx.cluster.data["groups"]:
        raise SqlError(2226, "Group '%s' already exists" % group)
    ctx.cluster.data["groups"][group] = {"users": [], "roles": []}
    return None


@statement("DROP GROUP {str:group}", writes=True)
def drop_group(ctx, group):
    ctx.require_master()
    _group(ctx, group)
    del ctx.cluster.data["groups"][group]
    return None


@statement("GRANT GROUP {str:group} TO {account:account}", writes=True)
def grant_group(ctx, group, account):
    ctx.require_master()
    found = _group(ctx, group)
    if _user(ctx, *account) is None:
        raise SqlError(1133, "Can't find any matching row in the user table")
    text = _account_text(*account)
    if text not in found.setdefault("users", []):
        found["users"].append(text)
    return None


@statement("REVOKE GROUP {str:group} FROM {account:account}", writes=True)
def revoke_group(ctx, group, account):
    ctx.require_master()
    found = _group(ctx, group)
    text = _account_text(*account)
    found["users"] = [u for u in found.get("users", []) if u != text]
    return None


@statement("SHOW RESOURCE POOLS")
def show_resource_pools(ctx):
    cols = ["Pool_Name", "Memory_Percentage", "Query_Timeout", "Max_Concurrency", "Soft_CPU_Limit_Percentage",
            "Hard_CPU_Limit_Percentage", "Max_Queue_Depth"]
    rows = [[None if p.get(c) == "NULL" else p.get(c) for c in cols] for p in ctx.cluster.data["resourcePools"]]
    return cols, rows


# ---------------------------------------------------------------- columnstore sizes

_SEGMENTS = ("WITH my_segments AS ( SELECT * FROM INFORMATION_SCHEMA.COLUMNAR_SEGMENTS "
             "WHERE node_id = {str:node} ) ")


@statement(_SEGMENTS + "SELECT COALESCE(SUM(per_table_count), 0) AS total_rows FROM ( "
           "SELECT ANY_VALUE(per_column_count) AS per_table_count FROM ( "
           "SELECT database_name, table_name, SUM(rows_count) AS per_column_count FROM my_segments "
           "GROUP BY database_name, table_name, column_name ) AS sub GROUP BY database_name, table_name ) AS sub")
def count_columnstore_rows(ctx, node):
    per_column = {}
    for seg in ctx.cluster.data.get("segments", []):
        if str(seg["nodeId"]) == node:
            key = (seg["database"], seg["table"], seg["column"])
            per_column[key] = per_column.get(key, 0) + int(seg["rows"])
    per_table = {}
    for (db, table, _), count in sorted(per_column.items()):
        per_table.setdefault((db, table), count)
    return ["total_rows"], [[str(sum(per_table.values()))]]


@statement(_SEGMENTS + "SELECT COALESCE(SUM(rows_count), 0) AS total_fields FROM my_segments")
def count_columnstore_fields(ctx, node):
    total = sum(int(s["rows"]) for s in ctx.cluster.data.get("segments", []) if str(s["nodeId"]) == node)
    return ["total_fields"], [[str(total)]]



# ---------------------------------------------------------------- backups (file, S3 and Azure repositories)

def _crc32c(data, crc=0):
    crc ^= 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF


def _write(path, data):
    """A backup object, written as the nodes' user would write it: the
    simulation may run as another user, so it leaves the objects to all."""
    import os
    folder = os.path.dirname(path)
    missing = []
    while folder and not os.path.exists(folder):
        missing.append(folder)
        folder = os.path.dirname(folder)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    for created in missing:
        os.chmod(created, 0o777)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o666)


class _FileFolder:
    """One backup's folder in a directory; keys are relative to it."""
    layout = "file"

    def __init__(self, location):
        import os
        if not location.startswith("/"):
            raise SqlError(1064, "Backup path %s is not an absolute path" % location)
        self.root = os.path.normpath(location)

    def _path(self, key):
        import os
        return os.path.join(self.root, key)

    def exists(self, key):
        import os
        return os.path.exists(self._path(key))

    def keys(self, prefix):
        import os
        folder = self._path(prefix)
        return [prefix + "/" + f for f in os.listdir(folder)] if os.path.isdir(folder) else []

    def write(self, key, data):
        _write(self._path(key), data)

    def read(self, key):
        with open(self._path(key), "rb") as f:
            return f.read()


class _S3Folder:
    """One backup's folder in an S3 bucket ("bucket/prefix/name"), reached
    with the CONFIG and CREDENTIALS of the statement."""
    layout = "store"

    def __init__(self, location, config, credentials):
        from ..crypto import _site_packages
        _site_packages()
        import boto3
        import botocore.config
        self.bucket, _, prefix = location.partition("/")
        self.prefix = prefix.strip("/") + "/" if prefix.strip("/") else ""
        tuning = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 2},
                                        connect_timeout=5, read_timeout=30)
        self.client = boto3.session.Session().client(
            "s3", region_name=config.get("region") or "us-east-1", endpoint_url=config.get("endpoint_url"),
            aws_access_key_id=credentials.get("aws_access_key_id"),
            aws_secret_access_key=credentials.get("aws_secret_access_key"),
            aws_session_token=credentials.get("aws_session_token"), config=tuning)

    def exists(self, key):
        found = self.client.list_objects_v2(Bucket=self.bucket, Prefix=self.prefix + key, MaxKeys=1)
        return found.get("KeyCount", 0) > 0

    def keys(self, prefix):
        found = self.client.list_objects_v2(Bucket=self.bucket, Prefix=self.prefix + prefix + "/")
        return [o["Key"][len(self.prefix):] for o in found.get("Contents", [])]

    def write(self, key, data):
        self.client.put_object(Bucket=self.bucket, Key=self.prefix + key, Body=data)

    def read(self, key):
        return self.client.get_object(Bucket=self.bucket, Key=self.prefix + key)["Body"].read()


class _AzureFolder:
    """One backup's folder in an Azure container ("container/prefix/name"),
    signed with the account key of the statement's CREDENTIALS. The blob
    endpoint is the host's setting azureBlobEndpoint."""
    layout = "store"

    def __init__(self, location, credentials, endpoint):
        from ..crypto import _site_packages
        _site_packages()
        from azure.storage.blob import BlobServiceClient
        account = credentials.get("account_name", "")
        container, _, prefix = location.partition("/")
        self.prefix = prefix.strip("/") + "/" if prefix.strip("/") else ""
        service = BlobServiceClient(account_url=endpoint.replace("{account}", account),
                                    credential={"account_name": account,
                                                "account_key": credentials.get("account_key", "")},
                                    retry_total=1, connection_timeout=5, read_timeout=30)
        self.container = service.get_container_client(container)

    def exists(self, key):
        return any(True for _ in self.container.list_blobs(name_starts_with=self.prefix + key))

    def keys(self, prefix):
        return [b.name[len(self.prefix):] for b in self.container.list_blobs(name_starts_with=self.prefix + prefix + "/")]

    def write(self, key, data):
        self.container.upload_blob(self.prefix + key, data, overwrite=True)

    def read(self, key):
        return self.container.download_blob(self.prefix + key).readall()


def _folder(ctx, statement, protocol, location, config, credentials):
    """The backup folder a statement names. What an object-store statement
    received is kept in the cluster state (objectStoreRequests, the last 20),
    so that tests see the CONFIG and CREDENTIALS as the server read them."""
    import json
    if protocol == "file":
        return _FileFolder(location)
    try:
        config = json.loads(config) if config is not None else {}
        credentials = json.loads(credentials) if credentials is not None else {}
    except ValueError as err:
        raise SqlError(1064, "Invalid JSON in CONFIG or CREDENTIALS: %s" % err)
    if not isinstance(config, dict) or not isinstance(credentials, dict):
        raise SqlError(1064, "CONFIG and CREDENTIALS must be JSON objects")
    requests = ctx.cluster.data.setdefault("objectStoreRequests", [])
    requests.append({"statement": statement, "protocol": protocol, "location": location, "config": config,
                     "credentials": credentials})
    del requests[:-20]
    # The simulation reaches only the emulators a test names, never a
    # cloud, and has no credentials of its own.
    if protocol == "s3":
        if not config.get("endpoint_url") or not credentials.get("aws_access_key_id"):
            raise SqlError(1064, "simulated server: S3 needs endpoint_url in CONFIG and keys in CREDENTIALS")
        return _S3Folder(location, config, credentials)
    if not ctx.settings.azure_blob_endpoint:
        raise SqlError(1064, "simulated server: no Azure endpoint (setting azureBlobEndpoint)")
    return _AzureFolder(location, credentials, ctx.settings.azure_blob_endpoint)


def _store_errors(work):
    """Runs work; a failure of the object store is the statement's error."""
    try:
        return work()
    except SqlError:
        raise
    except Exception as err:  # the clients' errors have no common base
        raise SqlError(1064, "Object store request failed: %s: %s" % (type(err).__name__, err))


class _FullRepository:
    """A folder of a repository with room for `room` more objects (the
    cluster state's backupRoomObjects): the next write makes its object
    empty, as a file system that ran out of space leaves it, and fails."""

    def __init__(self, folder, room):
        self._folder, self._room = folder, room
        self.layout = folder.layout
        self.root = getattr(folder, "root", None)

    def __getattr__(self, name):
        return getattr(self._folder, name)

    def write(self, key, data):
        if self._room <= 0:
            self._folder.write(key, b"")
            raise OSError(28, "No space left on device")
        self._room -= 1
        self._folder.write(key, data)


def _backup(kind, protocol):
    """BACKUP DATABASE into a repository: the objects of the key layout, the
    metadata with its checksum, and for incremental kinds one version more."""
    def handler(ctx, db, location, config=None, credentials=None):
        ctx.require_master()
        database = ctx.database(db)
        folder = _folder(ctx, "BACKUP", protocol, location, config, credentials)
        if ctx.cluster.data.get("backupRoomObjects") is not None:
            folder = _FullRepository(folder, int(ctx.cluster.data["backupRoomObjects"]))
        return _store_errors(lambda: _write_backup(ctx, kind, folder, db, database, location))
    return handler


def _write_backup(ctx, kind, folder, db, database, location):
    import json
    import time
    path = folder.root if folder.layout == "file" else location
    parts = int(database["numPartitions"])
    now = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
    meta = {"Backup_Id": str(int(ctx.cluster.data.get("nextBackupId", 1))), "Cluster_Name": "sim",
            "Cluster_Id": ctx.cluster.data["clusterId"], "Database_Name": db, "Start_Timestamp": now,
            "End_Timestamp": now, "Num_Partitions": str(parts), "Backup_Path": path + "/" + db,
            "Status": "Success", "Size": "1", "Server_Version": ctx.version_text,
            "Lockfree_Timestamp": "1"}
    ctx.cluster.data["nextBackupId"] = int(meta["Backup_Id"]) + 1
    if kind in ("full", "split"):
        if folder.layout == "file":
            complete, ref_key = "BACKUP_COMPLETE", db + ".backup"
            snapshot, columns_key = "%s_%%d.backup" % db, "%s_0.backup_columns0.tar" % db
        else:
            base = db + ".backup/"
            complete, ref_key = base + "BACKUP_COMPLETE", base + db
            snapshot, columns_key = base + db + "_%d", base + db + "_0_columns0.tar"
        if folder.exists(complete):
            raise SqlError(1064, "Backup path %s is not empty" % path)
        ref = b"reference " + db.encode()
        folder.write(ref_key, ref)
        checksum = "%08x" % _crc32c(ref)
        for p in range(parts):
            snap = b"snapshot %d" % p
            folder.write(snapshot % p, snap)
            checksum += "%08x" % _crc32c(snap)
            if p == 0:
                columns = b"columns 0"
                folder.write(columns_key, columns)
                checksum += "%08x" % _crc32c(columns)
        meta.update({"Checksum": checksum, "Type": "SPLIT_PARTITIONS" if kind == "split" else "FULL",
                     "Incr_Backup_Id": "-1"})
        folder.write(complete, json.dumps(meta).encode())
        return None
    incr = db + ".incr_backup"
    fins = [k for k in folder.keys(incr) if k.endswith(".fin")]
    if kind == "init" and fins:
        raise SqlError(1064, "Backup path %s is not empty" % path)
    if kind == "differential" and not fins:
        raise SqlError(1064, "No initial incremental backup at %s" % path)
    versions = [int(k.rsplit("/", 1)[1][:-4]) for k in fins]
    version = max(versions) + 1 if versions else 1
    folder.write("%s/%s.dbId" % (incr, database["id"]), b"")
    folder.write("%s/%s.clusterId" % (incr, ctx.cluster.data["clusterId"]), b"")
    for part in [db] + ["%s_%d" % (db, p) for p in range(parts)]:
        folder.write("%s/%s/snapshot%d" % (incr, part, version), b"s")
        blob = (version).to_bytes(8, "little") + (42).to_bytes(8, "little")
        folder.write("%s/%s/list%d" % (incr, part, version), blob)
        folder.write("%s/%s/blobs/%d_42" % (incr, part, version), b"b")
    meta.update({"Type": "INCREMENTAL", "Incr_Backup_Id": str(version)})
    folder.write("%s/%d.fin" % (incr, version), json.dumps(meta).encode())
    return ["Incr_Backup_Id"], [[str(version)]]


def _restore(protocol):
    """RESTORE DATABASE from a repository: the backup's metadata must be
    there; the database comes back under the name given."""
    def handler(ctx, db, location, config=None, credentials=None, file=None):
        import json
        import os
        ctx.require_master()
        if ctx.cluster.database(db) is not None:
            raise SqlError(1007, "Can't create database '%s'; database exists" % db)
        clean = location.rstrip("/")
        parent, name = os.path.split(clean)
        folder = _folder(ctx, "RESTORE", protocol, parent, config, credentials)
        if file is not None:
            key = "%s/%d.fin" % (name, file)
        else:
            key = "BACKUP_COMPLETE" if folder.layout == "file" else name + "/BACKUP_COMPLETE"

        def read():
            if not folder.exists(key):
                raise SqlError(1064, "Backup at %s not found" % location)
            return json.loads(folder.read(key))
        parts = int(_store_errors(read)["Num_Partitions"])
        ctx.cluster.add_database(db, partitions=parts)
        return None
    return handler


_KINDS = (("", "full"), ("WITH SPLIT PARTITIONS ", "split"), ("WITH INIT ", "init"),
          ("WITH DIFFERENTIAL ", "differential"))
for _with, _kind in _KINDS:
    statement("BACKUP DATABASE {name:db} " + _with + "TO {str:location}", writes=True)(_backup(_kind, "file"))
    statement("BACKUP DATABASE {name:db} " + _with + "TO S3 {str:location} [CONFIG {str:config}] "
              "[CREDENTIALS {str:credentials}]", writes=True)(_backup(_kind, "s3"))
    statement("BACKUP DATABASE {name:db} " + _with + "TO AZURE {str:location} [CREDENTIALS {str:credentials}]",
              writes=True)(_backup(_kind, "azure"))
statement("RESTORE DATABASE {name:db} FROM {str:location} [WITH FILE = {int:file}]", writes=True)(_restore("file"))
statement("RESTORE DATABASE {name:db} FROM S3 {str:location} [CONFIG {str:config}] [CREDENTIALS {str:credentials}] "
          "[WITH FILE = {int:file}]", writes=True)(_restore("s3"))
statement("RESTORE DATABASE {name:db} FROM AZURE {str:location} [CREDENTIALS {str:credentials}] "
          "[WITH FILE = {int:file}]", writes=True)(_restore("azure"))


# ---------------------------------------------------------------- report statements

def _stored_rows(ctx, name, cols):
    """Rows a test put in the cluster state under "statements" for one statement. A row with
    "onNode" ("host:port") is answered by that node only, as a replica's own replication row."""
    rows = ctx.cluster.data.get("statements", {}).get(name, [])
    return cols, [[row.get(c) for c in cols] for row in rows if row.get("onNode") in (None, ctx.node_key())]


@statement("SHOW LEAF STATUS EXTENDED")
def show_leaf_status_extended(ctx):
    ctx.require_aggregator()
    cols = ["Node_ID", "Host", "Port", "State", "Opened_Connections"]
    return cols, [[leaf["nodeId"], leaf["host"], str(leaf["port"]), ctx.cluster.member_state(leaf), "1"]
                  for leaf in ctx.cluster.leaves()]


@statement("SHOW PLANCACHE")
def show_plancache(ctx):
    return _stored_rows(ctx, "SHOW PLANCACHE", ["Database", "QueryText", "Commits", "PlanWarnings"])


@statement("SHOW REPLICATION STATUS")
def show_replication_status(ctx):
    return _stored_rows(ctx, "SHOW REPLICATION STATUS", ["Role", "Database", "Master_URI", "Connected", "Lag"])


@statement("SHOW STATUS EXTENDED")
def show_status_extended(ctx):
    cols = ["Variable_name", "Value"]
    rows = [["Uptime", "1000"], ["Threads_running", "1"], ["Malloc_active_memory", "212.500 (+0.125 MB)"]]
    return cols, rows + _stored_rows(ctx, "SHOW STATUS EXTENDED", cols)[1]


@statement("SHOW WORKLOAD MANAGEMENT STATUS")
def show_workload_management_status(ctx):
    ctx.require_aggregator()
    return ["Stat", "Value"], [["Queued Queries (from global queue)", "0"], ["Running Queries", "0"]]


@statement("SHOW PARTITIONS ON {name:db}")
def show_partitions(ctx, db):
    ctx.require_aggregator()
    database = ctx.database(db)
    cols = ["Ordinal", "Host", "Port", "Role", "Locked"]
    rows = [[str(p["ordinal"]), p["host"], str(p["port"]), p["role"], "0"] for p in database["partitions"]]
    # An ordinal left without a master copy (its leaf lost, no replica to promote) is unmapped:
    # one row with neither host, port nor role.
    mapped = {int(p["ordinal"]) for p in database["partitions"] if p["role"] == "Master"}
    rows += [[str(o), None, None, None, "0"] for o in range(int(database["numPartitions"])) if o not in mapped]
    return cols, rows


@statement("SHOW REBALANCE STATUS ON {name:db}")
def show_rebalance_status(ctx, db):
    ctx.require_aggregator()
    ctx.database(db)
    return ["Action", "Ordinal", "Target_Host", "Target_Port", "Phase", "Status"], []


@statement("SHOW TABLE STATUS FROM {name:db}")
def show_table_status(ctx, db):
    ctx.require_aggregator()
    database = ctx.database(db)
    return ["Name", "Rows", "Memory_Use", "BuffMgr_Memory_Use"], [[t["name"], "0", "0", "0"]
                                                                   for t in database.get("tables", [])]


@statement("SHOW DATABASE STATUS FROM {name:db}")
def show_database_status(ctx, db):
    if db not in ("cluster", "information_schema"):
        ctx.database(db)
    return ["Key", "Value"], [["Database", db], ["State", "online"]]


@statement("DUMP CLUSTER VARIABLES")
def dump_cluster_variables(ctx):
    values = ctx.variables()
    names = ctx.cluster.data.get("syncVariables") or sorted(values)[:3]
    return ["Query"], [["SET GLOBAL %s = %s;" % (n, values.get(n, ""))] for n in names]


@statement("_BT")
def backtraces(ctx):
    """The node's threads with their stacks; a test may put rows under "backtraces" in the cluster state."""
    rows = ctx.cluster.data.get("backtraces") or [{"THREAD_ID": "1", "STACK": "main;poll"}]
    return ["THREAD_ID", "STACK"], [[r["THREAD_ID"], r["STACK"]] for r in rows]


@statement("EXPLAIN CLEAR ORPHAN DATABASES")
def explain_clear_orphan_databases(ctx):
    ctx.require_master()
    # An entry of "orphanDatabases" is a name, or {"name", "host", "port"}: the node that holds it.
    rows = []
    for entry in ctx.cluster.data.get("orphanDatabases", []):
        entry = entry if isinstance(entry, dict) else {"name": entry}
        rows.append([entry["name"], "orphan", entry.get("host"),
                     str(entry["port"]) if entry.get("port") is not None else None])
    return ["Database", "Reason", "Target_Host", "Target_Port"], rows


@statement("EXPLAIN RESTORE REDUNDANCY ON {name:db}")
def explain_restore_redundancy(ctx, db):
    ctx.require_master()
    ctx.database(db)
    return ["Action", "Ordinal", "Target_Host", "Target_Port", "Phase"], []


# ---------------------------------------------------------------- schema changes (monitoring, calibration)
# The objects are recorded with the statement that made them ("create"), so a test reads back
# what the server was sent; their definitions are not interpreted.

@statement("CREATE DATABASE [IF NOT EXISTS] {name:db} [PARTITIONS {int:partitions}] [{rest:options}]", writes=True)
def create_database(ctx, db, partitions=None, options=None):
    ctx.require_master()
    if ctx.cluster.database(db) is not None:
        if _if_not_exists(ctx):
            return None
        raise SqlError(1007, "Can't create database '%s'; database exists" % db)
    created = ctx.cluster.add_database(db, partitions=partitions)
    if options:
        created["options"] = options
    return None


def _head(ctx):
    """The statement's first words, in capitals."""
    return [t.value.upper() for t in tokenize(ctx.sql)[:7] if t.kind == "word"]


def _if_not_exists(ctx):
    return " IF NOT EXISTS " in " %s " % " ".join(_head(ctx))


@statement("DROP DATABASE [IF EXISTS] {name:db}", writes=True)
def drop_database(ctx, db):
    ctx.require_master()
    found = ctx.cluster.database(db)
    if found is None:
        if "IF" in _head(ctx)[:3]:
            return None
        raise SqlError(1008, "Can't drop database '%s'; database doesn't exist" % db)
    ctx.cluster.data["databases"].remove(found)
    return None


def _create_object(kind):
    def handler(ctx, db, obj, definition):
        ctx.require_master()
        database = ctx.database(db)
        if _object(ctx, db, kind, obj) is not None:
            if _if_not_exists(ctx):
                return None
            raise SqlError(1050, "Table '%s' already exists" % obj)
        database.setdefault(kind, []).append({"name": obj, "create": ctx.sql})
        return None
    return handler


statement("CREATE [REFERENCE] TABLE [IF NOT EXISTS] {name:db} . {name:obj} {rest:definition}",
          writes=True)(_create_object("tables"))


@statement("DROP TABLE [IF EXISTS] {name:db} . {name:obj}", writes=True)
def drop_table(ctx, db, obj):
    ctx.require_master()
    database = ctx.database(db)
    if _object(ctx, db, "tables", obj) is None:
        if "IF" in _head(ctx)[:3]:
            return None
        raise SqlError(1051, "Unknown table '%s'" % obj)
    database["tables"] = [t for t in database["tables"] if t["name"] != obj]
    return None


@statement("INSERT INTO {name:db} . {name:obj} {rest:values}", writes=True)
def insert_into(ctx, db, obj, values):
    ctx.require_master()
    found = _object(ctx, db, "tables", obj)
    if found is None:
        raise SqlError(1146, "Table '%s.%s' doesn't exist" % (db, obj))
    found.setdefault("inserts", []).append(values)
    return None


def _create_routine(kind):
    def handler(ctx, db, obj, sql):
        ctx.require_master()
        database = ctx.database(db)
        database[kind] = [r for r in database.get(kind, []) if r["name"] != obj] + [{"name": obj, "create": sql}]
        return None
    return handler


raw_statement(r"\s*CREATE\s+OR\s+REPLACE\s+PROCEDURE\s+(?P<db>%s)\s*\.\s*(?P<obj>%s)\s*\(" % (NAME_RE, NAME_RE),
              writes=True)(_create_routine("procedures"))
raw_statement(r"\s*CREATE\s+OR\s+REPLACE\s+FUNCTION\s+(?P<db>%s)\s*\.\s*(?P<obj>%s)\s*\(" % (NAME_RE, NAME_RE),
              writes=True)(_create_routine("functions"))


@statement("CREATE OR REPLACE PIPELINE {name:db} . {name:obj} AS {rest:source}", writes=True)
def create_pipeline(ctx, db, obj, source):
    ctx.require_master()
    database = ctx.database(db)
    kept = [p for p in database.get("pipelines", []) if p["name"] != obj]
    database["pipelines"] = kept + [{"name": obj, "state": "Stopped", "create": ctx.sql}]
    return None


def _pipeline(ctx, db, obj):
    found = _object(ctx, db, "pipelines", obj)
    if found is None:
        raise SqlError(1934, "Pipeline '%s' doesn't exist" % obj)
    return found


def _pipeline_state(state, guarded):
    def handler(ctx, db, obj):
        ctx.require_master()
        found = _pipeline(ctx, db, obj)
        if found.get("state", "Stopped") == state and not guarded:
            raise SqlError(1939, "Pipeline '%s' is already %s" % (obj, "running" if state == "Running" else "stopped"))
        found["state"] = state
        return None
    return handler


statement("START PIPELINE IF NOT RUNNING {name:db} . {name:obj}", writes=True)(_pipeline_state("Running", True))
statement("START PIPELINE {name:db} . {name:obj}", writes=True)(_pipeline_state("Running", False))
statement("STOP PIPELINE IF RUNNING {name:db} . {name:obj}", writes=True)(_pipeline_state("Stopped", True))
statement("STOP PIPELINE {name:db} . {name:obj}", writes=True)(_pipeline_state("Stopped", False))
@statement("SHOW PROCEDURES FROM {name:db}")
def show_procedures_from(ctx, db):
    database = ctx.database(db)
    prefix = "Procedures" if ctx.at_least(6, 7, 11) else "Functions"
    return ["%s_in_%s" % (prefix, db)], [[o["name"]] for o in database.get("procedures", [])]


def _outfile(path, record):
    """Writes the record where the statement says, as the server would (here as the caller)."""
    import json
    try:
        with open(path, "x") as f:
            json.dump(record, f)
    except OSError as e:
        raise SqlError(1, "Can't create/write to file '%s' (Errcode: %d - %s)" % (path, e.errno, e.strerror))
    return None


@statement("ANALYZE OPTIMIZER_STATE INTO OUTFILE {str:path}")
def analyze_optimizer_state(ctx, path):
    ctx.require_master()
    return _outfile(path, {"optimizer_state": {"databases": [db["name"] for db in ctx.cluster.data["databases"]]}})


@statement("ANALYZE TABLE {name:db} . {name:table} INTO OUTFILE {str:path}")
def analyze_table_into_outfile(ctx, db, table, path):
    ctx.require_master()
    if _object(ctx, db, "tables", table) is None:
        ctx.database(db)
        raise SqlError(1146, "Table '%s.%s' doesn't exist" % (db, table))
    return analyze_outfile(path, db, table)


def analyze_outfile(path, db, table):
    return _outfile(path, {"database": db, "table": table, "columns": [], "histograms": []})


# ---------------------------------------------------------------- calibration
# The dataset's set-up script carries a dump's versioned settings ("/*!40101 SET ... */"); this
# server does not act on them. A statement of plain comments is empty, as on the real server.

@statement("")
def comments_only(ctx):
    if "/*!" not in ctx.sql:
        raise SqlError(1065, "Query was empty")
    return None


# "USING db <statement>": the statement with db as its default database.
@raw_statement(r"\s*USING\s+(?P<db>%s)\s+(?P<inner>\S.*)" % NAME_RE, writes=True)
def using_database(ctx, db, inner, sql):
    ctx.database(db)
    ctx.default_db = db
    return execute(ctx, inner)


@statement("LOAD DATA INFILE {str:path} INTO TABLE {name:obj} [{rest:format}]", writes=True)
@statement("LOAD DATA INFILE {str:path} INTO TABLE {name:db} . {name:obj} [{rest:format}]", writes=True)
def load_data(ctx, path, obj, format=None, db=None):
    """Counts the file's lines into the table's "rows" (the file is read on this host)."""
    ctx.require_aggregator()
    db = db or getattr(ctx, "default_db", None)
    if db is None:
        raise SqlError(1046, "No database selected")
    table = _object(ctx, db, "tables", obj)
    if table is None:
        raise SqlError(1146, "Table '%s.%s' doesn't exist" % (db, obj))
    try:
        with open(path, "rb") as f:
            count = sum(1 for line in f if line.strip())
    except OSError as e:
        raise SqlError(29, "File '%s' not found (Errcode: %d - %s)" % (path, e.errno, e.strerror))
    table["rows"] = int(table.get("rows", 0)) + count
    table.setdefault("loads", []).append(path)
    return None


@statement("ANALYZE TABLE {name:db} . {name:table} [COLUMNS {rest:columns}]")
def analyze_table(ctx, db, table, columns=None):
    ctx.require_aggregator()
    if _object(ctx, db, "tables", table) is None:
        raise SqlError(1146, "Table '%s.%s' doesn't exist" % (db, table))
    return ["Table", "Op", "Msg_type", "Msg_text"], [["%s.%s" % (db, table), "analyze", "status", "OK"]]


# The calibration's tagged queries ("SELECT /*!calibrate_…*/ …", most often after USING db): the
# tables they name must exist in the default database; each text's executions are counted under
# the database's "activities", which the "Queries Performance" result reads back. The answer is
# one COUNT(1) row holding the rows loaded into the first table.
_TAGGED_TABLE = re.compile(r"\b(?:FROM|STRAIGHT_JOIN(?:\s+WITH\s*\([^)]*\))?)\s+(%s)" % NAME_RE, re.IGNORECASE)


@raw_statement(r"\s*SELECT\s+/\*!(?P<tag>calibrate_\w+)\*/", writes=True)
def calibration_query(ctx, tag, sql):
    ctx.require_aggregator()
    db = getattr(ctx, "default_db", None)
    if db is None:
        raise SqlError(1046, "No database selected")
    database = ctx.database(db)
    names = [_unquote_name(n) for n in _TAGGED_TABLE.findall(sql)]
    tables = []
    for name in names:
        table = _object(ctx, db, "tables", name)
        if table is None:
            raise SqlError(1146, "Table '%s.%s' doesn't exist" % (db, name))
        tables.append(table)
    activities = database.setdefault("activities", {})
    activities[sql] = int(activities.get(sql, 0)) + 1
    return ["COUNT(1)"], [[str(int(tables[0].get("rows", 0)) if tables else 0)]]


def _single_value(ctx, sql):
    _, rows = select.run(ctx, sql, tokenize(sql))
    return rows[0][0] if rows else None


# "Partition And Topology": the four figures from the views the statement names.
@raw_statement(r"\s*SELECT\s+\(SELECT COUNT\(1\) FROM information_schema\.distributed_partitions "
               r"WHERE database_name = '(?P<db>\w+)'\) AS partitions,")
def calibration_topology(ctx, db, sql):
    partitions = _single_value(
        ctx, "SELECT COUNT(1) FROM information_schema.distributed_partitions WHERE database_name = '%s'" % db)
    leaves = _single_value(ctx, "SELECT COUNT(1) FROM information_schema.mv_nodes WHERE type = 'LEAF'")
    cores = _single_value(ctx, "SELECT SUM(num_cpus) FROM information_schema.mv_nodes WHERE type = 'LEAF'")
    ratio = "%.4f" % (int(cores) / int(partitions)) if cores is not None and int(partitions or 0) else None
    return ["partitions", "leaves", "cores", "ratio"], [[partitions, leaves, cores, ratio]]


_ROWCOUNT_PART = re.compile(r"SELECT\s+'(?P<label>[^']*)'\s+AS\s+table_name,\s*COUNT\(1\)\s+AS\s+rowcount\s+FROM\s+"
                            r"(?P<db>%s)\s*\.\s*(?P<table>%s)" % (NAME_RE, NAME_RE), re.IGNORECASE)


# "Rowcount": a UNION ALL of one COUNT(1) per table, the rows the loads added.
@raw_statement(r"\s*SELECT\s+'[^']*'\s+AS\s+table_name,\s*COUNT\(1\)\s+AS\s+rowcount\s+FROM\s")
def calibration_rowcount(ctx, sql):
    rows = []
    for m in _ROWCOUNT_PART.finditer(sql):
        db, name = _unquote_name(m.group("db")), _unquote_name(m.group("table"))
        ctx.database(db)
        table = _object(ctx, db, "tables", name)
        if table is None:
            raise SqlError(1146, "Table '%s.%s' doesn't exist" % (db, name))
        rows.append([m.group("label"), str(int(table.get("rows", 0)))])
    return ["table_name", "rowcount"], rows


_PERFORMANCE_COLUMNS = ["query_text", "database_name", "last_run", "avg_cpu_time_ms", "avg_cpu_wait_time_ms",
                        "avg_elapsed_time_ms", "avg_lock_time_ms", "avg_network_time_ms", "avg_disk_time_ms",
                        "avg_io_mb", "avg_network_mb", "avg_memory_mb", "avg_major_faults", "total_executions"]


# "Queries Performance": one row per tagged text that the database ran, its executions counted;
# the time figures are zero.
@raw_statement(r"\s*SELECT\s+SUBSTR\(REPLACE\(REPLACE\(q\.query_text, '\\n', ''\), '    ', ' '\), 6, 38\) "
               r"AS query_text,.*FROM information_schema\.mv_activities_cumulative a\s.*"
               r"a\.database_name = '(?P<db>\w+)'")
def calibration_performance(ctx, db, sql):
    database = ctx.cluster.database(db)
    activities = (database or {}).get("activities", {})
    now = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
    rows = []
    for text, count in activities.items():
        if "calibrate" not in text.lower():
            continue
        shown = text.replace("\n", "").replace("    ", " ")[5:43]
        rows.append([shown, db, now] + ["0.0000"] * 6 + ["0.00"] * 3 + ["0.0000", str(count)])
    rows.sort(key=lambda r: r[0])
    return _PERFORMANCE_COLUMNS, rows


# The blob-storage benchmark's database lives in an object store: DETACH keeps its data there and
# takes it out of the cluster (kept under "detachedDatabases"); OPTIMIZE TABLE … FULL is recorded.
@statement("DETACH DATABASE {name:db}", writes=True)
def detach_database(ctx, db):
    ctx.require_master()
    database = ctx.database(db)
    ctx.cluster.data["databases"].remove(database)
    ctx.cluster.data.setdefault("detachedDatabases", []).append(database)
    return None


@statement("OPTIMIZE TABLE {name:db} . {name:obj} [FULL]", writes=True)
def optimize_table(ctx, db, obj):
    ctx.require_aggregator()
    table = _object(ctx, db, "tables", obj)
    if table is None:
        raise SqlError(1146, "Table '%s.%s' doesn't exist" % (db, obj))
    table["optimized"] = int(table.get("optimized", 0)) + 1
    return None


# The blob-storage benchmark's scan of its table: the sums over the loaded rows, whose values
# this server does not keep (only the text lengths are known: ten letters a row).
@raw_statement(r"\s*SELECT\s+sum\(value\),\s*sum\(id\),\s*sum\(length\(text\)\)\s+FROM\s+(?P<db>%s)\s*\.\s*"
               r"(?P<table>%s)\s*$" % (NAME_RE, NAME_RE))
def blob_storage_scan(ctx, db, table, sql):
    ctx.require_aggregator()
    ctx.database(db)
    found = _object(ctx, db, "tables", table)
    if found is None:
        raise SqlError(1146, "Table '%s.%s' doesn't exist" % (db, table))
    rows = int(found.get("rows", 0))
    sums = ["0", "0", str(10 * rows)] if rows else [None, None, None]
    return ["sum(value)", "sum(id)", "sum(length(text))"], [sums]
