"""A node's dravik.cnf: the "server" section read and written as the node files hold it."""

import os
import posixpath

# Managed keys: default value, whether the path is relative to the .cnf directory (or to the
# data directory), and whether it is written only when it differs from its default.
MANAGED = {
    "auditlogsdir": {"default": "auditlogs", "rel": "cnf"},
    "plancachedir": {"default": "plancache", "rel": "cnf"},
    "datadir": {"default": "data", "rel": "cnf"},
    "port": {"default": "3306"},
    "tracelogsdir": {"default": "tracelogs", "rel": "cnf"},
    "pid_file": {"default": "dravikd.pid", "rel": "datadir"},
    "bind_address": {"default": "0.0.0.0"},
    "ssl_fips_mode": {"default": "OFF", "omit_default": True},
}

NODE_DIRS = ("datadir", "plancachedir", "tracelogsdir", "auditlogsdir")

# Engine variables that a configuration file cannot set.
NOT_SETTABLE_AT_STARTUP = frozenset("""
as_aggregator as_leaf aggregator_id compile_only forwarded_query sql_notes timestamp identity
trancount external_user proxy_user error_count warning_count session_lock have_ssl have_openssl
columnar_segment_rows dravik_version dravik_id dravik_version_hash dravik_version_date
dravik_build_flavor dravik_custom_build protocol_version system_time_zone version version_comment
version_compile_machine version_compile_os performance_schema character_set_system hostname
locked_in_memory have_query_cache query_cache_size query_cache_type internal_allow_leaf_alters
""".split())

USER_WARNING = (
    "; " + "-" * 72 + "\n"
    "; This configuration file is managed by dravikctl\n"
    "; WARNING: Do not manually update this file after the node has been created.\n"
    "; Use 'plenk-admin update-config' or 'dravik-ops dravik-update-config' to update it.\n"
    "; Refer to https://docs.quarnel.example/dravik-cnf for more information.\n"
    "; " + "-" * 72 + "\n"
)


def normalize_key(name):
    return name.lower().replace("-", "_")


def parse_server_section(text):
    """The keys of the "server" section in file order, names normalised; values as text."""
    values = {}
    in_server = False
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i].lstrip().lstrip("\ufeff")
        i += 1
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            end = line.rfind("]")
            if end < 0:
                raise ValueError("unclosed section: %s" % line)
            in_server = line[1:end] == "server"
            continue
        if not in_server:
            continue
        cut = min([p for p in (line.find("="), line.find(":")) if p >= 0], default=-1)
        if cut < 0:
            values[normalize_key(line.strip())] = "true"
            continue
        name = line[:cut].strip().strip("`").strip('"')
        value = line[cut + 1:].strip()
        if value.startswith('"""') or value.startswith("`"):
            quote = '"""' if value.startswith('"""') else "`"
            rest = value[len(quote):]
            while quote not in rest and i < len(lines):
                rest += "\n" + lines[i]
                i += 1
            value = rest[:rest.rfind(quote)] if quote in rest else rest
        else:
            for mark in ("#", ";"):
                if mark in value:
                    value = value[:value.index(mark)].strip()
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
                value = value[1:-1]
        values[normalize_key(name)] = value
    return values


def absolute(values, cnf_path):
    """Managed keys filled with defaults and their paths made absolute."""
    base = posixpath.dirname(cnf_path)
    out = dict(values)
    for key, spec in MANAGED.items():
        if not out.get(key):
            out[key] = spec["default"]
        if spec.get("rel") == "cnf":
            out[key] = posixpath.normpath(posixpath.join(base, out[key]))
    for key, spec in MANAGED.items():
        if spec.get("rel") == "datadir":
            out[key] = posixpath.normpath(posixpath.join(out["datadir"], out[key]))
    return out


def load(cnf_path):
    with open(cnf_path, encoding="utf-8") as f:
        return absolute(parse_server_section(f.read()), cnf_path)


def _relative(root, path):
    if path == root:
        return "."
    if path.startswith(root.rstrip("/") + "/"):
        return posixpath.relpath(path, root)
    return path


def render(values, cnf_path):
    """The whole file: the warning block, then the section with aligned keys."""
    base = posixpath.dirname(cnf_path)
    values = absolute(values, cnf_path)
    rows = []
    for key in sorted(MANAGED):
        spec = MANAGED[key]
        value = values[key]
        if spec.get("rel") == "cnf":
            value = _relative(base, value)
        elif spec.get("rel") == "datadir":
            value = _relative(values["datadir"], value)
        elif spec.get("omit_default") and value == spec["default"]:
            continue
        rows.append((key, value))
    for key in sorted(k for k in values if k not in MANAGED):
        rows.append((key, values[key]))

    def show_key(k):
        if any(c in k for c in '"=:'):
            return "`%s`" % k
        if "`" in k:
            return '"""%s"""' % k
        return k

    def show_value(v):
        if "\n" in v or "`" in v:
            return '"""%s"""' % v
        if "#" in v or ";" in v:
            return "`%s`" % v
        return v

    width = max([len(show_key(k)) for k, _ in rows], default=0)
    body = "".join("%s = %s\n" % (show_key(k).ljust(width), show_value(v)) for k, v in rows)
    return USER_WARNING + "[server]\n" + body + "\n"


def write(cnf_path, values, owner=None):
    from .util import atomic_write
    atomic_write(cnf_path, render(values, cnf_path), mode=0o640, owner=owner)


def node_dirs(values):
    return [values[k] for k in NODE_DIRS]


def make_dirs(values, owner=None):
    for d in node_dirs(values):
        os.makedirs(d, exist_ok=True)
        if owner is not None and os.geteuid() == 0:
            os.chown(d, owner[0], owner[1])
