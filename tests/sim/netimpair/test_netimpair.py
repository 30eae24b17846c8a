"""netimpair end to end: host A and host B in namespaces of their own,
netimpair between them in a third (impairpath.py), UDP streams from Python
sockets. Every datagram carries its sequence number and its send time; the
receiver takes the kernel's receive time stamp, so one-way delays are
measured on the one clock all namespaces share. The ground-truth log is
matched to the datagrams by the sequence number in its payload bytes.
"""
import hashlib
import json
import os
import re
import socket
import statistics
import struct
import sys
import threading
import time

import vxtest
from vxtest import check, eq
import impairpath
from impairpath import ImpairedPath

PORT = 5001   # the impaired stream (netimpair --match udp:5001)
OTHER = 5002  # UDP that passes at once
MAGIC = b"NIMP"
SO_RCVBUFFORCE = 33
SO_TIMESTAMPNS = 35


def payload(seq, size=64):
    return struct.pack("!4sIQ", MAGIC, seq, time.time_ns()).ljust(size, b"\0")


def seq_of(rec):
    """The sequence number of a logged datagram (None for others)."""
    head = bytes.fromhex(rec["head"])
    if len(head) < 8 or head[:4] != MAGIC:
        return None
    return struct.unpack("!I", head[4:8])[0]


class Flow:
    """A UDP stream from host SRC to host DST on PORT."""

    def __init__(self, src, dst, port=PORT):
        self.tx = src.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rx = dst.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rx.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 4 << 20)
        self.rx.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.rx.bind((dst.ip, port))
        self.dst = (dst.ip, port)

    def send(self, count, interval, first=0):
        """COUNT datagrams on a fixed schedule (not drifting with load)."""
        start = time.monotonic()
        for i in range(count):
            self.tx.sendto(payload(first + i), self.dst)
            wait = start + (i + 1) * interval - time.monotonic()
            if wait > 0:
                time.sleep(wait)

    def receive(self, quiet=0.3, count=None):
        """Everything that arrives until QUIET seconds pass without a
        datagram (or COUNT arrived): [(seq, one-way delay in ms)] in
        arrival order."""
        self.rx.settimeout(quiet)
        got = []
        while count is None or len(got) < count:
            try:
                data, anc, _, _ = self.rx.recvmsg(2048, socket.CMSG_SPACE(16))
            except socket.timeout:
                return got
            rx_ns = time.time_ns()
            for level, kind, val in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", val[:16])
                    rx_ns = sec * 1000000000 + nsec
            magic, seq, tx_ns = struct.unpack("!4sIQ", data[:16])
            if magic == MAGIC:
                got.append((seq, (rx_ns - tx_ns) / 1e6))
        return got

    def close(self):
        self.tx.close()
        self.rx.close()


def warm_up(p):
    """Resolves both hosts' neighbours with unimpaired UDP, so the measured
    streams do not wait for ARP."""
    for src, dst in ((p.a, p.b), (p.b, p.a)):
        f = Flow(src, dst, OTHER)
        f.send(3, 0.01)
        eq(len(f.receive(0.5, 3)), 3, "warm-up datagrams %s->%s" % (src.name, dst.name))
        f.close()


