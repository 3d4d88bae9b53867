"""The command line of the simulated dravikctl: parsing, API-version gates, privileges,
injected failures and latency, output, and the call log.

  dravikctl [--json] [--yes] [--config PATH] [--verbose-json] SUBCOMMAND [FLAGS...]

Global flags may also follow the subcommand, as the node service units write them. A
subcommand or flag that is newer than the host's configured API version is unknown, exactly
as an older dravikctl would say, so a program that gates a feature wrongly fails.
"""

import json
import os
import pwd
import re
import sys
import time

from . import settings as settings_mod
from .util import SimError, fail, go_json, iso_now, parse_duration

ANYONE, GROUP, USER = 0, 1, 2
# What dravikctl adds when reading needs its group; plenk-report looks for the whole text.
GROUP_READ_ACCESS = ("dravikctl is configured to require that users be in the '%s' group for read access. Please "
                     "rerun the command as a user in this group or the root user (for more information, see "
                     "https://docs.quarneldb.com/db/latest/reference/dravikctl-reference/read-access/)")
PRIVILEGE_TEXT = {GROUP: "as root or as a member of the group of user %s", USER: "as root or as user %s"}
VERBOSE_JSON_API = 16
# Releases whose envelope and detailed update-config output the programs must not ask for.
BROKEN_ENVELOPE_VERSIONS = ("7.5.13", "7.5.14", "7.6.4", "7.6.5")
BROKEN_DETAILED_OUTPUT_VERSIONS = ("7.5.13", "7.6.4")


class Flag:
    def __init__(self, name, kind=str, api=1, api_max=None, default=None):
        self.name = name
        self.kind = kind
        self.api = api
        self.api_max = api_max
        self.default = default

    def known_at(self, api):
        return api >= self.api and (self.api_max is None or api <= self.api_max)


class Command:
    def __init__(self, name, handler, privilege, changes, api, flags, required):
        self.name = name
        self.handler = handler
        self.privilege = privilege
        self.changes = changes
        self.api = api
        self.flags = {f.name: f for f in flags}
        self.required = required


COMMANDS = {}


def command(name, privilege=GROUP, changes=False, api=1, flags=(), required=()):
    """Registers a subcommand: who may run it, whether it asks for confirmation, its API gate."""
    def register(handler):
        COMMANDS[name] = Command(name, handler, privilege, changes, api, flags, required)
        return handler
    return register


GLOBAL_FLAGS = {"json": Flag("json", bool), "yes": Flag("yes", bool), "config": Flag("config"),
                "verbose-json": Flag("verbose-json", bool, api=VERBOSE_JSON_API),
                "help": Flag("help", bool)}


class Invocation:
    """One parsed call: the subcommand, its flag values, and what the handler needs."""

    def __init__(self, settings, argv):
        self.settings = settings
        self.argv = argv
        self.command = None
        self.flags = {}
        self.given = set()
        self.messages = []
        self._files = None
        self._host = None

    def flag(self, name):
        return self.flags.get(name)

    def has(self, name):
        return name in self.given

    @property
    def api(self):
        return self.settings.api_version

    def files(self):
        if self._files is None:
            from .hostfiles import HostFiles
            self._files = HostFiles(self.settings, self.flags.get("config"))
        return self._files

    def host(self):
        if self._host is None:
            from .host import Host
            self._host = Host(self.settings, self.files())
        return self._host

    def say(self, text):
        """A message of the --verbose-json envelope."""
        self.messages.append(text)


def _parse_value(flag, text):
    if flag.kind is bool:
        low = text.lower()
        if low in ("1", "t", "true"):
            return True
        if low in ("0", "f", "false"):
            return False
        fail('invalid argument "%s" for "--%s" flag: strconv.ParseBool: parsing "%s": invalid syntax' % (text, flag.name, text))
    if flag.kind is int:
        if not re.fullmatch(r"[+-]?[0-9]+", text):
            fail('invalid argument "%s" for "--%s" flag: strconv.ParseInt: parsing "%s": invalid syntax' % (text, flag.name, text))
        return int(text)
    if flag.kind == "duration":
        try:
            return parse_duration(text)
        except ValueError as err:
            fail('invalid argument "%s" for "--%s" flag: %s' % (text, flag.name, err))
    return text


