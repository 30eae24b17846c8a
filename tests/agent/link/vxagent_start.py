"""vxagent start-up as a user meets it: the banner on standard output, the
exit line, the trace file in the current directory, and a read-only
current directory. Runs in private network and mount namespaces.

Until the control link exists the agent ends right after start-up; once it
listens, the agent keeps running and the test checks that it accepts a
connection on port 51234 instead of an exit line."""
import glob
import os
import re
import selectors
import socket
import subprocess
import tempfile
import time

import vxtest
from vxtest import check, eq

SLOW = 4 if vxtest.EMU else 1  # qemu-mips start-up is slower
JUNK = "left over from an earlier run\n"


def compiler_label():
    """What the banner must name: the compiler this build used."""
    for f in glob.glob(os.path.join(vxtest.BUILD, "CMakeFiles", "*", "CMakeCXXCompiler.cmake")):
        text = open(f).read()
        cid = re.search(r'set\(CMAKE_CXX_COMPILER_ID "(\w+)"\)', text).group(1)
        ver = re.search(r'set\(CMAKE_CXX_COMPILER_VERSION "(\d+)\.(\d+)', text)
        name = {"GNU": "GCC", "Clang": "Clang"}.get(cid, cid)
        return f"{name} [{ver.group(1)}.{ver.group(2)}]"
    return None


class Agent:
    def __init__(self, cwd, args=()):
        self.p = subprocess.Popen(vxtest.prog("vxagent") + list(args), cwd=cwd,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buf = b""
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.p.stdout, selectors.EVENT_READ)
        self.eof = False

    def _fill(self, deadline):
        while not self.eof and time.monotonic() < deadline:
            if not self.sel.select(timeout=max(0.0, deadline - time.monotonic())):
                break
            chunk = os.read(self.p.stdout.fileno(), 4096)
            if not chunk:
                self.eof = True
            self.buf += chunk
            return True
        return False

    def lines(self, n, timeout):
        """The first n output lines (fewer if the output ends or time runs out)."""
        deadline = time.monotonic() + timeout
        while self.buf.count(b"\n") < n and (self._fill(deadline) or False):
            pass
        return self.buf.decode(errors="replace").splitlines(keepends=True)[:n]

    def exited(self, timeout):
        try:
            self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return False
        deadline = time.monotonic() + 5
        while not self.eof and self._fill(deadline):
            pass
        return True

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self.p.stdout.close()
        self.p.stderr.close()


def listens(port, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def start_up(cwd, args, what, trace_writable):
    """Runs the agent once in cwd; returns its banner lines."""
    log = os.path.join(cwd, "log_vxlm.txt")
    a = Agent(cwd, args)
    try:
        head = a.lines(6, 20 * SLOW)
        eq(len(head), 6, f"{what}: six start-up lines")
        eq(head[5:], ["Link-Manager: start\n"], f"{what}: link manager start line")
        if a.exited(3 * SLOW):
            eq(a.p.returncode, 0, f"{what}: exit status")
            rest = a.buf.decode(errors="replace")[len("".join(head)):]
            m = re.fullmatch(r"vxLinkMgr: Exit: error = (E_[A-Z]+)\n", rest)
            check(m is not None, f"{what}: exactly one exit line after the start line, got {rest!r}")
            eq(a.p.stderr.read(), b"", f"{what}: nothing on standard error")
            if trace_writable and m:
                trace = open(log).read()
                if m.group(1) == "E_OK":
                    eq(trace, "", f"{what}: nothing traced after E_OK")
                else:
                    check(re.fullmatch(
                        r"\n\nLast error: " + m.group(1) + r"\nFunction: \w+\n"
                        r"Last OS error: -?\d+\nOS function: [\w/]+\nTrace: \n", trace) is not None,
                        f"{what}: trace file holds one last-error account, got {trace!r}")
                if m.group(1) == "E_NOIMPL":
                    eq(trace, "\n\nLast error: E_NOIMPL\nFunction: vxLinkMgr\nLast OS error: 0\n"
                              "OS function: n/a\nTrace: \n", f"{what}: account of the missing link")
        else:
            check(listens(51234, 10 * SLOW), f"{what}: agent listens on port 51234")
            if trace_writable:
                check(JUNK not in open(log).read(), f"{what}: trace file truncated at start")
        if not trace_writable:
            check(not os.path.exists(log), f"{what}: no trace file in a read-only directory")
        return head
    finally:
        a.stop()


def expect_banner(head, what):
    label = compiler_label()
    want = [
        "Product ................. Vexil\n",
        None,
        "Build for platform ...... Linux\n",
        f"Using compiler .......... {label}\n",
        "Trace level ............. disabled\n",
    ]
    for i, line in enumerate(want):
        if line is not None and i < len(head):
            eq(head[i], line, f"{what}: banner line {i + 1}")
    if len(head) > 1:
        check(re.fullmatch(r"Build time \.{14} [A-Z][a-z]{2} [ \d]\d \d{4} - \d\d:\d\d:\d\d\n", head[1])
              is not None, f"{what}: build time line, got {head[1]!r}")


def main():
    with tempfile.TemporaryDirectory() as rw:
        log = os.path.join(rw, "log_vxlm.txt")
        with open(log, "w") as f:
            f.write(JUNK)
        plain = start_up(rw, [], "writable cwd", True)
        check(os.path.exists(log), "trace file created in the current directory")
        expect_banner(plain, "writable cwd")

        # Arguments change nothing.
        with open(log, "w") as f:
            f.write(JUNK)
        with_args = start_up(rw, ["--help", "-p", "1"], "with arguments", True)
        eq(with_args, plain, "arguments do not change the start-up lines")

        ro = os.path.join(rw, "ro")
        os.mkdir(ro)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "ro", "tmpfs", ro], check=True)
        try:
            head = start_up(ro, [], "read-only cwd", False)
            eq(head, plain, "read-only cwd: same start-up lines")
        finally:
            subprocess.run(["umount", ro], check=True)
    vxtest.finish()


main()
