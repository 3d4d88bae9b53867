"""The information_schema views, built from the cluster state for the answering node.

Each view is a function of the context returning (columns, rows); a row maps each column to
text or None (SQL NULL). Columns that the server added in a version appear from that version on.
"""

import os

NULL = None
ROLE_TYPE = {"MA": "MA", "CA": "CA", "LEAF": "LEAF"}


def _node_figures(ctx, member, entry):
    mv = (entry or {}).get("mv", {})
    memory = int((entry or {}).get("memoryMB", ctx.settings.memory_mb))
    online = ctx.cluster.member_state(member) == "online" if member else bool(entry and ctx.cluster.running(entry))
    figures = {
        "NUM_CPUS": str((entry or {}).get("numCpus", ctx.settings.num_cpus)) if entry else NULL,
        "MAX_MEMORY_MB": str(memory * 9 // 10) if entry else NULL,
        "MAX_TABLE_MEMORY_MB": str(memory * 8 // 10) if entry else NULL,
        "MEMORY_USED_MB": ("512" if online else "0") if entry else NULL,
        "TABLE_MEMORY_USED_MB": ("64" if online else "0") if entry else NULL,
        "TOTAL_DATA_DISK_MB": "102400" if entry else NULL,
        "AVAILABLE_DATA_DISK_MB": "81920" if entry else NULL,
        "UPTIME": ctx.uptime(entry) if entry else NULL,
        "VERSION": (entry or {}).get("version", NULL),
    }
    figures.update({k: (None if v is None else str(v)) for k, v in mv.items()})
    return figures


def _node_columns(ctx, first):
    cols = [first, "IP_ADDR", "PORT", "EXTERNAL_HOST", "EXTERNAL_PORT", "TYPE", "STATE", "AVAILABILITY_GROUP",
            "NUM_CPUS", "MAX_MEMORY_MB", "MAX_TABLE_MEMORY_MB", "MEMORY_USED_MB", "TABLE_MEMORY_USED_MB",
            "TOTAL_DATA_DISK_MB", "AVAILABLE_DATA_DISK_MB", "UPTIME", "VERSION"]
    if not ctx.at_least(6, 7, 0):
        for c in ("MAX_TABLE_MEMORY_MB", "TABLE_MEMORY_USED_MB", "TOTAL_DATA_DISK_MB", "AVAILABLE_DATA_DISK_MB"):
            cols.remove(c)
    if not ctx.at_least(6, 7, 18):
        cols.remove("UPTIME")
    return cols


def _member_row(ctx, member, first):
    entry = ctx.cluster.member_node(member)
    row = {
        first: member["nodeId"],
        "IP_ADDR": member["host"],
        "PORT": str(member["port"]),
        "EXTERNAL_HOST": NULL,
        "EXTERNAL_PORT": NULL,
        "TYPE": ROLE_TYPE[member["role"]],
        "STATE": ctx.cluster.member_state(member),
        "AVAILABILITY_GROUP": str(member["availabilityGroup"]) if member["role"] == "LEAF" else NULL,
    }
    row.update(_node_figures(ctx, member, entry))
    return row


def mv_nodes(ctx):
    cols = _node_columns(ctx, "ID")
    if ctx.member is None:
        return cols, []  # a node outside the cluster knows no cluster nodes
    return cols, [_member_row(ctx, m, "ID") for m in ctx.cluster.members()]


def lmv_nodes(ctx):
    cols = _node_columns(ctx, "NODE_ID")
    if ctx.member is not None:
        return cols, [_member_row(ctx, ctx.member, "NODE_ID")]
    row = {c: NULL for c in cols}
    row.update({"IP_ADDR": ctx.settings.hostname, "PORT": str(ctx.node.port), "STATE": "online"})
    return cols, [row]


def distributed_databases(ctx):
    cluster_col = "CLUSTER_ID" if ctx.at_least(6, 7, 0) else "CLUSTER_PARTITIONS"
    cols = ["DATABASE_ID", "DATABASE_NAME", "NUM_PARTITIONS", "NUM_SUB_PARTITIONS", cluster_col,
            "REMOTE_NAME", "IS_SYNC", "IS_SYNC_DURABILITY", "IS_PAUSED"]
    rows = []
    for db in ctx.cluster.data["databases"]:
        rows.append({
            "DATABASE_ID": db["id"], "DATABASE_NAME": db["name"], "NUM_PARTITIONS": str(db["numPartitions"]),
            "NUM_SUB_PARTITIONS": str(int(db["numPartitions"]) * 8), cluster_col: db.get("clusterId", "0"),
            "REMOTE_NAME": db.get("remoteName", ""), "IS_SYNC": db.get("isSync", "1"),
            "IS_SYNC_DURABILITY": db.get("isSyncDurability", "0"), "IS_PAUSED": db.get("isPaused", "0"),
        })
    return cols, rows


def distributed_partitions(ctx):
    cols = ["DATABASE_ID", "DATABASE_NAME", "ORDINAL", "HOST", "PORT", "ROLE", "LOCKED", "NODE_ID",
            "IS_OFFLINE", "SYNC_DESIRED", "TERM", "INSTANCE_ID"]
    rows = []
    for db in ctx.cluster.data["databases"]:
        for i, p in enumerate(db["partitions"]):
            member = ctx.cluster.member_at([p["host"]], p["port"])
            rows.append({
                "DATABASE_ID": db["id"], "DATABASE_NAME": db["name"], "ORDINAL": str(p["ordinal"]),
                "HOST": p["host"], "PORT": str(p["port"]), "ROLE": p["role"], "LOCKED": "0",
                "NODE_ID": member["nodeId"] if member else NULL,
                "IS_OFFLINE": "0" if ctx.cluster.partition_available(p) else "1",
                "SYNC_DESIRED": "1" if p["role"] == "Slave" else "0", "TERM": "1", "INSTANCE_ID": str(i + 1),
            })
    return cols, rows


def account(user):
    return "'%s'@'%s'" % (user["user"], user.get("host", "%"))


def user_privileges(ctx):
    cols = ["GRANTEE", "PRIVILEGE_TYPE", "IS_GRANTABLE"]
    rows = []
    for user in ctx.cluster.data["users"]:
        for priv in user.get("privileges", []):
            kind, grantable = (priv, "YES" if user["user"] == "root" else "NO") if isinstance(priv, str) \
                else (priv["type"], priv.get("grantable", "NO"))
            rows.append({"GRANTEE": account(user), "PRIVILEGE_TYPE": kind, "IS_GRANTABLE": grantable})
    return cols, rows


def users_groups(ctx):
    cols = ["USER", "GROUP"]
    rows = []
    for name, group in sorted(ctx.cluster.data["groups"].items()):
        for user in group.get("users", []):
            rows.append({"USER": user, "GROUP": name})
    return cols, rows


def columnar_segments(ctx):
    cols = ["DATABASE_NAME", "TABLE_NAME", "COLUMN_NAME", "NODE_ID", "ROWS_COUNT", "SEGMENT_ID"]
    rows = []
    for i, seg in enumerate(ctx.cluster.data.get("segments", [])):
        rows.append({"DATABASE_NAME": seg["database"], "TABLE_NAME": seg["table"], "COLUMN_NAME": seg["column"],
                     "NODE_ID": str(seg["nodeId"]), "ROWS_COUNT": str(seg["rows"]), "SEGMENT_ID": str(i + 1)})
    return cols, rows


def schemata(ctx):
    cols = ["CATALOG_NAME", "SCHEMA_NAME", "DEFAULT_CHARACTER_SET_NAME", "DEFAULT_COLLATION_NAME", "SQL_PATH"]
    names = ["cluster", "information_schema"] + [db["name"] for db in ctx.cluster.data["databases"]]
    return cols, [{"CATALOG_NAME": "def", "SCHEMA_NAME": name, "DEFAULT_CHARACTER_SET_NAME": "utf8mb4",
                   "DEFAULT_COLLATION_NAME": "utf8mb4_general_ci", "SQL_PATH": NULL} for name in names]


def tables_view(ctx):
    cols = ["TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE", "ENGINE"]
    rows = []
    for db in ctx.cluster.data["databases"]:
        for kind, objects in (("BASE TABLE", db.get("tables", [])), ("VIEW", db.get("views", []))):
            for obj in objects:
                rows.append({"TABLE_CATALOG": "def", "TABLE_SCHEMA": db["name"], "TABLE_NAME": obj["name"],
                             "TABLE_TYPE": kind, "ENGINE": obj.get("storage", "COLUMNSTORE") if kind != "VIEW" else NULL})
    # A leaf also holds a database per partition copy placed on it ("<db>_<ordinal>") with the
    # database's tables, and those its copy kept of tables dropped while it was away (the copy's
    # "orphanTables", names).
    member = ctx.member
    if member is not None and member["role"] == "LEAF":
        for db in ctx.cluster.data["databases"]:
            for p in db["partitions"]:
                if p["host"] != member["host"] or int(p["port"]) != int(member["port"]):
                    continue
                schema = "%s_%s" % (db["name"], p["ordinal"])
                for name in [t["name"] for t in db.get("tables", [])] + list(p.get("orphanTables", [])):
                    rows.append({"TABLE_CATALOG": "def", "TABLE_SCHEMA": schema, "TABLE_NAME": name,
                                 "TABLE_TYPE": "BASE TABLE", "ENGINE": "COLUMNSTORE"})
    return cols, rows


def routines(ctx):
    cols = ["SPECIFIC_NAME", "ROUTINE_CATALOG", "ROUTINE_SCHEMA", "ROUTINE_NAME", "ROUTINE_TYPE", "DEFINER"]
    rows = []
    for db in ctx.cluster.data["databases"]:
        for kind, objects in (("PROCEDURE", db.get("procedures", [])), ("FUNCTION", db.get("functions", []))):
            for obj in objects:
                rows.append({"SPECIFIC_NAME": obj["name"], "ROUTINE_CATALOG": "def", "ROUTINE_SCHEMA": db["name"],
                             "ROUTINE_NAME": obj["name"], "ROUTINE_TYPE": kind, "DEFINER": "root@%"})
    return cols, rows


def pipelines(ctx):
    cols = ["DATABASE_NAME", "PIPELINE_NAME", "CONFIG_JSON", "STATE", "SKIPPED_BATCH_PARTITIONS"]
    rows = []
    for db in ctx.cluster.data["databases"]:
        for obj in db.get("pipelines", []):
            rows.append({"DATABASE_NAME": db["name"], "PIPELINE_NAME": obj["name"], "CONFIG_JSON": "{}",
                         "STATE": obj.get("state", "Stopped"), "SKIPPED_BATCH_PARTITIONS": "0"})
    return cols, rows


def _stored(name, cols):
    """A view whose rows a test puts in the cluster state under "views" (each row a map of some columns).
    A row with "onNode" ("host:port") is answered by that node only, as a node's own process list."""
    def view(ctx):
        rows = [row for row in ctx.cluster.data.get("views", {}).get(name, [])
                if row.get("onNode") in (None, ctx.node_key())]
        return cols, [{c: row.get(c) for c in cols} for row in rows]
    return view


index_statistics = _stored("INDEX_STATISTICS", ["DATABASE_NAME", "TABLE_NAME", "INDEX_NAME", "ROWS_READ"])
statistics = _stored("STATISTICS", ["TABLE_SCHEMA", "TABLE_NAME", "INDEX_NAME", "COLUMN_NAME", "CARDINALITY"])
table_statistics = _stored("TABLE_STATISTICS", ["DATABASE_NAME", "TABLE_NAME", "ORDINAL", "ROWS", "MEMORY_USE"])
processlist = _stored("PROCESSLIST", ["ID", "USER", "HOST", "DB", "COMMAND", "TIME", "STATE", "INFO"])
mv_aggregated_replication_status = _stored("MV_AGGREGATED_REPLICATION_STATUS",
                                           ["DATABASE_NAME", "PRIMARY_STATE", "REPLICATION_LAG", "IS_DR",
                                            "LSN_LAG", "ESTIMATED_CATCHUP_TIME_S"])
mv_backup_history = _stored("MV_BACKUP_HISTORY", ["BACKUP_ID", "DATABASE_NAME", "STATUS", "BACKUP_PATH"])
mv_blocked_queries = _stored("MV_BLOCKED_QUERIES", ["ID", "NODE_ID", "QUERY_TEXT", "BLOCKING_TYPE"])
mv_events = _stored("MV_EVENTS", ["ORIGIN_NODE_ID", "EVENT_TIME", "SEVERITY", "EVENT_TYPE", "DETAILS"])
mv_queries = _stored("MV_QUERIES", ["ACTIVITY_NAME", "QUERY_TEXT", "PLAN_WARNINGS"])
pipelines_batches = _stored("PIPELINES_BATCHES", ["DATABASE_NAME", "PIPELINE_NAME", "BATCH_ID", "BATCH_STATE"])
pipelines_cursors = _stored("PIPELINES_CURSORS", ["DATABASE_NAME", "PIPELINE_NAME", "SOURCE_PARTITION_ID", "CURSOR_OFFSET"])
pipelines_errors = _stored("PIPELINES_ERRORS", ["DATABASE_NAME", "PIPELINE_NAME", "ERROR_CODE", "ERROR_MESSAGE"])
# The calibration's blob storage figures.
mv_cached_blobs = _stored("MV_CACHED_BLOBS", ["DATABASE_NAME", "NODE_ID", "SIZE", "STATUS"])


def _sampled(name, cols):
    """A stored view whose answers a test may also script: a list of row lists under "viewSamples"
    → name in the cluster state, one answered per read, in order, the last one again once all are
    read. Reads are counted per host (stateDir/view-samples.json), so that the samples follow the
    order in which the host was asked."""
    stored = _stored(name, cols)

    def view(ctx):
        samples = ctx.cluster.data.get("viewSamples", {}).get(name)
        if not samples:
            return stored(ctx)
        from ..util import FileLock, read_json, write_shared_json
        state_dir = ctx.settings.state_dir
        with FileLock(os.path.join(state_dir, "view-samples.lock")):
            path = os.path.join(state_dir, "view-samples.json")
            counts = read_json(path, {}) or {}
            index = int(counts.get(name, 0))
            counts[name] = index + 1
            write_shared_json(path, counts)
        rows = samples[min(index, len(samples) - 1)]
        return cols, [{c: row.get(c) for c in cols} for row in rows]
    return view


mv_sinkless_status_extended = _sampled("MV_SINKLESS_STATUS_EXTENDED",
                                       ["DATABASE_NAME", "NODE_ID", "UPLOAD_QUEUE_WAIT_SECS", "UPLOAD_MB_PER_SEC",
                                        "BLOB_CACHE_DOWNLOAD_MB_PER_SEC", "BLOB_CACHE_EVICTION_MB_PER_SEC"])


VIEWS = {
    "MV_NODES": mv_nodes,
    "LMV_NODES": lmv_nodes,
    "DISTRIBUTED_DATABASES": distributed_databases,
    "DISTRIBUTED_PARTITIONS": distributed_partitions,
    "USER_PRIVILEGES": user_privileges,
    "USERS_GROUPS": users_groups,
    "COLUMNAR_SEGMENTS": columnar_segments,
    "SCHEMATA": schemata,
    "TABLES": tables_view,
    "ROUTINES": routines,
    "PIPELINES": pipelines,
    "INDEX_STATISTICS": index_statistics,
    "STATISTICS": statistics,
    "TABLE_STATISTICS": table_statistics,
    "PROCESSLIST": processlist,
    "MV_AGGREGATED_REPLICATION_STATUS": mv_aggregated_replication_status,
    "MV_BACKUP_HISTORY": mv_backup_history,
    "MV_BLOCKED_QUERIES": mv_blocked_queries,
    "MV_EVENTS": mv_events,
    "MV_QUERIES": mv_queries,
    "PIPELINES_BATCHES": pipelines_batches,
    "PIPELINES_CURSORS": pipelines_cursors,
    "PIPELINES_ERRORS": pipelines_errors,
    "MV_CACHED_BLOBS": mv_cached_blobs,
    "MV_SINKLESS_STATUS_EXTENDED": mv_sinkless_status_extended,
}