def parse(inv):
    api = inv.api
    args = inv.argv[1:]
    known_commands = {n: c for n, c in COMMANDS.items() if api >= c.api}
    i = 0
    positional = []
    while i < len(args):
        arg = args[i]
        i += 1
        if arg == "--":
            positional.extend(args[i:])
            break
        if not arg.startswith("-") or arg == "-":
            if inv.command is None:
                if arg not in known_commands:
                    raise SimError('Error: unknown command "%s" for "dravikctl"\nRun \'dravikctl --help\' for usage.\n' % arg)
                inv.command = known_commands[arg]
            else:
                positional.append(arg)
            continue
        if not arg.startswith("--"):
            fail("unknown shorthand flag: '%s' in %s" % (arg[1:2], arg))
        name, eq, value = arg[2:].partition("=")
        flag = GLOBAL_FLAGS.get(name)
        if flag is None and inv.command is not None:
            flag = inv.command.flags.get(name)
        if flag is None or not flag.known_at(api):
            fail("unknown flag: --%s" % name)
        if flag.kind is bool:
            inv.flags[name] = _parse_value(flag, value) if eq else True
        else:
            if not eq:
                if i >= len(args):
                    fail("flag needs an argument: --%s" % name)
                value = args[i]
                i += 1
            inv.flags[name] = _parse_value(flag, value)
        inv.given.add(name)
    if inv.flags.get("help"):
        raise SimError("", 0, stdout="Usage:\n  dravikctl [command]\n")
    if inv.command is None:
        raise SimError("", 0, stdout="dravikctl (simulated) controls the Quarnel DB nodes of this host.\n")
    if positional:
        fail('unknown command "%s" for "dravikctl %s"' % (positional[0], inv.command.name))
    for name in inv.command.required:
        if name not in inv.given:
            fail('required flag(s) "%s" not set' % name)
    for name, flag in inv.command.flags.items():
        if name not in inv.flags and flag.known_at(api):
            inv.flags[name] = flag.default
    if inv.flags.get("verbose-json") and inv.settings.version.startswith(BROKEN_ENVELOPE_VERSIONS):
        fail("unknown flag: --verbose-json")
    if inv.flags.get("detailed-output") and inv.settings.version.startswith(BROKEN_DETAILED_OUTPUT_VERSIONS):
        fail("unknown flag: --detailed-output")


# ---------------------------------------------------------------- privileges

def caller():
    uid = os.getuid()
    try:
        name = pwd.getpwuid(uid).pw_name
    except KeyError:
        name = str(uid)
    return uid, os.getgid(), sorted(set(os.getgroups()) | {os.getgid()}), name


def check_privilege(inv):
    level = inv.command.privilege
    if level == ANYONE:
        return
    uid, _, groups, _ = caller()
    if uid == 0:
        return
    files = inv.files()
    ids = files.user_ids()
    if ids is not None:
        if level == GROUP and ids[1] in groups:
            return
        if ids[0] == uid:
            return
    message = "insufficient privileges: 'dravikctl %s' must be run %s" % (inv.command.name, PRIVILEGE_TEXT[level] % files.user)
    if level == GROUP:
        message += ": " + GROUP_READ_ACCESS % files.user
    fail(message)


# ---------------------------------------------------------------- injected failures and latency

def _rule_matches(rule, inv):
    m = rule.get("match", {})
    if m.get("subcommand") not in (None, "*", inv.command.name):
        return False
    sql = inv.flags.get("sql") if inv.command.name == "query" else None
    norm = " ".join(sql.split()).rstrip(";").strip() if sql is not None else None
    if "sql" in m and (norm is None or norm.lower() != " ".join(m["sql"].split()).rstrip(";").strip().lower()):
        return False
    if "sqlContains" in m and (sql is None or m["sqlContains"].lower() not in sql.lower()):
        return False
    if "sqlRegex" in m and (sql is None or not re.search(m["sqlRegex"], sql, re.IGNORECASE | re.DOTALL)):
        return False
    if "dravikId" in m and not str(inv.flags.get("dravik-id") or "").startswith(m["dravikId"]):
        return False
    for item in m.get("argvContains", []):
        if item not in inv.argv[1:]:
            return False
    if "user" in m and caller()[3] != m["user"]:
        return False
    return True


def _rule_id(rule):
    return rule.get("id") or json.dumps(rule, sort_keys=True)


def apply_injections(inv):
    """The first matching rule that has not run out: its delay, then its failure if it has one."""
    rules = inv.settings.inject
    delay = float(inv.settings.latency.get(inv.command.name, inv.settings.latency.get("*", 0)))
    chosen = None
    if rules:
        from .util import FileLock, read_json, write_shared_json
        counts_path = os.path.join(inv.settings.state_dir, "inject-counts.json")
        with FileLock(os.path.join(inv.settings.state_dir, "inject.lock")):
            counts = read_json(counts_path, {}) or {}
            for rule in rules:
                if not _rule_matches(rule, inv):
                    continue
                key = _rule_id(rule)
                times = int(rule.get("times", 0))
                if times and counts.get(key, 0) >= times:
                    continue
                counts[key] = counts.get(key, 0) + 1
                write_shared_json(counts_path, counts)
                chosen = rule
                break
    if chosen is not None:
        delay += float(chosen.get("delaySeconds", 0))
        inv.delay_after = float(chosen.get("delayAfterSeconds", 0))
    row_timeout = inv.flags.get("row-timeout") if inv.command.name == "query" else None
    if row_timeout and delay > row_timeout:
        time.sleep(row_timeout)
        fail("took too long to fetch query result row")
    if delay > 0:
        time.sleep(delay)
    if chosen is not None and ("exitStatus" in chosen or "stderr" in chosen or "stdout" in chosen):
        status = int(chosen.get("exitStatus", 1))
        raise SimError(chosen.get("stderr", ""), status, stdout=chosen.get("stdout", ""))


