#!/usr/bin/env python3
"""tshark test of the vxlink/vxclk Lua dissector on captures made here.

Runs inside a private network namespace (loopback only). Records, with
dumpcap on lo, one TCP connection to port 51234 that carries every command
type from the controller and every result type back, one clock-sync
exchange on UDP 9876 <-> 6789, and a second connection of hostile link
messages; then decodes the captures with tshark -X lua_script:vxlink.lua
and checks the fields, the absence of malformed marks on the sound
traffic and their presence on the hostile one. Messages are built here
with a small independent encoder, so the test needs no agent.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__))))
import tshark_util as tu  # noqa: E402

from vxtest import check, eq, finish  # noqa: E402

LUA = os.path.join(os.environ["VX_SRC"], "tools", "dissector", "vxlink.lua")


# ---- independent encoder of the tagged encoding ------------------------

def u8(v): return b"\x82" + bytes([v])
def u16(v): return b"\x84" + struct.pack(">H", v)
def u32(v): return b"\x86" + struct.pack(">I", v)
def s32(v): return b"\x85" + struct.pack(">i", v)
def u64(v): return b"\x88" + struct.pack(">Q", v)
def boolean(v): return b"\x89" + bytes([1 if v else 0])
def status(v): return b"\x8a" + struct.pack(">I", v)
def tval(s, us): return b"\x8b" + struct.pack(">II", s, us)
def byts(b): return b"\x8c" + struct.pack(">I", len(b)) + b
def lst(*items): return b"\x8d" + struct.pack(">I", len(items)) + b"".join(items)
def addr(ip, port): return b"\x8e" + socket.inet_aton(ip) + struct.pack(">H", port)


NONE = b"\x80"


def st(tag, *fields):
    body = b"".join(fields)
    return bytes([tag]) + struct.pack(">I", len(body)) + body


def link(sid, payload, announced=0xFFFFFFFF):
    return st(1, u32(announced), u32(sid), byts(payload))


def cmd(t, *fields, report=True):
    return st(t, boolean(report), *fields)


T0 = 1_800_000_000_000_000  # a controller-clock time in microseconds


def res(t, *body, stat=1, text=b"", skipped=0, oserr=0):
    return st(t, u32(skipped), status(stat), byts(text), s32(oserr), u64(T0), u64(T0 + 250), *body)


COMMANDS = [
    cmd(1, lst(u16(1), u16(2), u16(3))),
    cmd(2, lst(st(1), st(7))),
    cmd(3),
    cmd(4),
    cmd(5, u8(2), byts(b"pattern-bytes")),
    cmd(6, addr("127.0.0.1", 5001), boolean(True)),
    cmd(7, addr("127.0.0.1", 5001)),
    cmd(8, u8(1)),
    cmd(9, u8(2)),
    cmd(10),
    cmd(11, NONE, lst(st(1, byts(b"AB")), st(2, u32(1000), u8(2), u32(0), s32(0))),
        u32(1002), u32(2), lst(st(2, u32(0), u32(0), s32(1)))),
    cmd(12, u32(1000), u32(1)),
    cmd(13, lst(st(1, u32(16)), st(2, u32(1000), u8(2), u32(16))), boolean(False), u32(500)),
    cmd(14, lst(st(2, u32(1400), u8(1), u32(0))), boolean(True), u32(0xFFFFFFFF)),
    cmd(15, u32(100)),
    cmd(16, lst(st(1, u32(1)), st(3, u32(65536)), st(7, addr("0.0.0.0", 0), addr("239.1.2.3", 0)))),
    cmd(17, u32(100)),
    cmd(18, lst(st(8, u32(1000000), u32(125000), u32(1000)), st(2, u8(2), u32(16)),
                st(3, u32(0), u32(0), u32(65536), u32(1000), u32(1000)), st(6, u32(4), u32(1000), u64(T0)))),
    cmd(19, u32(2), lst(cmd(17, u32(0), report=False), cmd(19, u32(1), lst(cmd(20))))),
    cmd(20),
]

RESULTS = [
    res(1, lst(u16(1), u16(3))),
    res(2, lst(st(1, u32(49152))), stat=72, text=b"Requested operation / version not supported"),
    res(3, lst(byts(b"Product"), byts(b"vxagent"), byts(b"Compiler"), byts(b"g++"))),
    res(5),
    res(6, u16(5001)),
    res(7, stat=65, oserr=111,
        text=b"Connection refused\n      Function:  vxeCmdConnectContState\n      OS call:   pending socket error"),
    res(8), res(9),
    res(10, u32(0x80000000), addr("127.0.0.1", 40000)),
    res(11, skipped=3), res(12),
    res(13, boolean(False), u32(1016), NONE, lst(st(1, byts(b"0123456789abcdef")), st(2, boolean(True), byts(b"")))),
    res(14),
    res(15, boolean(True), u32(0), addr("127.0.0.1", 40001), lst()),
    res(16), res(17), res(18), res(19), res(20),
]


def capture_start(path):
    p = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-w", path],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # dumpcap reports the interface when it has started capturing.
    t_end = time.time() + 10
    line = ""
    while time.time() < t_end:
        line = p.stderr.readline()
        if "Capturing on" in line or not line:
            break
    time.sleep(0.2)
    return p


def capture_stop(p):
    time.sleep(0.3)
    p.terminate()
    p.wait(timeout=10)


def tcp_exchange(to_agent, to_controller, chunked=False):
    """One connection to port 51234: to_agent bytes from the client side,
    to_controller bytes back from the server side."""
    def send(s, data):
        if not chunked:
            s.sendall(data)
            return
        # Small writes: messages straddle segments, and no segment can
        # complete more than one message, so frames count messages.
        for i in range(0, len(data), 7):
            s.sendall(data[i:i + 7])
            time.sleep(0.0005)

    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 51234))
    srv.listen(1)
    done = threading.Event()

    def agent_side():
        c, _ = srv.accept()
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        got = b""
        while len(got) < len(to_agent):
            b = c.recv(65536)
            if not b:
                break
            got += b
        send(c, to_controller)
        c.shutdown(socket.SHUT_WR)
        while c.recv(65536):
            pass
        c.close()
        done.set()

    th = threading.Thread(target=agent_side)
    th.start()
    cl = socket.create_connection(("127.0.0.1", 51234))
    cl.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    send(cl, to_agent)
    got = b""
    while True:
        b = cl.recv(65536)
        if not b:
            break
        got += b
    cl.close()
    th.join(10)
    srv.close()
    return got


def clk_exchange():
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    a.bind(("127.0.0.1", 9876))
    a.connect(("127.0.0.1", 6789))
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.bind(("127.0.0.1", 6789))
    a.send(st(2, tval(1700000000, 123456)))
    req, peer = c.recvfrom(100)
    c.sendto(st(3, tval(1700000000, 123456), u64(T0)), peer)
    a.recv(100)
    a.close()
    c.close()


def main():
    if not tu.have_tshark():
        print("tshark/dumpcap not installed: skipped")
        sys.exit(77)
    tmp = tempfile.mkdtemp(prefix="vxdis.")
    good = os.path.join(tmp, "good.pcapng")
    bad = os.path.join(tmp, "bad.pcapng")

    # Sound traffic: one message per command (socket id i, the first one
    # announcing it) and one result per result type; sent in 7-byte
    # pieces so reassembly across segments is exercised.
    to_agent = b"".join(link(i, c, announced=i) for i, c in enumerate(COMMANDS))
    to_ctrl = b"".join(link(0x80000000 if r[0] == 10 else 3, r, announced=0x80000000 if r[0] == 10 else 0xFFFFFFFF)
                       for r in RESULTS)
    p = capture_start(good)
    got = tcp_exchange(to_agent, to_ctrl, chunked=True)
    clk_exchange()
    capture_stop(p)
    eq(got, to_ctrl, "capture traffic went through")

    v = tu.tshark_verbose(LUA, good)
    check("Lua Error" not in v, "no Lua error on sound traffic:\n" + tu.grep(v, "Lua Error"))
    check("Malformed" not in v, "no malformed mark on sound traffic:\n" + tu.grep(v, "Malformed"))
    f = tu.tshark_fields(LUA, good, ["vxlink.cmd", "vxlink.res"])
    cmds = set()
    ress = set()
    for row in f:
        cmds.update(int(x) for x in row[0].split(",") if x)
        ress.update(int(x) for x in row[1].split(",") if x)
    eq(sorted(cmds), list(range(1, 21)), "every command type decoded")
    eq(sorted(ress), [1, 2, 3] + list(range(5, 21)), "every result type decoded")

    # Field values, read back through display-filter fields (one tshark
    # run; each frame completes at most one message).
    names = ["closeMode", "socketKind", "repeatCount", "sendSize", "increment", "keepLength", "timeout", "rate",
             "totalBytes", "clockRate", "status", "osError", "skippedResults", "port", "socketId", "announced",
             "timedOut", "ip", "addrport", "received", "valid", "duration", "cmd"]
    fields = ["vxlink." + n for n in names] + ["vxclk.type", "vxclk.controllerTime"]
    rows = tu.frames(LUA, good, fields)

    def count(**want):
        def same(text, v):
            if isinstance(v, int):
                try:
                    return int(text, 0) == v
                except ValueError:
                    return False
            return text == v

        def has(row, k, v):
            f = ("vxclk." + k[4:]) if k.startswith("clk_") else "vxlink." + k
            return any(same(x, v) for x in row[f])
        return sum(1 for row in rows if all(has(row, k, v) for k, v in want.items()))

    want = [
        (dict(closeMode=2), 1),
        (dict(socketKind=1), 1),
        (dict(repeatCount=2), 2),          # the send and the outer loop
        (dict(sendSize=1002), 1),
        (dict(increment=1), 1),
        (dict(keepLength=16), 1),
        (dict(timeout=500), 1),
        (dict(rate=1000000, totalBytes=125000), 1),
        (dict(clockRate=1000), 1),
        (dict(status=65, osError=111), 1),
        (dict(skippedResults=3), 1),
        (dict(port=5001), 1),
        (dict(socketId=0x80000000), 1),
        (dict(announced=0x80000000), 1),
        (dict(timedOut=1, ip="127.0.0.1", addrport=40001), 1),
        (dict(received=1016, valid=1), 1),
        (dict(duration=100), 1),
        (dict(cmd=20), 2),                 # alone and inside the nested loop
        (dict(clk_type=2), 1),
        (dict(clk_type=3, clk_controllerTime=T0), 1),
    ]
    for w, n in want:
        eq(count(**w), n, "messages with " + repr(w))
    check("Connection refused; Function:  vxeCmdConnectContState; OS call:   pending socket error" in v,
          "failed result shows its error text")
    check("Product = vxagent" in v and "Compiler = g++" in v, "user information pairs shown")

    # Hostile traffic: each message breaks one rule.
    hostile = [
        link(1, st(17, boolean(True), b"\x86\x00")),                   # value runs past its structure
        link(1, cmd(19, u32(1), b"\x8d\xff\xff\xff\xff")),              # list count beyond the bytes left
        link(1, cmd(13, lst(st(1, u32(5))), boolean(False))),           # structure ends before timeout
        st(1, u32(0xFFFFFFFF), u32(1), b"\x8c\x00\x00\x10\x00AB"),      # payload longer than the message
    ]
    nest = cmd(20)
    for _ in range(40):
        nest = cmd(19, u32(1), lst(nest))
    hostile.append(link(1, nest))                                       # nesting deeper than allowed
    hostile.append(link(1, cmd(17, u16(5))))                            # mistyped field: warning only
    hostile.append(link(1, cmd(33)))                                    # unknown type: warning only
    p = capture_start(bad)
    tcp_exchange(b"".join(hostile), b"", chunked=True)
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    a.bind(("127.0.0.1", 9876))
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.bind(("127.0.0.1", 6789))  # a listener, so no ICMP echo of the datagram
    a.sendto(b"\x03\x00\x00\x00\x40\x8b", ("127.0.0.1", 6789))      # clock reply cut short
    c.recv(100)
    a.close()
    c.close()
    capture_stop(p)
    v = tu.tshark_verbose(LUA, bad)
    check("Lua Error" not in v, "no Lua error on hostile traffic:\n" + tu.grep(v, "Lua Error"))
    rows = tu.frames(LUA, bad, ["vxlink.malformed", "vxlink.mistyped", "vxclk.malformed", "_ws.expert.message"])
    eq(sum(1 for r in rows if any("runs past" in m for m in r["_ws.expert.message"])), 3,
       "overruns flagged (two link messages, one datagram)")
    eq(sum(1 for r in rows if r["vxlink.malformed"]), 5, "hostile messages flagged malformed")
    eq(sum(1 for r in rows if r["vxclk.malformed"]), 1, "short clock datagram flagged malformed")
    eq(sum(1 for r in rows if r["vxlink.mistyped"]), 1, "mistyped field flagged")
    check("unknown command type 33" in v, "unknown command type named")
    finish()


if __name__ == "__main__":
    main()
