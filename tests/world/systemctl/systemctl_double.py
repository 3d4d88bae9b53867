"""The test world's `systemctl` and `journalctl`: a stand-in for systemd on hosts that run none.

One state directory per host holds everything (see README.md):
  settings.json   what tests choose: rules (chosen answers), canned journal lines, unit dirs
  state.json      unit states (active, inactive, failed), enablement, main pids, rule counters
  calls.jsonl     one JSON line per call of either program
  journal/        what each unit's commands printed, one file per unit

Units are read from the unit files in the unit directories, so a unit runs what the programs
wrote: ExecStart and ExecStop with systemd's specifiers (%i, %I, %n, %p, %%), EnvironmentFile
("-" prefix: may be missing) and Environment, User, Type (oneshot runs to its end, any other
type leaves its process running) and RemainAfterExit.
"""

import fcntl
import json
import os
import pwd
import re
import shlex
import signal
import subprocess
import sys
import time

DEFAULT_UNIT_DIRS = ["/etc/systemd/system", "/run/systemd/system", "/lib/systemd/system"]
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
PRIVILEGED = {"start", "stop", "restart", "enable", "disable", "daemon-reload", "unmask", "mask",
              "reload", "try-restart", "reset-failed"}
EXIT_NOT_ACTIVE = 3
EXIT_ACCESS_DENIED = 4
EXIT_NO_UNIT = 5


# ---------------------------------------------------------------- bookkeeping files

class Paths:
    def __init__(self, state_dir):
        self.dir = state_dir
        self.settings = os.path.join(state_dir, "settings.json")
        self.state = os.path.join(state_dir, "state.json")
        self.lock = os.path.join(state_dir, "state.lock")
        self.calls = os.path.join(state_dir, "calls.jsonl")
        self.journal = os.path.join(state_dir, "journal")

    def journal_file(self, unit):
        return os.path.join(self.journal, unit.replace("/", "_") + ".log")


def _read_json(path, default):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default
    except ValueError:
        return default


def _write_shared(path, text):
    """Rewrites a bookkeeping file in place, so that every caller (root or not) may rewrite it in
    a directory where it may not create files; callers hold the state lock."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    try:
        try:
            os.fchmod(fd, 0o666)
        except PermissionError:
            pass
        os.write(fd, text.encode())
    finally:
        os.close(fd)


def _append_shared(path, line):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, line.encode())
    finally:
        os.close(fd)
    try:
        os.chmod(path, 0o666)
    except PermissionError:
        pass


class State:
    """state.json under an exclusive lock for the span of a `with` block."""

    def __init__(self, paths):
        self.paths = paths

    def __enter__(self):
        self.fd = os.open(self.paths.lock, os.O_RDWR | os.O_CREAT, 0o666)
        try:
            os.fchmod(self.fd, 0o666)
        except PermissionError:
            pass
        deadline = time.monotonic() + 30
        while True:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    os.close(self.fd)
                    raise RuntimeError("state lock %s held too long" % self.paths.lock)
                time.sleep(0.01)
        self.data = _read_json(self.paths.state, {})
        self.before = json.dumps(self.data, sort_keys=True)
        self.data.setdefault("units", {})
        self.data.setdefault("ruleCounts", {})
        return self

    def unit(self, name, settings, keep=True):
        """A unit's record; one not seen before starts in its chosen state (kept only when keep)."""
        units = self.data["units"]
        if name in units:
            return units[name]
        record = {"state": settings.get("states", {}).get(name, "inactive"), "enabled": False}
        if keep:
            units[name] = record
        return record

    def __exit__(self, *exc):
        try:
            if json.dumps(self.data, sort_keys=True) != self.before:
                _write_shared(self.paths.state, json.dumps(self.data, indent=1, sort_keys=True) + "\n")
        finally:
            os.close(self.fd)
        return False


def _user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def _log_call(paths, program, argv, status, started):
    entry = {"time": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()) + ".%03dZ" % (int(time.time() * 1000) % 1000),
             "program": program, "argv": [program] + list(argv[1:]), "user": _user_name(os.getuid()),
             "uid": os.getuid(), "euid": os.geteuid(), "exitStatus": status,
             "durationMs": int((time.monotonic() - started) * 1000)}
    _append_shared(paths.calls, json.dumps(entry) + "\n")


# ---------------------------------------------------------------- unit files

def unit_name(word):
    """systemctl's reading of a unit argument: a name without a type suffix is a service."""
    if re.search(r"\.(service|socket|target|timer|mount|path|slice|scope)$", word):
        return word
    return word + ".service"


