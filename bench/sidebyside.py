#!/usr/bin/env python3
"""vxagent side by side with iperf3 on the same path (make bench).

Runs inside a private network namespace (A, made by scripts/in-ns.sh) and
makes a second one (B) joined to it by a veth pair: 10.99.1.1 in A, 10.99.1.2
in B, addresses that exist only there. Agent A sends, agent B receives;
vxctl (the real CLI, --json) drives both from A, and iperf3 runs between the
same two namespaces (server in B). Prints the goal table: each figure for
vxagent and iperf3, and their ratio.

    sidebyside.py BUILD_DIR                 the whole table
    sidebyside.py BUILD_DIR trial ...       one trial, for profiling by hand

CPU figures are the receiving process's own CPU time (/proc/PID/schedstat),
since this machine has no hardware counters; they and every rate need a quiet
machine, which the output says along with the load average.
"""
import argparse
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

A_IP, B_IP = "10.99.1.1", "10.99.1.2"
LOSS_LIMIT = 0.5  # percent: the capacity is the highest rate at or below it
START_RATE = 50e6
MAX_RATE = 4e9  # vxctl paces below 2^32 bit/s; both tools get the same cap
BISECT_STEPS = 3
TRIES = 2  # a rate passes when one of this many trials stays within the loss limit


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def cpu_seconds(pid):
    """CPU time a process has used so far (ns resolution where available)."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def snmp_udp(pid):
    """The Udp: counters of the network namespace that process pid is in."""
    with open("/proc/%d/net/snmp" % pid) as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return {k: int(v) for k, v in zip(rows[0][1:], rows[1][1:])}


def listening(pid, port):
    """Whether a TCP socket listens on port in process pid's namespace."""
    want = ":%04X" % port
    with open("/proc/%d/net/tcp" % pid) as f:
        next(f)
        return any(l.split()[1].endswith(want) and l.split()[3] == "0A" for l in f)


