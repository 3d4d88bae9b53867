"""Starts the simulated programs with their byte code cached.

A world's copy of the code (tests/world/up) comes compiled: its __pycache__ folders are root's
and written by no one else, and every user of every host reads them from the first call. Code
without them (the checkout) caches its byte code per user in /tmp/dravik-sim-pycache-UID, used
only when it is a directory of that user with mode 0700, so no other user can plant code in it;
otherwise nothing is cached. Users without a passwd entry (the numeric users of the double's
own tests) get no cache, so that tests leave nothing behind.
"""
import os
import stat
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))


def _trusted_dir(path):
    """Whether path is a directory of root's (or this user's) that no one else may write."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return (stat.S_ISDIR(st.st_mode) and st.st_uid in (0, os.getuid())
            and not st.st_mode & (stat.S_IWGRP | stat.S_IWOTH))


def _compiled_beside():
    """Whether this code was compiled where it lies by the one who laid it out."""
    cache = os.path.join(_HERE, "dravik_sim", "__pycache__")
    return (_trusted_dir(os.path.join(_HERE, "__pycache__")) and _trusted_dir(cache)
            and os.path.exists(os.path.join(cache, "cli.%s.pyc" % sys.implementation.cache_tag)))


def _cache_bytecode():
    if _compiled_beside():
        # Python reads the folders' byte code as it stands; nothing is written.
        sys.dont_write_bytecode = True
        return
    uid = os.getuid()
    try:
        import pwd
        pwd.getpwuid(uid)
    except KeyError:
        return
    path = "/tmp/dravik-sim-pycache-%d" % uid
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    except OSError:
        return
    try:
        st = os.lstat(path)
    except OSError:
        return
    if stat.S_ISDIR(st.st_mode) and st.st_uid == uid and stat.S_IMODE(st.st_mode) == 0o700:
        sys.pycache_prefix = path
        sys.dont_write_bytecode = False


def _ended(status):
    """Ends the process at once with status once its output is out: the interpreter's teardown
    costs each call a tenth of its CPU, and a call leaves nothing for it (no threads, exit
    hooks or unwritten files). Output that cannot be written is left to the interpreter's
    own exit, which reports it as it always has."""
    if not isinstance(status, int):
        return status
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except BaseException:
        return status
    os._exit(status)


def dravikctl(settings_path=None, overrides=None):
    _cache_bytecode()
    from dravik_sim.cli import main
    return _ended(main(sys.argv, settings_path, overrides))


def control():
    _cache_bytecode()
    from dravik_sim.control import main
    return _ended(main(sys.argv))
