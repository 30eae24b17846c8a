"""Helpers for end-to-end tests that run the real programs.

Environment (set by CTest): VX_BIN (built programs), VX_EMU (prefix that runs
a program of this build, e.g. qemu-mips for the device build), VX_SRC,
VX_BUILD. Tests that need fixed ports or paths are started inside private
namespaces by scripts/in-ns.sh (see vx_script_test in cmake/vx.cmake).
"""
import os
import shlex
import subprocess
import sys

BIN = os.environ.get("VX_BIN", "build/bin")
EMU = shlex.split(os.environ.get("VX_EMU", ""))
SRC = os.environ.get("VX_SRC", ".")
BUILD = os.environ.get("VX_BUILD", "build")

_failures = []
_passes = 0


def prog(name):
    """argv prefix that runs the built program NAME."""
    return EMU + [os.path.join(BIN, name)]


def run(name, *args, stdin=None, timeout=30, env=None, cwd=None):
    """Runs a built program; returns CompletedProcess with text out/err."""
    e = dict(os.environ)
    if env:
        e.update(env)
    return subprocess.run(prog(name) + [str(a) for a in args], input=stdin,
                          capture_output=True, text=True, timeout=timeout,
                          env=e, cwd=cwd)


def check(cond, what):
    global _passes
    if cond:
        _passes += 1
    else:
        _failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def eq(got, want, what):
    ok = got == want
    if not ok:
        what = f"{what}\n  got:  {got!r}\n  want: {want!r}"
    check(ok, what)


def mount_tmpfs(path):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", path], check=True)


def _mount_bind(src, dst):
    # The kernel resolves src itself (no canonicalising, unlike mount(8)),
    # so /proc/self/fd/N reaches a directory that is now covered.
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    MS_BIND, MS_REC = 4096, 16384
    if libc.mount(src.encode(), dst.encode(), None, MS_BIND | MS_REC, None) != 0:
        raise OSError(ctypes.get_errno(), "bind mount of %s" % dst)


def private_tmp():
    """A fresh tmpfs on /tmp (inside the test's private mount namespace).
    Source and build trees that live under /tmp (a clone in /tmp, say) stay
    visible at their paths."""
    keep = set()
    for p in (BIN, BUILD, SRC, os.getcwd()):
        parts = os.path.realpath(p).split("/")
        if len(parts) > 2 and parts[1] == "tmp":
            keep.add("/tmp/" + parts[2])
    fds = {k: os.open(k, os.O_PATH | os.O_DIRECTORY) for k in sorted(keep)}
    mount_tmpfs("/tmp")
    for k, fd in fds.items():
        os.makedirs(k)
        _mount_bind("/proc/self/fd/%d" % fd, k)
        os.close(fd)


def bind(src, dst):
    subprocess.run(["mount", "--bind", src, dst], check=True)


def finish():
    """Ends the test: exit status 1 when any check failed."""
    print(f"{_passes} checks passed, {len(_failures)} failed")
    sys.exit(1 if _failures else 0)