class Child:
    """A measured child process: rusage comes from wait4."""

    def __init__(self, argv, **kw):
        self.p = subprocess.Popen(argv, **kw)
        self.pid = self.p.pid

    def wait(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            pid, status, ru = os.wait4(self.pid, os.WNOHANG)
            if pid:
                self.p.returncode = os.waitstatus_to_exitcode(status)
                return self.p.returncode, ru.ru_utime + ru.ru_stime
            if time.monotonic() > deadline:
                self.p.kill()
                pid, status, ru = os.wait4(self.pid, 0)
                self.p.returncode = None
                return None, ru.ru_utime + ru.ru_stime
            time.sleep(0.02)


class Bed:
    """The two namespaces, two agents and an iperf3 server."""

    def __init__(self, build, work):
        self.bin = os.path.join(build, "bin")
        self.vxctl = os.path.join(self.bin, "vxctl")
        self.work = work
        self.procs = []
        # Namespace B is held by a sleeping process; everything in B starts
        # through nsenter, which execs the command (its pid is the command's).
        self.hold = self.spawn(["unshare", "-n", "--", "sleep", "1000000"])
        own = os.readlink("/proc/self/ns/net")
        for _ in range(200):
            try:
                if os.readlink("/proc/%d/ns/net" % self.hold.pid) != own:
                    break
            except OSError:
                pass
            time.sleep(0.01)
        sh = lambda *a: subprocess.run(list(a), check=True)
        sh("ip", "link", "add", "vxba", "type", "veth", "peer", "name", "vxbb", "netns", str(self.hold.pid))
        sh("ip", "addr", "add", A_IP + "/24", "dev", "vxba")
        sh("ip", "link", "set", "vxba", "up")
        for c in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", B_IP + "/24", "dev", "vxbb"],
                  ["ip", "link", "set", "vxbb", "up"]):
            sh(*self.in_b(c))
        self.agent_a = self.start_agent("a", b=False)
        self.agent_b = self.start_agent("b", b=True)
        self.iperf_server = None

    def in_b(self, argv):
        return ["nsenter", "-t", str(self.hold.pid), "-n", "--"] + argv

    def spawn(self, argv, cwd=None, out=None):
        p = subprocess.Popen(argv, cwd=cwd, stdout=out or subprocess.DEVNULL, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def start_agent(self, name, b, wrap=None):
        d = os.path.join(self.work, name)
        os.makedirs(d, exist_ok=True)
        argv = (wrap or []) + [os.path.join(self.bin, "vxagent")]
        if b:
            argv = self.in_b(argv)
        p = self.spawn(argv, cwd=d, out=open(os.path.join(d, "out.txt"), "a"))
        for _ in range(1200 if wrap else 200):
            if p.poll() is not None:
                raise SystemExit("bench: agent %s ended at start; see %s/out.txt" % (name, d))
            if listening(p.pid, 51234):
                return p
            time.sleep(0.05)
        raise SystemExit("bench: agent %s does not listen" % name)

    def restart_agent_b(self, wrap=None):
        """Replaces agent B, for example by one under a profiler."""
        self.stop(self.agent_b)
        self.agent_b = self.start_agent("b", b=True, wrap=wrap)

    def start_iperf_server(self):
        if self.iperf_server is None:
            self.iperf_server = self.spawn(self.in_b(["iperf3", "-s", "-B", B_IP]))
            for _ in range(200):
                if listening(self.iperf_server.pid, 5201):
                    break
                time.sleep(0.05)
        return self.iperf_server

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def close(self):
        for p in reversed(list(self.procs)):
            if p.poll() is None:
                p.kill()
            p.wait()


def sniff(iface, out_path):
    """Records the kernel arrival time and length of every data datagram
    (UDP other than clock sync) on iface until SIGTERM; one line each."""
    import socket
    import struct
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    s.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
    s.setsockopt(socket.SOL_SOCKET, 35, 1)  # SO_TIMESTAMPNS
    s.bind((iface, 0))
    s.settimeout(0.2)
    rows = []
    open(out_path + ".ready", "w").close()
    while not stop:
        try:
            data, anc, _, addr = s.recvmsg(128, 256)
        except (socket.timeout, InterruptedError):
            continue
        if addr[2] == socket.PACKET_OUTGOING or len(data) < 28 or data[9] != 17:
            continue
        ihl = (data[0] & 15) * 4
        dport = struct.unpack_from("!H", data, ihl + 2)[0]
        if dport in (6789, 9876):
            continue
        for lvl, typ, val in anc:
            if typ == 35:
                sec, nsec = struct.unpack("qq", val[:16])
                rows.append("%d.%09d %d" % (sec, nsec, struct.unpack_from("!H", data, 2)[0]))
    with open(out_path, "w") as f:
        f.write("\n".join(rows) + "\n")


def bursts(path, gap=0.0005):
    """Groups arrivals into bursts (gaps below `gap` seconds) and sums them up."""
    times = [float(l.split()[0]) for l in open(path) if l.strip()]
    if len(times) < 2:
        return "no datagrams seen"
    sizes, gaps, n = [], [], 1
    for a, b in zip(times, times[1:]):
        if b - a < gap:
            n += 1
        else:
            sizes.append(n)
            gaps.append(b - a)
            n = 1
    sizes.append(n)
    q = lambda v, p: sorted(v)[min(len(v) - 1, int(p * len(v)))]
    big = sum(x for x in sizes if x >= 10)
    return ("%d datagrams in %d bursts (gap >= %.1f ms ends one): burst size median %d, p90 %d, max %d; "
            "%.0f %% of datagrams in bursts of 10 or more; gap between bursts median %.2f ms, p90 %.2f ms" %
            (len(times), len(sizes), gap * 1e3, q(sizes, 0.5), q(sizes, 0.9), max(sizes), 100.0 * big / len(times),
             q(gaps, 0.5) * 1e3 if gaps else 0, q(gaps, 0.9) * 1e3 if gaps else 0))


class Trial(dict):
    """One measured run: rates in bit/s, CPU in seconds, loss in percent."""


def vxctl(bed, kind, rate=0, size=None, seconds=2.0, one_agent=False, extra=(), wrap=()):
    """One `vxctl udp|tcp` run: the report plus the receiver's CPU and drops."""
    sender = B_IP if one_agent else A_IP
    argv = list(wrap) + [bed.vxctl, kind, sender, B_IP, "--time", "%g" % seconds, "--json"]
    if rate:
        argv += ["--rate", "%d" % rate]
    if size:
        argv += ["--size", str(size)]
    argv += list(extra)
    rx = bed.agent_b.pid
    snmp0, cpu0 = snmp_udp(rx), cpu_seconds(rx)
    c = Child(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = c.p.stdout.read()  # warnings first, the report last
    status, ctl_cpu = c.wait(seconds * 20 + 60)
    cpu1, snmp1 = cpu_seconds(rx), snmp_udp(rx)
    t = Trial(tool="vxagent", kind=kind, rate=rate, size=size, status=status, ctl_cpu=ctl_cpu, rx_cpu=cpu1 - cpu0,
              rcvbuf_errors=snmp1["RcvbufErrors"] - snmp0["RcvbufErrors"])
    j = None
    at = out.find("\n{")  # warnings first, then the report (iperf3's layout)
    text = out[at + 1:] if at >= 0 else out if out.startswith("{") else ""
    try:
        j = json.loads(text) if text else None
    except ValueError:
        j = None
    if j is None:
        t.update(ok=False, error=(out.strip() or "no report").splitlines()[-1])
        return t
    end = j["end"]
    failed = end.get("vexil", {}).get("failed", [])
    rcv, snt = end["sum_received"], end["sum_sent"]
    views = [v for s in end.get("streams", []) for v in s.values() if isinstance(v, dict)]
    t.update(ok=status == 0 and not failed, error=failed[0]["error"] if failed else None,
             received=rcv["bits_per_second"], sender=snt["bits_per_second"], bytes=rcv["bytes"],
             invalid=sum((v.get("validation") or {}).get("failures", 0) for v in views))
    if kind == "udp":
        s = end.get("sum", rcv)
        sent, lost = s.get("packets", 0), s.get("lost_packets", 0)
        t.update(datagrams=sent - lost, sent=sent, loss=100.0 * lost / sent if sent else 100.0,
                 reordered=s.get("out_of_order", 0), duplicated=sum(v.get("duplicates", 0) for v in views))
    return t


def iperf(bed, kind, rate=0, size=None, seconds=2.0):
    """One iperf3 client run against the server in B, measured the same way."""
    srv = bed.start_iperf_server()
    argv = ["iperf3", "-c", B_IP, "-t", "%g" % seconds, "-J"]
    if kind == "udp":
        argv += ["-u", "-b", "%d" % rate]
    elif rate:
        argv += ["-b", "%d" % rate]
    if size:
        argv += ["-l", str(size)]
    snmp0, cpu0 = snmp_udp(srv.pid), cpu_seconds(srv.pid)
    c = Child(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = c.p.stdout.read()
    status, tx_cpu = c.wait(seconds * 20 + 60)
    time.sleep(0.1)  # the server finishes its side after the client's report
    cpu1, snmp1 = cpu_seconds(srv.pid), snmp_udp(srv.pid)
    t = Trial(tool="iperf3", kind=kind, rate=rate, size=size, status=status, ctl_cpu=tx_cpu, rx_cpu=cpu1 - cpu0,
              rcvbuf_errors=snmp1["RcvbufErrors"] - snmp0["RcvbufErrors"], invalid=0)
    try:
        end = json.loads(out)["end"]
    except (ValueError, KeyError):
        t.update(ok=False, error="no report")
        return t
    if kind == "udp":
        rcv = end.get("sum_received", end["sum"])
        snt = end.get("sum_sent", end["sum"])
        s = rcv  # packets (the sender's count) and lost, as the receiver saw them
        packets = s.get("packets", 0)
        lost = s.get("lost_packets", 0)
        t.update(ok=status == 0, error=None, received=rcv["bits_per_second"], sender=snt["bits_per_second"],
                 bytes=rcv["bytes"], datagrams=packets - lost, sent=packets,
                 loss=100.0 * lost / packets if packets else 100.0, reordered=s.get("out_of_order", 0),
                 duplicated=0)
    else:
        t.update(ok=status == 0, error=None, received=end["sum_received"]["bits_per_second"],
                 sender=end["sum_sent"]["bits_per_second"], bytes=end["sum_received"]["bytes"])
    return t


def describe(t):
    s = "%-7s %s" % (t["tool"], t["kind"])
    if t.get("size"):
        s += " %dB" % t["size"]
    s += " %s: " % (mbit(t["rate"]) if t["rate"] else "unpaced")
    if t.get("error") and "received" not in t:
        return s + "FAILED " + str(t["error"])
    s += "rx %s" % mbit(t["received"])
    if "loss" in t:
        s += ", loss %.2f %% (%d of %d), rcvbuf drops %d" % (t["loss"], t["sent"] - t["datagrams"], t["sent"],
                                                            t["rcvbuf_errors"])
    s += ", rx cpu %.2f s, ctl/client cpu %.2f s" % (t["rx_cpu"], t["ctl_cpu"])
    if t.get("invalid"):
        s += ", %d INVALID" % t["invalid"]
    if t.get("error"):
        s += ", error: %s" % t["error"]
    return s


def mbit(bps):
    return "%.1f Mbit/s" % (bps / 1e6)


def passes(t):
    return "loss" in t and t["loss"] <= LOSS_LIMIT and not t.get("invalid") and t.get("error") in (None, "")


def capacity(run, trials):
    """Highest rate with loss <= LOSS_LIMIT: doubling from START_RATE, then
    bisecting between the last pass and the first failure. Returns the rate
    and whether it passed at the cap MAX_RATE."""
    def trial(r):
        for _ in range(TRIES):  # a busy machine makes single trials lose now and then
            t = run(int(r))
            trials.append(t)
            log("  " + describe(t))
            if passes(t):
                return True
        return False

    good, bad = None, None
    r = START_RATE
    while r <= MAX_RATE:
        if trial(r):
            good = r
            r *= 2
        else:
            bad = r
            break
    if good is None:  # even the first rate loses: halve down to 1 Mbit/s
        r = START_RATE / 2
        while r >= 1e6 and good is None:
            if trial(r):
                good = r
            else:
                bad = r
                r /= 2
    if good is None:
        return 0.0, False
    if bad is None:
        return good, True  # passes at the cap
    for _ in range(BISECT_STEPS):
        mid = (good + bad) / 2
        if trial(mid):
            good = mid
        else:
            bad = mid
    return good, False


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%s; %d cores; Linux %s" % (model, os.cpu_count(), platform.release())


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, agent, iperf, ratio, goal, fmt="%.1f"):
        f = lambda v: "-" if v is None else (fmt % v if isinstance(v, (int, float)) else str(v))
        r = "-" if ratio is None else "%.3f" % ratio
        self.rows.append((figure, f(agent), f(iperf), r, goal))

    def text(self):
        head = ("figure", "vxagent", "iperf3", "ratio", "goal")
        w = [max(len(r[i]) for r in self.rows + [head]) for i in range(5)]
        line = lambda r: "  ".join(r[i].ljust(w[i]) if i == 0 else r[i].rjust(w[i]) for i in range(5))
        return "\n".join([line(head), "  ".join("-" * x for x in w)] + [line(r) for r in self.rows])


def ratio(a, b):
    return a / b if a is not None and b else None


def whole(bed, args):
    secs = args.seconds
    load0 = load()
    table = Table()
    trials = []

    # UDP receive capacity.
    caps = {}
    for label, size, one in (("1472 B", 1472, False), ("200 B", 200, False), ("1472 B, one agent [1]", 1472, True)):
        log("== UDP receive capacity, %s" % label)
        a, a_cap = capacity(lambda r: vxctl(bed, "udp", r, size, secs, one_agent=one), trials)
        key = (size, False)
        if key not in caps:
            log("== UDP receive capacity, iperf3, %d-byte datagrams" % size)
            caps[key] = capacity(lambda r: iperf(bed, "udp", r, size, secs), trials)
        i, i_cap = caps[key]
        goal = {1472: ">= 1.0", 200: ">= 0.8"}[size] if not one else ">= 0.5"
        table.add("UDP receive capacity, Mbit/s, %s" % label,
                  "%s%.0f" % (">=" if a_cap else "", a / 1e6), "%s%.0f" % (">=" if i_cap else "", i / 1e6),
                  ratio(a, i), goal)

    # Unpaced send rate: the receiver's small buffer keeps its backlog short;
    # what counts is the sender's rate.
    for size in (64, 1472):
        log("== unpaced UDP send, %d bytes" % size)
        a = vxctl(bed, "udp", 0, size, secs, extra=["--recv-buffer", "4096"])
        i = iperf(bed, "udp", 0, size, secs)
        for t in (a, i):
            trials.append(t)
            log("  " + describe(t))
        table.add("Unpaced UDP send rate, Mbit/s, %d B [2]" % size, a.get("sender", 0) / 1e6,
                  i.get("sender", 0) / 1e6, ratio(a.get("sender"), i.get("sender")), ">= 1.0")

    # TCP with validation, several runs each, alternating.
    log("== TCP with validation (%d runs each)" % args.tcp_runs)
    ta, ti = [], []
    for _ in range(args.tcp_runs):
        for lst, fn in ((ta, lambda: vxctl(bed, "tcp", 0, None, secs)), (ti, lambda: iperf(bed, "tcp", 0, None, secs))):
            t = fn()
            lst.append(t)
            trials.append(t)
            log("  " + describe(t))
    ok = lambda t: "received" in t and not t.get("invalid") and not t.get("error")
    pairs = [(a["received"], i["received"]) for a, i in zip(ta, ti) if ok(a) and ok(i)]
    if pairs:
        ra, ri = [a for a, _ in pairs], [i for _, i in pairs]
        worst = min(a / i for a, i in pairs)
        table.add("TCP with validation, Mbit/s, median of %d" % len(ra), statistics.median(ra) / 1e6,
                  statistics.median(ri) / 1e6, statistics.median(ra) / statistics.median(ri), ">= 1.0")
        table.add("TCP with validation, worst run", None, None, worst, ">= 1.0 each")

    # Paced rate accuracy: the rate the receiver saw / the rate asked.
    cap_1472 = caps[(1472, False)][0]
    a_cap_rate = None
    for t in trials:
        if t["tool"] == "vxagent" and t["kind"] == "udp" and t.get("size") == 1472 and passes(t):
            a_cap_rate = max(a_cap_rate or 0, t["rate"])
    rates = [1e6, 10e6, 100e6]
    if a_cap_rate and a_cap_rate not in rates:
        rates.append(a_cap_rate)
    for kind in ("udp", "tcp"):
        log("== paced %s accuracy" % kind.upper())
        for r in rates:
            size = 1472 if kind == "udp" else None
            a = vxctl(bed, kind, int(r), size, args.paced_seconds)
            i = iperf(bed, kind, int(r), size, args.paced_seconds)
            for t in (a, i):
                trials.append(t)
                log("  " + describe(t))
            fa, fi = a.get("received", 0) / r, i.get("received", 0) / r
            table.add("Paced %s %s, received/asked [3]" % (kind.upper(), mbit(r)), fa, fi, None, "0.995-1.005",
                      fmt="%.4f")

    # CPU per received datagram and per validated byte, on the same test.
    rate = min(args.cpu_rate, cap_1472 or args.cpu_rate)  # a rate both receivers hold
    log("== receiver CPU at %s, 1472-byte datagrams" % mbit(rate))
    a = vxctl(bed, "udp", int(rate), 1472, max(secs, 3.0))
    i = iperf(bed, "udp", int(rate), 1472, max(secs, 3.0))
    for t in (a, i):
        trials.append(t)
        log("  " + describe(t))
    per = lambda t, k, unit: t["rx_cpu"] / t[k] * unit if t.get(k) else None
    pa, pi = per(a, "datagrams", 1e6), per(i, "datagrams", 1e6)
    table.add("Receiver CPU per datagram, us [4]", pa, pi, ratio(pa, pi), "lower", fmt="%.2f")
    ba, bi = per(a, "bytes", 1e9), per(i, "bytes", 1e9)
    table.add("Receiver CPU per validated byte, ns [4]", ba, bi, ratio(ba, bi), "lower", fmt="%.3f")
    ca = per(dict(a, rx_cpu=a["ctl_cpu"]), "datagrams", 1e6)
    ci = per(dict(i, rx_cpu=i["ctl_cpu"]), "datagrams", 1e6)
    table.add("vxctl / iperf3 client CPU per datagram, us [5]", ca, ci, ratio(ca, ci), "host side", fmt="%.2f")

    # Command round trip, for reference.
    out = subprocess.run([bed.vxctl, "info", B_IP, "--count", "50", "--json"],
                         capture_output=True, text=True).stdout
    try:
        info = json.loads(out.strip().splitlines()[-1])
        if isinstance(info, list):
            info = info[0]
        rt = info.get("roundTrip")
        table.add("GetTime round trip median, us", rt * 1e6 if rt is not None else None, None, None, "")
    except (ValueError, IndexError, KeyError, TypeError):
        pass

    print()
    print("vxagent (driven by vxctl) against iperf3: two network namespaces over a veth pair, same path")
    print("machine: %s; load average %s at the start, %s at the end" % (machine(), load0, load()))
    print("Rates and CPU figures need a quiet machine (load well below the core count): on a busy one they only")
    print("bound what the tools can do. The trials above show loss, receive-buffer drops and CPU for each run.")
    print()
    print(table.text())
    print()
    print("Capacity: highest rate with at most %.1f %% loss of datagrams of the stated size (sequence"
          % LOSS_LIMIT)
    print("  accounting and validation on), doubling from %s, then %d bisection steps; one of %d trials per"
          % (mbit(START_RATE), BISECT_STEPS, TRIES))
    print("  rate must pass; trials last %g s. '>=' marks a pass at the %s cap." % (secs, mbit(MAX_RATE)))
    print("[1] one agent sends and receives; compared with iperf3's two-process figure.")
    print("[2] rate the sender put out (vxctl's receiver with a 4096-byte socket buffer, so it does not queue")
    print("    its results for long); iperf3's client's own rate.")
    print("[3] received bit rate over the test (first send to last receive) / the rate asked, %g s trials;"
          % args.paced_seconds)
    print("    loss lowers it: see the trials.")
    print("[4] receiving process's CPU time (no hardware counters here) per datagram received and per byte")
    print("    validated, on the same %s 1472-byte test; iperf3's server does not validate." % mbit(rate))
    print("[5] CPU of the controller (vxctl, which also fetches the results) and of iperf3's client.")
    if args.trials:
        with open(args.trials, "w") as f:
            json.dump(trials, f, indent=1)


def trial_by_hand(bed, args, work):
    extra, wrap = [], []
    if args.recv_buffer:
        extra += ["--recv-buffer", str(args.recv_buffer)]
    if args.callgrind:
        cg = os.path.abspath(args.callgrind)
        os.makedirs(cg, exist_ok=True)
        bed.restart_agent_b(["valgrind", "-q", "--tool=callgrind", "--callgrind-out-file=%s/agent.%%p" % cg])
        subprocess.run(["callgrind_control", "-z", str(bed.agent_b.pid)], check=True, capture_output=True)
        if args.callgrind_ctl:
            wrap = ["valgrind", "-q", "--tool=callgrind", "--callgrind-out-file=%s/vxctl.%%p" % cg]
    perf = None
    if args.perf:
        pd = os.path.abspath(args.perf)
        os.makedirs(pd, exist_ok=True)
        perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "-g", "-p",
                                 str(bed.agent_b.pid), "-o", os.path.join(pd, "agent.perf.data")])
        wrap = ["perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "-g", "-o",
                os.path.join(pd, "vxctl.perf.data"), "--"]
        time.sleep(0.5)
    strace = None
    if args.strace:
        strace = subprocess.Popen(["strace", "-c", "-f", "-o", os.path.abspath(args.strace), "-p",
                                   str(bed.agent_b.pid)], stderr=subprocess.DEVNULL)
        time.sleep(0.5)
    sniffer = None
    if args.bursts:
        out = os.path.join(work, "arrivals.txt")
        sniffer = bed.spawn(bed.in_b([sys.executable, os.path.abspath(__file__), "-", "sniff", "--iface", "vxbb",
                                      "--out", out]))
        while not os.path.exists(out + ".ready"):
            time.sleep(0.05)
    if args.tool == "vxagent":
        t = vxctl(bed, args.kind, int(args.rate), args.size, args.seconds, args.one_agent, extra, wrap)
    else:
        t = iperf(bed, args.kind, int(args.rate), args.size, args.seconds)
    print(describe(t))
    print(json.dumps(t))
    if sniffer:
        sniffer.terminate()
        sniffer.wait()
        print("arrivals at B: " + bursts(out))
    if strace:
        strace.send_signal(signal.SIGINT)
        strace.wait()
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait()
    if args.callgrind:
        subprocess.run(["callgrind_control", "-d", "trial", str(bed.agent_b.pid)], check=True, capture_output=True)
        bed.stop(bed.agent_b)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", help="the host build directory")
    ap.add_argument("what", nargs="?", default="table", choices=["table", "trial", "sniff"])
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("BENCH_SECONDS", "2")))
    ap.add_argument("--tcp-runs", type=int, default=3)
    ap.add_argument("--paced-seconds", type=float, default=5.0, help="length of the pacing trials")
    ap.add_argument("--cpu-rate", type=float, default=50e6, help="rate of the CPU-cost trial, bit/s")
    ap.add_argument("--trials", help="write every trial as JSON to this file")
    # trial: one run, by hand.
    ap.add_argument("--tool", choices=["vxagent", "iperf3"], default="vxagent")
    ap.add_argument("--kind", choices=["udp", "tcp"], default="udp")
    ap.add_argument("--rate", type=float, default=0)
    ap.add_argument("--size", type=int)
    ap.add_argument("--one-agent", action="store_true")
    ap.add_argument("--bursts", action="store_true", help="record arrival times at B and sum up the bursts")
    ap.add_argument("--callgrind", metavar="DIR",
                    help="run agent B under callgrind, counting only during the trial; output in DIR")
    ap.add_argument("--callgrind-ctl", action="store_true", help="also run vxctl under callgrind (whole run)")
    ap.add_argument("--perf", metavar="DIR", help="sample agent B and vxctl with perf (cpu-clock); output in DIR")
    ap.add_argument("--vxctl", metavar="PATH", help="another vxctl binary (to compare controller changes)")
    ap.add_argument("--strace", metavar="FILE", help="count agent B's system calls during the trial into FILE")
    ap.add_argument("--recv-buffer", type=int, help="vxctl --recv-buffer")
    ap.add_argument("--iface", help=argparse.SUPPRESS)
    ap.add_argument("--out", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.what == "sniff":
        return sniff(args.iface, args.out)

    work = tempfile.mkdtemp(prefix="vxbench.")
    bed = None
    try:
        bed = Bed(os.path.abspath(args.build), work)
        if args.vxctl:
            bed.vxctl = os.path.abspath(args.vxctl)
        if args.what == "table":
            whole(bed, args)
        else:
            trial_by_hand(bed, args, work)
    finally:
        if bed:
            bed.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
