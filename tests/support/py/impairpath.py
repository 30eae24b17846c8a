"""Two hosts joined by an impaired path and by a plain control path.

    host A                       middle                        host B
    imp0 10.77.0.1 ---veth--- ethA [netimpair] ethB ---veth--- imp0 10.77.0.2
    ctl0 10.77.1.1 -------------------veth------------------- ctl0 10.77.1.2

Each host and the middle is a network namespace of its own, held by a small
process rather than a name under /run/netns: nothing is left on the machine
when a test dies, the namespaces vanish with their last process, and every
interface name is private to its namespace, so tests run in parallel
without clashes. The impaired pair is one IPv4 subnet with netimpair
forwarding frames between ethA and ethB (ARP passes at once); the control
pair joins the hosts directly.

    with ImpairedPath(ab="delay=20,jitter=2", seed=7) as p:
        tx = p.a.socket(socket.AF_INET, socket.SOCK_DGRAM)   # lives in A
        rx = p.b.socket(socket.AF_INET, socket.SOCK_DGRAM)   # lives in B
        rx.bind((p.b.ip, 5001))
        ...
        agent = p.b.popen([...])                              # runs in B
    records = p.records                                       # ground truth

`records` is the log of netimpair after it stopped: one dict per impaired
frame (see docs/netimpair.md). With backend "netem" (only where the kernel
has it: netem_available()) the middle is a bridge with netem qdiscs and
there is no log.
"""
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import vxtest

CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "setns: " + os.strerror(e))


def _enter(pid, death=signal.SIGTERM):
    """preexec_fn: join the network namespace of PID; end with the test."""
    def f():
        _libc.prctl(PR_SET_PDEATHSIG, int(death), 0, 0, 0)
        fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
        _setns(fd)
        os.close(fd)
    return f


