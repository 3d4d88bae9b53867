"""Node processes: each running node is a long-lived sleeper named after the node.

Its command line is "dravikd -S -c <code> --dravik-id=ID --defaults-file=CNF" and its
/proc/PID/comm is "dravikd", so /proc-based collectors find a real process with limits and
cgroups. A recorded pid counts only while /proc shows that process with that node ID, so a
reused pid is never taken for the node.
"""

import os
import signal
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
    """Starts the sleeper of a node, detached from the caller's session and streams; returns its pid.

    Run as root with an owner (uid, gid), the sleeper runs as that user, as the node server would.
    """
    import subprocess  # loaded only by the calls that start nodes
    argv = ["dravikd", "-S", "-c", _SLEEPER, "--dravik-id=%s" % dravik_id, "--defaults-file=%s" % cnf_path]
    kwargs = {}
    if owner is not None and os.geteuid() == 0 and owner[0] != 0:
        kwargs.update(user=owner[0], group=owner[1], extra_groups=[])
    proc = subprocess.Popen(argv, executable=PYTHON, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, close_fds=True, start_new_session=True, cwd="/",
                            env={"PATH": "/usr/bin:/bin"}, **kwargs)
    # The sleeper outlives this process; mark it reaped here so that no ResourceWarning is printed.
    proc.returncode = 0
    deadline = time.monotonic() + 5
    while not alive(proc.pid, dravik_id) and time.monotonic() < deadline:
        time.sleep(0.005)
    return proc.pid


def stop(pid, dravik_id, timeout=5.0):
    """Stops a node's sleeper: SIGTERM, then SIGKILL after the timeout. True when it is gone."""
    if not alive(pid, dravik_id):
        return True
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