def pct(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def sent_records(recs, direction="ab"):
    return [r for r in recs if r["dir"] == direction and r["fate"] == "sent"]


def test_cli():
    r = vxtest.run("netimpair")
    eq(r.returncode, 2, "no interfaces: usage error")
    check(r.stderr.startswith("Usage: "), "usage on stderr:\n" + r.stderr)
    r = vxtest.run("netimpair", "--help")
    eq((r.returncode, r.stdout.startswith("Usage: ")), (0, True), "--help")
    for args, msg in ((["--ab", "delay=x"], "netimpair: bad value in 'delay=x'\n"),
                      (["--ba", "lag=3"],
                       "netimpair: unknown impairment 'lag' (delay, jitter, loss, drop, reorder, hold)\n"),
                      (["--match", "tcp"], "netimpair: bad match 'tcp' (ipv4, udp or udp:PORT[,PORT]...)\n"),
                      (["--seed", "-1"], "netimpair: bad value '-1'\n")):
        r = vxtest.run("netimpair", *args, "lo", "lo")
        eq((r.returncode, r.stderr), (2, msg), "bad option %s" % args)
    r = vxtest.run("netimpair", "nosuch0", "lo")
    eq((r.returncode, r.stderr), (1, "netimpair: no interface nosuch0: No such device\n"), "unknown interface")


def test_passthrough():
    """ARP, TCP, other UDP ports and the control path cross at once;
    only the matching stream is delayed and logged."""
    with ImpairedPath(ab="delay=200", ba="delay=200", match="udp:%d" % PORT) as p:
        b_mac = json.loads(p.b.run(["ip", "-j", "link", "show", "imp0"]).stdout)[0]["address"]
        # TCP handshake and a bulk transfer (offloaded checksums and large
        # segments cross intact).
        srv = p.b.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.bind((p.b.ip, 7000))
        srv.listen(1)
        cli = p.a.socket(socket.AF_INET, socket.SOCK_STREAM)
        t0 = time.monotonic()
        cli.connect((p.b.ip, 7000))
        connect_ms = (time.monotonic() - t0) * 1000
        check(connect_ms < 300, "TCP connect (ARP, SYN, SYN-ACK) not delayed (it would take 400 ms): %.1f ms"
              % connect_ms)
        neigh = p.a.run(["ip", "neigh", "show", p.b.ip]).stdout
        check(b_mac in neigh, "A resolved B's address over the path: " + neigh)
        conn, _ = srv.accept()
        data = os.urandom(4 << 20)
        got = hashlib.sha256()
        n = [0]

        def drain():
            while True:
                chunk = conn.recv(1 << 16)
                if not chunk:
                    return
                n[0] += len(chunk)
                got.update(chunk)
        t = threading.Thread(target=drain)
        t.start()
        cli.sendall(data)
        cli.close()
        t.join(30)
        eq((n[0], got.hexdigest()), (len(data), hashlib.sha256(data).hexdigest()), "4 MiB over TCP intact")
        conn.close()
        srv.close()

        other = Flow(p.a, p.b, OTHER)
        other.send(5, 0.005)
        fast = other.receive(0.3)
        eq([s for s, _ in fast], list(range(5)), "UDP to another port passes")
        check(max(d for _, d in fast) < 150, "... at once: %s ms" % [round(d, 2) for _, d in fast])
        ctl_rx = p.b.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ctl_rx.bind((p.b.ctl, PORT))
        ctl_rx.settimeout(2)
        ctl_tx = p.a.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ctl_tx.sendto(payload(99), (p.b.ctl, PORT))
        t0 = time.monotonic()
        check(ctl_rx.recv(100)[:4] == MAGIC and time.monotonic() - t0 < 0.15, "the control path is not impaired")

        slow = Flow(p.a, p.b)
        slow.send(3, 0.005)
        delays = slow.receive(0.6)
        eq([s for s, _ in delays], [0, 1, 2], "the matching stream arrives")
        check(all(200 <= d < 300 for _, d in delays), "... 200 ms late: %s" % [round(d, 2) for _, d in delays])
    recs = p.records
    eq(len(recs), 3, "only the matching stream is logged")
    eq([(r["dir"], r["n"], r["fate"], r["dst"], seq_of(r)) for r in recs],
       [("ab", i + 1, "sent", "%s:%d" % (p.b.ip, PORT), i) for i in range(3)], "log of the stream")


def test_fixed_delay():
    """A fixed delay per direction, within tolerance, and the release
    accuracy the log records."""
    with ImpairedPath(ab="delay=20", ba="delay=15", match="udp:%d" % PORT) as p:
        warm_up(p)
        ab = Flow(p.a, p.b)
        ab.send(300, 0.002)
        got = ab.receive()
        ba = Flow(p.b, p.a)
        ba.send(150, 0.002)
        back = ba.receive()
    eq([s for s, _ in got], list(range(300)), "all A->B datagrams arrive, in order")
    eq([s for s, _ in back], list(range(150)), "all B->A datagrams arrive, in order")
    for name, want, d in (("A->B", 20, [x for _, x in got]), ("B->A", 15, [x for _, x in back])):
        print("%s one-way delay ms: min %.3f median %.3f p90 %.3f max %.3f (configured %d)"
              % (name, min(d), statistics.median(d), pct(d, 0.9), max(d), want))
        check(min(d) >= want, "%s never early: %.3f ms" % (name, min(d)))
        check(statistics.median(d) <= want + 0.5, "%s median within 0.5 ms: %.3f" % (name, statistics.median(d)))
        # The machine may stall everything for tens of ms now and then.
        check(pct(d, 0.75) <= want + 2, "%s p75 within 2 ms: %.3f" % (name, pct(d, 0.75)))
    recs = p.records
    for direction, count, want in (("ab", 300, 20.0), ("ba", 150, 15.0)):
        rs = sent_records(recs, direction)
        eq(len(rs), count, "%s: every frame logged as sent" % direction)
        eq({r["delay"] for r in rs}, {want}, "%s: logged delay" % direction)
        late = [r["late_us"] for r in rs]
        print("%s release after due, us: median %.1f p90 %.1f p99 %.1f max %.1f"
              % (direction, statistics.median(late), pct(late, 0.9), pct(late, 0.99), max(late)))
        check(statistics.median(late) < 100, "%s: median release within 100 us" % direction)
        span = [(r["release"] - r["arrival"]) * 1000 - r["delay"] - r["late_us"] / 1000 for r in rs]
        check(max(abs(x) for x in span) < 0.5, "%s: release - arrival = delay + late (%.3f ms)"
              % (direction, max(abs(x) for x in span)))


def test_loss():
    """Random and explicit loss: the receiver sees exactly the frames the
    log does not call lost."""
    with ImpairedPath(ab="loss=0.2,drop=3:7", seed=11, match="udp:%d" % PORT) as p:
        warm_up(p)
        f = Flow(p.a, p.b)
        f.send(400, 0.001)
        got = [s for s, _ in f.receive()]
    recs = [r for r in p.records if r["dir"] == "ab"]
    lost = {seq_of(r) for r in recs if r["fate"] == "lost"}
    sent = {seq_of(r) for r in recs if r["fate"] == "sent"}
    eq(len(recs), 400, "every frame logged")
    eq(lost | sent, set(range(400)), "each frame either sent or lost")
    eq(sorted(got), sorted(sent), "the receiver sees exactly the frames not lost")
    eq(len(got), len(set(got)), "no duplicates")
    check({2, 6} <= lost, "frames 3 and 7 (seq 2 and 6) dropped: %s" % sorted(lost)[:10])
    check(all(r["delay"] is None and r["release"] is None for r in recs if r["fate"] == "lost"),
          "lost frames have no delay or release")
    check(50 < len(lost) < 120, "about a fifth lost: %d of 400" % len(lost))


def test_jitter():
    """Normal jitter: the measured delays have the configured sigma, and
    frames overtake each other exactly as the log's release order says."""
    with ImpairedPath(ab="delay=30,jitter=4", seed=3, match="udp:%d" % PORT) as p:
        warm_up(p)
        f = Flow(p.a, p.b)
        f.send(400, 0.002)
        got = f.receive()
    # Median and interquartile range: a stall of the machine now and then
    # must not count as jitter.
    d = [x for _, x in got]
    median, sigma = statistics.median(d), (pct(d, 0.75) - pct(d, 0.25)) / 1.349
    print("jitter: measured median %.3f ms, sigma %.3f ms from the quartiles (configured 30, 4)" % (median, sigma))
    check(abs(median - 30) < 1.0, "median delay near 30 ms: %.3f" % median)
    check(3.0 < sigma < 5.0, "measured sigma near 4 ms: %.3f" % sigma)
    rs = sent_records(p.records)
    logged = [r["delay"] for r in rs]
    check(3.6 < statistics.stdev(logged) < 4.4, "logged sigma near 4 ms: %.3f" % statistics.stdev(logged))
    by_seq = {seq_of(r): r["delay"] for r in rs}
    off = [x - by_seq[s] for s, x in got]
    check(pct(off, 0.5) < 0.5 and pct(off, 0.75) < 2, "each datagram got its logged delay (median excess %.3f ms)"
          % pct(off, 0.5))
    order = [s for s, _ in got]
    check(order != sorted(order), "jitter reorders")
    eq(order, [seq_of(r) for r in rs], "receive order is the log's release order")


def test_reorder():
    """Held-back frames: overtaken by later ones, in the log's order."""
    with ImpairedPath(ab="delay=5,reorder=0.1,hold=8", seed=5, match="udp:%d" % PORT) as p:
        warm_up(p)
        f = Flow(p.a, p.b)
        f.send(300, 0.001)
        got = f.receive()
    rs = sent_records(p.records)
    order = [s for s, _ in got]
    eq(sorted(order), list(range(300)), "all arrive")
    eq(order, [seq_of(r) for r in rs], "receive order is the log's release order")
    held = {seq_of(r) for r in rs if r["held"]}
    check(15 < len(held) < 50, "about a tenth held: %d" % len(held))
    eq({r["delay"] for r in rs if r["held"]}, {13.0}, "held frames get the hold on top of the delay")
    # A held frame's successor leaves first when it arrived less than the
    # hold after it (the sender may stall on a busy machine: use arrivals).
    pos = {s: i for i, s in enumerate(order)}
    arrival = {seq_of(r): r["arrival"] for r in rs}
    due = [s for s in held if s + 1 < 300 and s + 1 not in held and arrival[s + 1] - arrival[s] < 0.007]
    check(len(due) > len(held) // 2, "most held frames have a close successor: %d of %d" % (len(due), len(held)))
    eq([s for s in due if pos[s + 1] > pos[s]], [], "held frames are overtaken by their successors")


def decisions(seed):
    with ImpairedPath(ab="delay=2,jitter=1,loss=0.3,reorder=0.2,hold=3", seed=seed, match="udp:%d" % PORT) as p:
        warm_up(p)
        f = Flow(p.a, p.b)
        f.send(100, 0.0005)
        f.receive(0.2)
    return sorted((r["n"], seq_of(r), r["fate"], r["delay"], r["held"]) for r in p.records if r["dir"] == "ab")


def test_seed():
    """The same seed gives the same decisions for the same frames."""
    first, again, other = decisions(9), decisions(9), decisions(10)
    eq(len(first), 100, "every frame decided")
    eq(again, first, "same seed, same decisions")
    check(other != first, "another seed, other decisions")


def test_exit_flushes():
    """SIGTERM with frames still held: each is logged as unsent."""
    with ImpairedPath(ab="delay=5000", match="udp:%d" % PORT) as p:
        warm_up(p)
        f = Flow(p.a, p.b)
        f.send(5, 0.001)
        time.sleep(0.2)
        p.stop()
    eq([(r["fate"], seq_of(r), r["delay"]) for r in p.records], [("unsent", i, 5000.0) for i in range(5)],
       "held frames logged at exit")
    check("netimpair: ab impaired 5, sent 0, lost 0, overflow 0, failed 0, unsent 5;" in p.summary,
          "summary: " + p.summary)


def test_overflow():
    """A full queue loses the frame and says so."""
    with ImpairedPath(ab="delay=500", extra=["--limit", "4"], match="udp:%d" % PORT) as p:
        warm_up(p)
        f = Flow(p.a, p.b)
        f.send(6, 0.001)
        got = f.receive(1.0)
    eq([s for s, _ in got], [0, 1, 2, 3], "the first four are forwarded")
    eq([(seq_of(r), r["fate"]) for r in p.records if r["fate"] == "overflow"], [(4, "overflow"), (5, "overflow")],
       "the others are logged as overflow")


def test_interface_gone():
    """An interface that disappears ends netimpair with status 1."""
    with ImpairedPath(ab="delay=20", match="udp:%d" % PORT) as p:
        p.mid.iproute("link del ethB")
        out, err = p.proc.communicate(timeout=10)
        eq((p.proc.returncode, err), (1, "netimpair: ethB: Network is down\n"), "interface gone")
        # Both directions' summaries; frames outside the match (neighbour
        # discovery, say) may have passed, so their count is not fixed.
        summary = r"netimpair: ab impaired \d+, sent \d+, lost \d+, overflow \d+, failed \d+, unsent 0; passed \d+\n"
        check(re.fullmatch(summary + summary.replace("ab", "ba"), out), "summary still printed: " + out)


def test_netem():
    """Where the kernel has netem the helper can use it instead (no log);
    elsewhere only the translation of the settings runs."""
    eq(impairpath._netem_args("delay=20,jitter=4,loss=0.1,reorder=0.25"),
       ["delay", "20ms", "4ms", "distribution", "normal", "loss", "10%", "reorder", "25%"], "netem parameters")
    try:
        impairpath._netem_args("delay=1,drop=3")
        check(False, "netem has no explicit drops")
    except ValueError as e:
        eq(str(e), "netem cannot do drop", "netem refuses what it cannot do")
    if not impairpath.netem_available():
        print("netem: not in this kernel; the netem path is not run")
        return
    with ImpairedPath(ab="delay=20", backend="netem") as p:
        warm_up(p)
        f = Flow(p.a, p.b)
        f.send(100, 0.002)
        got = f.receive()
    eq(len(got), 100, "netem: all arrive")
    d = [x for _, x in got]
    check(20 <= statistics.median(d) <= 20.5, "netem: median delay %.3f ms" % statistics.median(d))
    eq(p.records, None, "netem: no log")


def main():
    if os.geteuid() != 0:
        print("netimpair tests need root (network namespaces)")
        sys.exit(77)
    t0 = time.monotonic()
    for t in (test_cli, test_passthrough, test_fixed_delay, test_loss, test_jitter, test_reorder, test_seed,
              test_exit_flushes, test_overflow, test_interface_gone, test_netem):
        s = time.monotonic()
        t()
        print("%s: %.1f s" % (t.__name__, time.monotonic() - s))
    print("total %.1f s" % (time.monotonic() - t0))
    vxtest.finish()


if __name__ == "__main__":
    main()
