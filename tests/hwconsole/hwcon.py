"""Runs quorhwtst against the preloaded driver/chip simulator (libhwsim.so).

Call setup() first: it must run inside a private mount namespace (the tests
are registered with MOUNTNS). It puts tmpfs on /tmp and on /etc/mocaf (through
an overlay of /etc when /etc/mocaf does not exist), so nothing of the machine
is touched, and creates an empty simulated device node.
"""
import difflib
import os
import subprocess

import vxtest

LIB = os.path.join(vxtest.BUILD, "lib", "libhwsim.so")
IFACE_CFG = "/etc/mocaf/.iface.cfg"
SCRATCH = "/tmp/hwsim"
NODE = SCRATCH + "/vemo"  # a device path must not contain "en"
PROGRAM = vxtest.prog("quorhwtst")[-1]


def _under_tmp(path):
    real = os.path.realpath(path)
    return real == "/tmp" or real.startswith("/tmp/")


def setup():
    global SCRATCH, NODE
    if any(_under_tmp(p) for p in (vxtest.BIN, vxtest.BUILD, vxtest.SRC)):
        # The build lives under /tmp: keep it visible, use a private tmpfs
        # below it instead of hiding all of /tmp.
        SCRATCH = "/tmp/hwsim-ns-%d" % os.getpid()
        vxtest.mount_tmpfs(SCRATCH)
    else:
        vxtest.mount_tmpfs("/tmp")
        os.makedirs(SCRATCH)
    NODE = SCRATCH + "/vemo"
    if not os.path.isdir("/etc/mocaf"):
        upper, work = SCRATCH + "/.etc-upper", SCRATCH + "/.etc-work"
        os.makedirs(upper)
        os.makedirs(work)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        "lowerdir=/etc,upperdir=%s,workdir=%s" % (upper, work), "/etc"],
                       check=True)
        os.mkdir("/etc/mocaf")
    vxtest.mount_tmpfs("/etc/mocaf")
    new_node()


def new_node(path=None, store=True):
    """An empty simulated device node (fresh chips), stored as the iface."""
    path = path or NODE
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "w").close()
    if store:
        set_iface(path)
    return path


def set_iface(name):
    with open(IFACE_CFG, "w") as f:
        f.write(name)


def iface():
    with open(IFACE_CFG) as f:
        return f.read()


def env(faults=None, log=None, extra=None):
    e = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
    if vxtest.EMU:
        e["QEMU_SET_ENV"] = "LD_PRELOAD=" + LIB
    else:
        e["LD_PRELOAD"] = LIB
    e["HWSIM_FAULT"] = faults or ""
    e["HWSIM_LOG"] = log or ""
    if extra:
        e.update(extra)
    return e


def run(*args, stdin=None, faults=None, log=None, extra=None, timeout=60):
    """Runs the console; stdout and stderr are kept byte for byte (no line
    end translation, the menus print "\r\n" in places)."""
    e = dict(os.environ)
    e.update(env(faults, log, extra))
    r = subprocess.run(vxtest.prog("quorhwtst") + [str(a) for a in args],
                       input=stdin.encode() if stdin is not None else None,
                       capture_output=True, timeout=timeout, env=e)
    r.stdout = r.stdout.decode(errors="replace")
    r.stderr = r.stderr.decode(errors="replace")
    return r


def same_text(got, want, what):
    """Like vxtest.eq for long texts: a failure shows a line diff."""
    if got == want:
        vxtest.check(True, what)
        return
    diff = difflib.unified_diff(want.splitlines(True), got.splitlines(True), "want", "got", n=2)
    vxtest.check(False, what + "\n" + "".join(diff)[:6000])


def expect(what, r, out, rc=0, err=""):
    """Checks stdout, exit status and stderr of one run."""
    same_text(r.stdout, out, what + ": stdout")
    vxtest.eq(r.returncode, rc, what + ": exit status")
    vxtest.eq(r.stderr, err, what + ": stderr")


def usage():
    opts = [("-h", "", "help"),
            ("-rv", "[addr] [numbytes]", "read TQ4420"),
            ("-wv", "[addr] [data]", "write TQ4420"),
            ("-rbg", "[addr] [numreg]", "read TQ3310 over GPIO"),
            ("-wbg", "[addr] [data]", "write TQ3310 over GPIO"),
            ("-rbs", "[addr] [numreg]", "read TQ3310 over SerDes"),
            ("-wbs", "[addr] [data]", "write TQ3310 over SerDes"),
            ("-rvsp", "[addr] [numreg]", "read TQ4420 SerDesPhy Reg"),
            ("-wvsp", "[addr] [data]", "write TQ4420 SerDesPhy Reg"),
            ("-rbsp", "[addr] [numreg]", "read TQ3310 SerDesPhy Reg"),
            ("-wbsp", "[addr] [data]", "write TQ3310 SerDesPhy Reg"),
            ("-is", "", "init status"),
            ("-sd", "", "scan devices"),
            ("-tio", "", "perform Interface Test"),
            ("-cms", "", "configure mindspeed switch"),
            ("-dms", "", "dump mindspeed switch"),
            ("-wms", "[reg] [data]", "write mindspeed switch reg"),
            ("-iface", "[iface]", "select Quor iface number"),
            ("-menu", "", "interactive menu mode")]
    lines = ["Valid invocations are:\n"]
    for opt, args, desc in opts:
        lines.append("   %s %s %s      #  %s\n" % (PROGRAM, opt, args.ljust(21 - len(opt)), desc))
    return "".join(lines)


SCAN_ALL = ("--> checking for TQ4420 device ...\n"
            "--> TQ4420 device detected, Rev=0x00a1\n"
            "--> checking for TQ3310 over PTSIO ...\n"
            "--> TQ3310 over PTSIO detected, Rev=0x0002\n"
            "--> TQ4420 SerDes locked. addr=0x0c15c410 data=0x00000001\n"
            "--> TQ3310 SerDes locked. addr=0x0000000b data=0x00000040\n"
            "--> checking for TQ3310 over SERDES ...\n"
            "--> TQ3310 over SerDes detected, Rev=0x0002\n")


def tio_output(read_pass_4420=None, iterations=1):
    """I/O test text (-tio runs one iteration); read_pass_4420 replaces the
    TQ4420 read pass (its dots and failure lines) of a failing run."""
    dots = ".\n" * 4
    ok = read_pass_4420 is None
    passes = ("--> Testing I/O to TQ4420:\n" + dots + (dots if ok else read_pass_4420) +
              "--> Test Complete\n--> Testing I/O to TQ3310 via GPIO:\n" + dots + dots +
              "--> Test Complete\n--> Testing I/O to TQ3310 via SerDes:\n" + dots + dots)
    ends = ["--> Iteration countdown = %i\n" % left for left in range(iterations - 1, 0, -1)]
    ends.append("--> Test Complete\n")
    return ("--> Halting MIPs\n" + "".join(passes + end for end in ends) +
            ("--> Test Passed" if ok else ">>> Test Failed") + "\n\n")
