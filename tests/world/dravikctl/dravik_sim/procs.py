"""Node processes: each running node is a long-lived sleeper named after the node.

Its command line is "dravikd -S -c <code> --dravik-id=ID --defaults-file=CNF" and its
/proc/PID/comm is "dravikd", so /proc-based collectors find a real process with limits and
cgroups. A recorded pid counts only while /proc shows that process with that node ID, so a
reused pid is never taken for the node.
"""

import os
import time

PYTHON = "/usr/bin/python3"
_SLEEPER = ("import signal\n"
            "try: open('/proc/self/comm', 'w').write('dravikd')\n"
            "except OSError: pass\n"
            "while True: signal.pause()\n")


def alive(pid, dravik_id):
    if not pid:
        return False
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmdline = f.read()
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return False
    state = stat[stat.rfind(b")") + 2:][:1]
    if state in (b"Z", b"X"):
        return False
    return ("--dravik-id=%s" % dravik_id).encode() in cmdline.split(b"\0")


def start(dravik_id, cnf_path, owner=None):
    """Starts the sleeper of a node and returns its pid.

    The sleeper is detached twice over (a new session, and a grandchild of the caller), so it
    is never the caller's child: it outlives the caller, holds none of its streams (an SSH
    session ends as usual) and is reaped by init when it is stopped. Run as root with an owner
    (uid, gid), it runs as that user, as the node server would.
    """
    argv = ["dravikd", "-S", "-c", _SLEEPER, "--dravik-id=%s" % dravik_id, "--defaults-file=%s" % cnf_path]
    switch = owner is not None and os.geteuid() == 0 and owner[0] != 0
    r, w = os.pipe()
    middle = os.fork()
    if middle == 0:
        try:
            os.close(r)
            os.setsid()
            pid = os.fork()
            if pid == 0:
                try:
                    null = os.open(os.devnull, os.O_RDWR)
                    for fd in (0, 1, 2):
                        os.dup2(null, fd)
                    os.closerange(3, 65536)
                    os.chdir("/")
                    if switch:
                        os.setgroups([])
                        os.setgid(owner[1])
                        os.setuid(owner[0])
                    os.execve(PYTHON, argv, {"PATH": "/usr/bin:/bin"})
                finally:
                    os._exit(127)
            os.write(w, str(pid).encode())
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as reader:
        data = reader.read()
    os.waitpid(middle, 0)
    if not data:
        from .util import fail
        fail("could not start the dravikd process of node %s" % dravik_id)
    pid = int(data)
    deadline = time.monotonic() + 5
    while not alive(pid, dravik_id):
        if time.monotonic() > deadline:
            from .util import fail
            fail("the dravikd process %d of node %s did not start" % (pid, dravik_id))
        time.sleep(0.005)
    return pid


def stop(pid, dravik_id, timeout=5.0):
    """Stops a node's sleeper: SIGTERM, then SIGKILL after the timeout. True when it is gone."""
    if not alive(pid, dravik_id):
        return True
    import signal  # here: few calls stop a node, and the module costs every call its import
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return True
    except PermissionError:
        return False
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not alive(pid, dravik_id):
            return True
        time.sleep(0.01)
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass
    time.sleep(0.05)
    return not alive(pid, dravik_id)
