"""Starts the simulated programs with their byte code cached per user, outside the source tree.

The cache lives in /tmp/dravik-sim-pycache-UID, used only when it is a directory of that user
with mode 0700, so no other user can plant code in it; otherwise nothing is cached. Users
without a passwd entry (the numeric users of the double's own tests) get no cache, so that
tests leave nothing behind.
"""
import os
import stat
import sys


def _cache_bytecode():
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


def dravikctl(settings_path=None, overrides=None):
    _cache_bytecode()
    from dravik_sim.cli import main
    return main(sys.argv, settings_path, overrides)


def control():
    _cache_bytecode()
    from dravik_sim.control import main
    return main(sys.argv)