# ---------------------------------------------------------------- confirmation and output

def confirm(inv):
    if not inv.command.changes or inv.flags.get("yes"):
        return
    if inv.flags.get("json"):
        fail("Changes aborted. --json must be used with --yes to skip user prompts and proceed with changes.")
    sys.stdout.write("dravikctl is about to run '%s'.\nWould you like to continue? [y/N]: " % inv.command.name)
    sys.stdout.flush()
    answer = sys.stdin.readline().strip().lower()
    if answer not in ("y", "yes"):
        fail("Changes aborted.")


def render_text(record):
    """The human form, for runs without --json (the node service units run so)."""
    if record is None or record == {}:
        return "Operation completed successfully\n"
    if "nodes" in record and isinstance(record["nodes"], list) and record["nodes"] and "dravikId" in record["nodes"][0]:
        lines = ["%s  %s  %s  %s" % (n["dravikId"], n["role"], n["port"], n["processState"]) for n in record["nodes"]]
        return "\n".join(lines) + "\n"
    if set(record) <= {"version", "commitHash"} and isinstance(record.get("version"), str) and "commitHash" in record:
        return "Version: %s\nCommit: %s\n" % (record.get("version", ""), record.get("commitHash", ""))
    return "".join("%s: %s\n" % (k, json.dumps(v) if not isinstance(v, str) else v) for k, v in record.items())


def emit(inv, record):
    if record is None:
        record = {}
    if inv.flags.get("verbose-json"):
        import base64
        envelope = {"output": base64.b64encode(go_json(record).encode()).decode(), "messages": inv.messages}
        return go_json(envelope)
    if inv.flags.get("json"):
        return go_json(record)
    return render_text(record)


# ---------------------------------------------------------------- the call log

def _masked_argv(argv):
    out = list(argv)
    for i, arg in enumerate(out):
        if arg == "--password" and i + 1 < len(out):
            out[i + 1] = "*****"
        elif arg.startswith("--password="):
            out[i] = "--password=*****"
    return out


def _visible(text):
    """Bytes of an argument that are not UTF-8 (kept by Python as lone surrogates) written as \\xNN."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


def log_call(settings, argv, status, started, stderr):
    uid, gid, groups, name = caller()
    entry = {
        "time": iso_now(),
        "host": settings.hostname,
        "user": name,
        "uid": uid,
        "euid": os.geteuid(),
        "gid": gid,
        "groups": groups,
        "pid": os.getpid(),
        "sid": os.getsid(0),
        "argv": [_visible(a) for a in _masked_argv(argv)],
        "exitStatus": status,
        "durationMs": int((time.monotonic() - started) * 1000),
    }
    if status != 0 and stderr:
        entry["stderr"] = _visible(stderr[-2000:])
    line = (json.dumps(entry, ensure_ascii=False) + "\n").encode()
    try:
        from .util import FileLock, ensure_dir
        ensure_dir(os.path.dirname(settings.call_log) or ".")
        with FileLock(settings.call_log + ".lock"):
            old = os.umask(0)
            try:
                fd = os.open(settings.call_log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
            finally:
                os.umask(old)
            try:
                os.write(fd, line)
            finally:
                os.close(fd)
    except (OSError, SimError) as err:
        sys.stderr.write("dravikctl (simulated): cannot write the call log %s: %s\n" % (settings.call_log, err))


# ---------------------------------------------------------------- main

def run(inv):
    parse(inv)
    check_privilege(inv)
    apply_injections(inv)
    confirm(inv)
    record = inv.command.handler(inv)
    if getattr(inv, "delay_after", 0) > 0:
        time.sleep(inv.delay_after)  # the work is done; its answer comes late
    return emit(inv, record)


def main(argv, settings_path=None, overrides=None):
    from . import commands, topology
    assert commands and topology  # importing them registers the subcommands
    started = time.monotonic()
    argv = list(argv)
    settings = None
    status, out, err = 0, "", ""
    try:
        settings = settings_mod.load(settings_path or settings_mod.DEFAULT_PATH, argv[0], overrides)
        out = run(Invocation(settings, argv))
    except SimError as failure:
        status, out, err = failure.exit_status, failure.stdout, failure.stderr
    except BrokenPipeError:
        status = 1
    except Exception:  # a fault of the double itself: say so plainly, and still log the call
        import traceback
        status, out, err = 1, "", "dravikctl (simulated): internal error:\n" + traceback.format_exc()
    if out:
        sys.stdout.write(out)
        sys.stdout.flush()
    if err:
        sys.stderr.write(err)
        sys.stderr.flush()
    if settings is not None:
        log_call(settings, argv, status, started, err)
    return status