def parse_unit_file(text):
    """The sections of a unit file: {section: [(name, value), ...]} in file order."""
    sections = {}
    current = None
    pending = ""
    for raw in text.splitlines():
        line = pending + raw.strip()
        pending = ""
        if line.endswith("\\"):
            pending = line[:-1] + " "
            continue
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], [])
            continue
        if current is None or "=" not in line:
            continue
        name, _, value = line.partition("=")
        current.append((name.strip(), value.strip()))
    return sections


class Unit:
    def __init__(self, name, path, sections):
        self.name = name
        self.path = path
        self.sections = sections
        base = name.rsplit(".", 1)[0]
        self.prefix, _, self.instance = base.partition("@")

    def options(self, section, option):
        return [v for n, v in self.sections.get(section, []) if n == option]

    def option(self, section, option, default=""):
        values = self.options(section, option)
        return values[-1] if values else default

    def description(self):
        return self.expand(self.option("Unit", "Description", self.name))

    def expand(self, text):
        """systemd's specifiers of the unit's name."""
        table = {"i": self.instance, "I": self.instance, "n": self.name, "N": self.name.rsplit(".", 1)[0],
                 "p": self.prefix, "P": self.prefix, "%": "%"}
        return re.sub(r"%(.)", lambda m: table.get(m.group(1), m.group(0)), text)


def find_unit(name, settings):
    """The unit file of a unit; an instance of a template reads the template's file."""
    dirs = settings.get("unitDirs") or DEFAULT_UNIT_DIRS
    candidates = [name]
    if "@" in name:
        prefix, _, rest = name.partition("@")
        candidates.append(prefix + "@." + rest.rsplit(".", 1)[-1])
    for candidate in candidates:
        for d in dirs:
            path = os.path.join(d, candidate)
            if os.path.isfile(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    return Unit(name, path, parse_unit_file(f.read()))
    return None


def link_unit_file(word, settings):
    """A unit given to `enable` by its file's path: one outside the unit directories is linked into the
    first of them first, as systemd links it, so that the unit (and a template's instances) is found
    by its file name from then on. Other words stay as they are."""
    if not word.startswith("/") or not os.path.isfile(word):
        return word
    dirs = settings.get("unitDirs") or DEFAULT_UNIT_DIRS
    name = os.path.basename(word)
    if os.path.dirname(os.path.normpath(word)) not in [os.path.normpath(d) for d in dirs]:
        os.makedirs(dirs[0], exist_ok=True)
        link = os.path.join(dirs[0], name)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(word, link)
    return name


def _read_environment_file(path):
    env = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;" or "=" not in line:
                continue
            key, _, value = line.partition("=")
            value = value.strip()
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
                value = value[1:-1]
            env[key.strip()] = value
    return env


class UnitError(Exception):
    pass


def unit_environment(unit):
    env = {"PATH": PATH, "LANG": "C.UTF-8"}
    for assignment in unit.options("Service", "Environment"):
        for word in shlex.split(unit.expand(assignment)):
            key, _, value = word.partition("=")
            env[key] = value
    for spec in unit.options("Service", "EnvironmentFile"):
        spec = unit.expand(spec)
        optional = spec.startswith("-")
        path = spec[1:] if optional else spec
        try:
            env.update(_read_environment_file(path))
        except OSError:
            if not optional:
                raise UnitError("Failed to load environment files: %s" % path)
    return env


def command_argv(unit, line, env):
    """The argv of an Exec line, and whether its failure is ignored ("-" prefix)."""
    ignore = False
    while line and line[0] in "-@+!:":
        ignore = ignore or line[0] == "-"
        line = line[1:]
    argv = []
    for word in shlex.split(unit.expand(line)):
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            argv.extend(env.get(whole.group(1), "").split())
            continue
        argv.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""), word))
    return argv, ignore


def _switch_user(unit):
    user = unit.expand(unit.option("Service", "User"))
    if not user or os.geteuid() != 0:
        return {}
    try:
        entry = pwd.getpwuid(int(user)) if user.isdigit() else pwd.getpwnam(user)
        return {"user": entry.pw_uid, "group": entry.pw_gid,
                "extra_groups": [g for g in os.getgrouplist(entry.pw_name, entry.pw_gid)]}
    except KeyError:
        if user.isdigit():
            return {"user": int(user), "group": int(user), "extra_groups": []}
        raise UnitError("Failed to determine user credentials: No such process")


