"""Small helpers shared by the simulated dravikctl: files, locks, JSON, durations."""

import errno
import fcntl
import json
import os
import re
import time


def random_below(n):
    """A random number in [0, n) from the system's random source (cheaper to load than secrets)."""
    return int.from_bytes(os.urandom(8), "big") % n


def random_hex(nbytes):
    return os.urandom(nbytes).hex()


class SimError(Exception):
    """A failure of the simulated dravikctl: exit status and the two streams."""

    def __init__(self, stderr, exit_status=1, stdout=""):
        super().__init__(stderr)
        self.stderr = stderr
        self.stdout = stdout
        self.exit_status = exit_status


def fail(message, exit_status=1):
    """Raises the usual command failure: "Error: <message>" on standard error."""
    raise SimError("Error: " + message + "\n", exit_status)


def atomic_write(path, data, mode=0o640, owner=None):
    """Replaces path by a temporary file and a rename; owner is (uid, gid) or None."""
    if isinstance(data, str):
        data = data.encode()
    directory = os.path.dirname(path) or "."
    for _ in range(100):
        tmp = os.path.join(directory, ".%s.%09d" % (os.path.basename(path), random_below(10 ** 9)))
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            break
        except FileExistsError:
            continue
    else:
        raise OSError(errno.EEXIST, "no free temporary name", path)
    try:
        os.fchmod(fd, mode)
        if owner is not None and os.geteuid() == 0:
            os.fchown(fd, owner[0], owner[1])
        view = memoryview(data)
        while view:
            written = os.write(fd, view)
            view = view[written:]
        os.close(fd)
        fd = -1
        os.rename(tmp, path)
    finally:
        if fd >= 0:
            os.close(fd)
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass


def ensure_dir(path, mode=0o777):
    """Creates a directory (and parents) that every simulated user may write."""
    if not os.path.isdir(path):
        os.makedirs(path, exist_ok=True)
        try:
            os.chmod(path, mode)
        except PermissionError:
            pass


class FileLock:
    """A POSIX record lock on a lock file, shared or exclusive, with a bounded wait.

    Every simulated user opens the same lock file, so it is created with mode 0666.
    """

    def __init__(self, path, exclusive=True, timeout=30.0):
        self.path = path
        self.exclusive = exclusive
        self.timeout = timeout
        self.fd = -1

    def __enter__(self):
        ensure_dir(os.path.dirname(self.path))
        old = os.umask(0)
        try:
            self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o666)
        finally:
            os.umask(old)
        kind = fcntl.LOCK_EX if self.exclusive else fcntl.LOCK_SH
        deadline = time.monotonic() + self.timeout
        delay = 0.002
        while True:
            try:
                fcntl.lockf(self.fd, kind | fcntl.LOCK_NB)
                return self
            except OSError as err:
                if err.errno not in (errno.EACCES, errno.EAGAIN):
                    raise
            if time.monotonic() > deadline:
                os.close(self.fd)
                self.fd = -1
                fail("timed out waiting for the lock %s" % self.path)
            time.sleep(delay)
            delay = min(delay * 2, 0.05)

    def __exit__(self, *exc):
        if self.fd >= 0:
            os.close(self.fd)  # closing releases the lock
            self.fd = -1
        return False


def read_json(path, default=None):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def write_shared_json(path, value):
    """Writes a bookkeeping file of the simulation that every simulated user may rewrite."""
    ensure_dir(os.path.dirname(path))
    atomic_write(path, json.dumps(value, indent=1, sort_keys=True) + "\n", mode=0o666)


_GO_ESCAPES = {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028", "\u2029": "\\u2029"}


def go_json(value):
    """JSON as Go's encoder writes it with a two-space indent, and a final line feed."""
    text = json.dumps(value, indent=2, ensure_ascii=False)
    text = re.sub("[<>&\u2028\u2029]", lambda m: _GO_ESCAPES[m.group(0)], text)
    return text + "\n"


_DURATION_UNITS = {"ns": 1e-9, "us": 1e-6, "\u00b5s": 1e-6, "\u03bcs": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}
class LazyPattern:
    """A regular expression compiled when it is first used, so that importing a module costs no
    compiling."""

    __slots__ = ("_args", "_compiled")

    def __init__(self, *args):
        self._args = args
        self._compiled = None

    def __getattr__(self, name):
        if self._compiled is None:
            self._compiled = re.compile(*self._args)
        return getattr(self._compiled, name)


_DURATION_PART = LazyPattern(r"([0-9]*(?:\.[0-9]*)?)(ns|us|\u00b5s|\u03bcs|ms|s|m|h)")


def parse_duration(text):
    """Reads a duration in Go's notation (1h30m, 5s, 250ms) and returns seconds."""
    s = text
    sign = 1.0
    if s[:1] in "+-" and s:
        sign = -1.0 if s[0] == "-" else 1.0
        s = s[1:]
    if s == "0":
        return 0.0
    if not s:
        raise ValueError('time: invalid duration "%s"' % text)
    total = 0.0
    pos = 0
    while pos < len(s):
        m = _DURATION_PART.match(s, pos)
        if not m or m.group(1) in ("", "."):
            if re.match(r"[0-9.]+$", s[pos:]):
                raise ValueError('time: missing unit in duration "%s"' % text)
            raise ValueError('time: invalid duration "%s"' % text)
        total += float(m.group(1)) * _DURATION_UNITS[m.group(2)]
        pos = m.end()
    return sign * total


def iso_now():
    t = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def like_match(pattern, text, case_insensitive=True):
    """SQL LIKE: % any run, _ any one character, backslash escapes the next character."""
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c == "\\" and i + 1 < len(pattern):
            out.append(re.escape(pattern[i + 1]))
            i += 2
            continue
        out.append(".*" if c == "%" else "." if c == "_" else re.escape(c))
        i += 1
    flags = re.DOTALL | (re.IGNORECASE if case_insensitive else 0)
    return re.fullmatch("".join(out), text, flags) is not None