class Namespace:
    """A network namespace, held by a shell that waits on a pipe from us:
    when the test ends, however it ends, the pipe closes and the holder
    exits."""

    def __init__(self, name):
        self.name = name
        self.procs = []
        self._holder = subprocess.Popen(
            ["unshare", "-n", "--", "sh", "-c", "ip link set lo up && echo ready && read _"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            preexec_fn=lambda: _libc.prctl(PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0))
        if self._holder.stdout.readline().strip() != "ready":
            raise RuntimeError("namespace %s did not start" % name)
        self.pid = self._holder.pid
        self.fd = os.open("/proc/%d/ns/net" % self.pid, os.O_RDONLY)

    def run(self, argv, check=True, **kw):
        """Runs ARGV inside the namespace to its end (text output captured
        unless told otherwise)."""
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        kw.setdefault("timeout", 30)
        return subprocess.run([str(a) for a in argv], check=check, preexec_fn=_enter(self.pid), **kw)

    def popen(self, argv, **kw):
        """Starts ARGV inside the namespace; it gets SIGTERM when the test
        process dies and at teardown."""
        p = subprocess.Popen([str(a) for a in argv], preexec_fn=_enter(self.pid), **kw)
        self.procs.append(p)
        return p

    def iproute(self, *cmds):
        """Runs `ip` commands (one per argument, "link set x up") in one go."""
        self.run(["ip", "-batch", "-"], input="".join(c + "\n" for c in cmds))

    def wait_up(self, names, timeout=5.0):
        """Waits until the interfaces NAMES are operationally up: a veth end
        drops what is sent before the kernel has seen its carrier."""
        end = time.monotonic() + timeout
        while True:
            links = json.loads(self.run(["ip", "-j", "link", "show"]).stdout)
            if all(any(l["ifname"] == n and l.get("operstate") == "UP" for l in links) for n in names):
                return
            if time.monotonic() > end:
                raise RuntimeError("%s: interfaces %s not up" % (self.name, ", ".join(names)))
            time.sleep(0.01)

    def socket(self, *args, **kw):
        """A Python socket created inside the namespace (it stays there)."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            _setns(self.fd)
            try:
                return socket.socket(*args, **kw)
            finally:
                _setns(own)
        finally:
            os.close(own)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []
        if self._holder:
            self._holder.stdin.close()
            self._holder.wait(5)
            self._holder.stdout.close()
            self._holder = None
            os.close(self.fd)


class Host(Namespace):
    def __init__(self, name, ip, ctl):
        super().__init__(name)
        self.ip = ip    # address on the impaired path (interface imp0)
        self.ctl = ctl  # address on the control path (interface ctl0)


def _veth(ns1, name1, ns2, name2):
    subprocess.run(["ip", "link", "add", "name", name1, "netns", str(ns1.pid), "type", "veth",
                    "peer", "name", name2, "netns", str(ns2.pid)], check=True)


def netem_available():
    """True when the kernel has netem (checked on a veth pair in a namespace
    of its own)."""
    if not shutil.which("tc"):
        return False
    ns = Namespace("probe")
    try:
        ns.iproute("link add p0 type veth peer name p1")
        return ns.run(["tc", "qdisc", "add", "dev", "p0", "root", "netem", "delay", "1ms"],
                      check=False).returncode == 0
    finally:
        ns.close()


def _netem_args(settings):
    """netimpair's SETTINGS as netem parameters (delay, jitter, loss, reorder)."""
    kv = dict(item.split("=", 1) for item in settings.split(",") if item)
    bad = set(kv) - {"delay", "jitter", "loss", "reorder"}
    if bad:
        raise ValueError("netem cannot do %s" % ", ".join(sorted(bad)))
    args = ["delay", "%sms" % kv.get("delay", "0")]
    if "jitter" in kv:
        args += ["%sms" % kv["jitter"], "distribution", "normal"]
    if "loss" in kv:
        args += ["loss", "%g%%" % (float(kv["loss"]) * 100)]
    if "reorder" in kv:
        args += ["reorder", "%g%%" % (float(kv["reorder"]) * 100)]
    return args


class ImpairedPath:
    """Builds the topology and starts the impairment; stop() (or leaving the
    with block) stops it, reads the ground truth and removes everything.

    ab, ba: netimpair SETTINGS per direction ("delay=20,jitter=2,loss=0.01,...").
    seed, match ("udp", "ipv4", "udp:PORT,..."), extra: netimpair options.
    net: the first two octets of the addresses (10.77 gives 10.77.0.x on
    the impaired path, 10.77.1.x on the control path).
    realtime: run netimpair under SCHED_FIFO (steadier releases on a busy
    machine).
    backend: "netimpair", "netem" or "auto" (netem when the kernel has it).
    """

    def __init__(self, ab="", ba="", seed=1, match="udp", extra=(), net="10.77", realtime=True,
                 backend="netimpair", workdir=None):
        if backend == "auto":
            backend = "netem" if netem_available() else "netimpair"
        self.backend = backend
        self.records = None
        self.summary = ""
        self._own_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="impairpath.")
        self.log = os.path.join(self.dir, "netimpair.jsonl")
        self.a = self.b = self.mid = self.proc = None
        try:
            self.a = Host("a", net + ".0.1", net + ".1.1")
            self.b = Host("b", net + ".0.2", net + ".1.2")
            self.mid = Namespace("mid")
            _veth(self.a, "imp0", self.mid, "ethA")
            _veth(self.mid, "ethB", self.b, "imp0")
            _veth(self.a, "ctl0", self.b, "ctl0")
            for h in (self.a, self.b):
                h.iproute("addr add %s/24 dev imp0" % h.ip, "addr add %s/24 dev ctl0" % h.ctl,
                     "link set imp0 up", "link set ctl0 up")
            # The middle stays invisible: no addresses, no IPv6 chatter.
            self.mid.run(["sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1",
                          "net.ipv6.conf.default.disable_ipv6=1"])
            self.mid.iproute("link set ethA up", "link set ethB up")
            for ns, names in ((self.a, ("imp0", "ctl0")), (self.mid, ("ethA", "ethB")), (self.b, ("imp0", "ctl0"))):
                ns.wait_up(names)
            if backend == "netem":
                self._start_netem(ab, ba)
            else:
                self._start_netimpair(ab, ba, seed, match, (["--realtime"] if realtime else []) + list(extra))
        except BaseException:
            self._teardown()
            raise

    def _start_netimpair(self, ab, ba, seed, match, extra):
        argv = vxtest.prog("netimpair") + ["--ab", ab, "--ba", ba, "--seed", str(seed), "--match", match,
                                           "--log", self.log] + list(extra) + ["ethA", "ethB"]
        self.proc = self.mid.popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("netimpair: forwarding"):
            self.proc.wait(5)
            raise RuntimeError("netimpair did not start: %s%s" % (line, self.proc.stderr.read()))

    def _start_netem(self, ab, ba):
        self.mid.iproute("link add br0 type bridge", "link set ethA master br0", "link set ethB master br0",
                    "link set br0 up")
        # A->B leaves the middle through ethB, B->A through ethA.
        for dev, settings in (("ethB", ab), ("ethA", ba)):
            if settings:
                self.mid.run(["tc", "qdisc", "add", "dev", dev, "root", "netem"] + _netem_args(settings))

    def stop(self):
        """Stops the impairment and reads the log (self.records); idempotent."""
        if self.proc and self.proc.returncode is None:
            self.proc.send_signal(signal.SIGTERM)
            out, err = self.proc.communicate(timeout=10)
            self.summary = out + err
            if self.proc.returncode != 0:
                raise RuntimeError("netimpair exited with %d: %s" % (self.proc.returncode, self.summary))
            with open(self.log) as f:
                self.records = [json.loads(line) for line in f]
        return self.records

    def _teardown(self):
        for ns in (self.a, self.b, self.mid):
            if ns:
                ns.close()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def close(self):
        try:
            self.stop()
        finally:
            self._teardown()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