def run_exec(unit, option, paths, settings, background=False):
    """Runs the unit's Exec lines of `option` in order; returns the main pid when in background."""
    env = unit_environment(unit)
    ids = _switch_user(unit)
    timeout = float(settings.get("timeoutSeconds", 60))
    pid = None
    for line in unit.options("Service", option):
        argv, ignore = command_argv(unit, line, env)
        if not argv:
            continue
        with open(paths.journal_file(unit.name), "ab") as log:
            try:
                os.fchmod(log.fileno(), 0o666)
            except PermissionError:
                pass
            try:
                proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd="/", env=env,
                                        start_new_session=True, **ids)
            except OSError as err:
                log.write(("%s: %s\n" % (argv[0], err.strerror)).encode())
                if ignore:
                    continue
                raise UnitError("control process could not be started")
        if background:
            pid = proc.pid
            continue
        try:
            status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise UnitError("control process timed out")
        if status != 0 and not ignore:
            raise UnitError("control process exited with error code")
    return pid


def _journal(paths, unit, text):
    with open(paths.journal_file(unit), "a", encoding="utf-8") as f:
        f.write(time.strftime("%b %d %H:%M:%S ") + text + "\n")
    try:
        os.chmod(paths.journal_file(unit), 0o666)
    except PermissionError:
        pass


# ---------------------------------------------------------------- systemctl

def _rule_for(settings, state, command, unit, argv):
    for index, rule in enumerate(settings.get("rules", [])):
        match = rule.get("match", {})
        if "command" in match and match["command"] != command:
            continue
        if "unit" in match and unit_name(match["unit"]) != unit:
            continue
        if any(word not in argv for word in match.get("argvContains", [])):
            continue
        key = rule.get("id", str(index))
        used = state.data["ruleCounts"].get(key, 0)
        if rule.get("times") and used >= rule["times"]:
            continue
        state.data["ruleCounts"][key] = used + 1
        return rule
    return None


class Answer:
    def __init__(self):
        self.out = []
        self.err = []
        self.status = 0

    def fail(self, status, message):
        self.err.append(message)
        self.status = max(self.status, status) if self.status else status


def _start(unit, record, paths, settings, answer):
    if record["state"] == "active":
        return
    _journal(paths, unit.name, "Starting %s..." % unit.description())
    oneshot = unit.option("Service", "Type", "simple") == "oneshot"
    try:
        pid = run_exec(unit, "ExecStart", paths, settings, background=not oneshot)
    except UnitError as err:
        record["state"] = "failed"
        _journal(paths, unit.name, "%s: %s" % (unit.name, err))
        answer.fail(1, 'Job for %s failed because the %s.\nSee "systemctl status %s" and "journalctl -xeu %s" '
                       "for details." % (unit.name, err, unit.name, unit.name))
        return
    remain = unit.option("Service", "RemainAfterExit", "no").lower() in ("yes", "true", "1", "on")
    record["state"] = "active" if (not oneshot or remain) else "inactive"
    record["mainPid"] = pid or 0
    _journal(paths, unit.name, "Started %s." % unit.description())


def _stop(unit, record, paths, settings, answer):
    if record["state"] != "active":
        record["state"] = "inactive"
        return
    failed = None
    try:
        run_exec(unit, "ExecStop", paths, settings)
    except UnitError as err:
        failed = err
    pid = record.get("mainPid")
    if pid:
        try:
            os.killpg(pid, signal.SIGTERM)
        except OSError:
            pass
    record["mainPid"] = 0
    if failed:
        record["state"] = "failed"
        answer.fail(1, "Job for %s failed because the %s." % (unit.name, failed))
        return
    record["state"] = "inactive"
    _journal(paths, unit.name, "Stopped %s." % unit.description())


def systemctl(argv, paths, settings, state):
    answer = Answer()
    quiet = False
    now = False
    words = []
    for word in argv[1:]:
        if word in ("-q", "--quiet"):
            quiet = True
        elif word == "--now":
            now = True
        elif word == "--version":
            answer.out.append("systemd 252 (252-test-world)")
            return answer
        elif word.startswith("-"):
            continue  # --no-pager, --no-block, --system and friends change nothing here
        else:
            words.append(word)
    if not words:
        return answer
    command, names = words[0], [unit_name(w) for w in words[1:]]

    rule = _rule_for(settings, state, command, names[0] if names else "", argv)
    if rule:
        if rule.get("delaySeconds"):
            time.sleep(float(rule["delaySeconds"]))
        if any(k in rule for k in ("exitStatus", "stdout", "stderr")):
            if rule.get("stdout"):
                answer.out.append(rule["stdout"].rstrip("\n"))
            if rule.get("stderr"):
                answer.err.append(rule["stderr"].rstrip("\n"))
            answer.status = int(rule.get("exitStatus", 0))
            return answer

    if command in PRIVILEGED and os.geteuid() != 0:
        what = "reload daemon" if command == "daemon-reload" else "%s %s" % (command, " ".join(names))
        answer.fail(EXIT_ACCESS_DENIED, "Failed to %s: Access denied" % what.strip())
        return answer

    if command == "daemon-reload":
        return answer
    if command in ("is-active", "is-failed"):
        active = False
        for name in names:
            current = state.unit(name, settings, keep=False)["state"]
            hit = current == ("active" if command == "is-active" else "failed")
            active = active or hit
            if not quiet:
                answer.out.append(current)
        answer.status = 0 if active else EXIT_NOT_ACTIVE
        return answer
    if command in ("unmask", "mask", "reset-failed"):
        return answer
    if command == "enable":
        names = [link_unit_file(name, settings) for name in names]

    units = []
    for name in names:
        unit = find_unit(name, settings)
        if unit is None:
            if command == "is-enabled":
                answer.fail(1, "Failed to get unit file state for %s: No such file or directory" % name)
            elif command in ("enable", "disable"):
                answer.fail(1, "Failed to %s unit: Unit file %s does not exist." % (command, name))
            elif command == "status":
                answer.fail(4, "Unit %s could not be found." % name)
            elif command in ("start", "stop", "restart", "reload", "try-restart"):
                answer.fail(EXIT_NO_UNIT, "Failed to %s %s: Unit %s not found." % (command, name, name))
            else:
                answer.fail(1, "Unknown command verb %s." % command)
            return answer
        units.append(unit)

    for unit in units:
        record = state.unit(unit.name, settings)
        if command == "start":
            _start(unit, record, paths, settings, answer)
        elif command == "stop":
            _stop(unit, record, paths, settings, answer)
        elif command in ("restart", "try-restart", "reload"):
            if command == "try-restart" and record["state"] != "active":
                continue
            _stop(unit, record, paths, settings, answer)
            if not answer.status:
                _start(unit, record, paths, settings, answer)
        elif command == "enable":
            record["enabled"] = True
            if now:
                _start(unit, record, paths, settings, answer)
        elif command == "disable":
            record["enabled"] = False
            if now:
                _stop(unit, record, paths, settings, answer)
        elif command == "is-enabled":
            answer.out.append("enabled" if record["enabled"] else "disabled")
            if not record["enabled"]:
                answer.status = 1
        elif command == "status":
            answer.out.append("* %s - %s" % (unit.name, unit.description()))
            answer.out.append("     Loaded: loaded (%s; %s)" % (unit.path, "enabled" if record["enabled"] else "disabled"))
            answer.out.append("     Active: %s" % record["state"])
            if record["state"] != "active":
                answer.status = EXIT_NOT_ACTIVE
        else:
            answer.fail(1, "Unknown command verb %s." % command)
            return answer
    return answer


# ---------------------------------------------------------------- journalctl

def journalctl(argv, paths, settings):
    answer = Answer()
    unit = None
    lines = None
    args = list(argv[1:])
    while args:
        word = args.pop(0)
        if word in ("-u", "--unit") and args:
            unit = unit_name(args.pop(0))
        elif word.startswith("--unit="):
            unit = unit_name(word.split("=", 1)[1])
        elif word in ("-n", "--lines") and args:
            lines = int(args.pop(0))
        elif word.startswith("--lines="):
            lines = int(word.split("=", 1)[1])
        elif re.fullmatch(r"-n\d+", word):
            lines = int(word[2:])
    canned = settings.get("journal", {})
    if unit is not None and unit in canned:
        entries = list(canned[unit])
    elif "*" in canned:
        entries = list(canned["*"])
    else:
        entries = []
        if unit is not None:
            try:
                with open(paths.journal_file(unit), encoding="utf-8", errors="replace") as f:
                    entries = f.read().splitlines()
            except FileNotFoundError:
                pass
    if lines is not None:
        entries = entries[-lines:] if lines > 0 else []
    answer.out = entries or ["-- No entries --"]
    return answer


# ---------------------------------------------------------------- entry points

def _finish(answer):
    if answer.out:
        sys.stdout.write("\n".join(answer.out) + "\n")
    if answer.err:
        sys.stderr.write("\n".join(answer.err) + "\n")
    sys.stdout.flush()
    sys.stderr.flush()
    return answer.status


def main_systemctl(argv, state_dir):
    started = time.monotonic()
    paths = Paths(state_dir)
    os.makedirs(paths.journal, exist_ok=True)
    settings = _read_json(paths.settings, {})
    with State(paths) as state:
        answer = systemctl(argv, paths, settings, state)
    status = _finish(answer)
    _log_call(paths, "systemctl", argv, status, started)
    return status


def main_journalctl(argv, state_dir):
    started = time.monotonic()
    paths = Paths(state_dir)
    settings = _read_json(paths.settings, {})
    status = _finish(journalctl(argv, paths, settings))
    _log_call(paths, "journalctl", argv, status, started)
    return status
