"""Shared set-up of the MoCA tools' end-to-end tests.

Each test runs inside a private mount namespace (vx_script_test MOUNTNS):
/tmp is a fresh tmpfs, so the daemon sockets "/tmp/quor.sock.<iface>" are
private, and "/sbin/led-moca" is a stand-in script made visible only in this
namespace (an overlay on the real sbin folder; the machine's folder is never
written).
"""
import json
import os
import socket
import struct
import subprocess
import threading
import time

import vxtest

SCRATCH = "/tmp/vxt"
LED_LOG = SCRATCH + "/led-moca.log"
IFACE = "moca0"


def word_order(prog="quorcfg"):
    """'>' or '<': the byte order of the built programs (from the ELF
    header; the device build is big-endian)."""
    with open(os.path.join(vxtest.BIN, prog), "rb") as f:
        ident = f.read(6)
    return ">" if ident[5] == 2 else "<"


ORDER = word_order()


def words(data):
    return list(struct.unpack(ORDER + "%dI" % (len(data) // 4), data[: len(data) // 4 * 4]))


def pack(*ws):
    return struct.pack(ORDER + "%dI" % len(ws), *[w & 0xFFFFFFFF for w in ws])


def setup_namespace(ifaces=("moca0", "moca1"), led_script=None):
    """Private /tmp, network interfaces named like MoCA interfaces (tap
    devices in the test's own network namespace, so "/proc/net/dev" lists
    them after lo), and a stand-in /sbin/led-moca that logs each call with
    the number of requests the daemon had logged at that moment."""
    vxtest.mount_tmpfs("/tmp")
    os.makedirs(SCRATCH)
    for name in ifaces:
        subprocess.run(["ip", "tuntap", "add", "dev", name, "mode", "tap"], check=True)
    sbin = os.path.realpath("/sbin")
    up, work = SCRATCH + "/sbin-up", SCRATCH + "/sbin-work"
    os.makedirs(up)
    os.makedirs(work)
    script = led_script or (
        "#!/bin/sh\n"
        f'n=$(cat {SCRATCH}/requests.log 2>/dev/null | wc -l)\n'
        f'echo "$* $n" >> {LED_LOG}\n')
    with open(os.path.join(up, "led-moca"), "w") as f:
        f.write(script)
    os.chmod(os.path.join(up, "led-moca"), 0o755)
    r = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={sbin},upperdir={up},workdir={work}", sbin],
                       capture_output=True, text=True)
    if r.returncode != 0:
        # No overlay: a tmpfs over sbin holding links to the original entries.
        orig = SCRATCH + "/sbin-orig"
        os.makedirs(orig)
        vxtest.bind(sbin, orig)
        vxtest.mount_tmpfs(sbin)
        for name in os.listdir(orig):
            os.symlink(os.path.join(orig, name), os.path.join(sbin, name))
        os.rename(os.path.join(up, "led-moca"), os.path.join(sbin, "led-moca"))


def led_calls():
    try:
        with open(LED_LOG) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


MAGIC = 0x51754F72
HDR = 48

CMD = {
    "start": 0x1C0000, "stop": 0x180001, "reset": 0x1C0000,
    "firmware": 0x100009, "readmem": 0x100004, "writemem": 0x100005,
    "getstatic": 0x1000001, "setstatic": 0x1000002,
    "getrlapm": 0x1000005, "setrlapm": 0x1000006,
    "getsapm": 0x1000007, "setsapm": 0x1000008,
    "mocareset": 0x1010055,
}

STATIC_FIELDS = [
    "mocaversion", "testmode", "turbomode", "testparam1", "testparam2", "testparam3",
    "testparam4", "miipauseprilevel", "miispeed", "policingmode", "pqosclassifymode",
    "retxpriority", "txpriorityper", "failovermode", "handoffmode", "initialrole", "lmomode",
    "mocapassword", "preferrednc", "securitymode", "networksearch", "freqplan", "channelmask",
    "lof", "primchnoffset", "secchnoffset", "taboomask", "taboooffset", "tlpmin", "tlpmax",
    "tpcmode", "tpcphyrate50", "tpcphyratenper", "tpcphyratevlper", "encwordlennper",
    "encwordlenvlper", "beacontxpower", "maxtxpower", "phymargin", "phymarginnper",
    "phymarginvlper", "featureflags", "mocaseqnummr",
]


def pack_static(cfg):
    """188-byte static configuration record from a dict of field values."""
    out = b""
    for name in STATIC_FIELDS:
        if name == "mocapassword":
            pw = cfg.get(name, "").encode()
            out += pw[:20].ljust(20, b"\0")
        else:
            out += pack(cfg.get(name, 0))
    assert len(out) == 188
    return out


def unpack_static(data):
    cfg, at = {}, 0
    for name in STATIC_FIELDS:
        if name == "mocapassword":
            cfg[name] = data[at:at + 20].split(b"\0")[0].decode(errors="replace")
            at += 20
        else:
            cfg[name] = words(data[at:at + 4])[0]
            at += 4
    return cfg


class Request:
    def __init__(self, header, payload):
        h = words(header)
        self.command, self.seq, self.in_len, self.out_len = h[2], h[3], h[4], h[5]
        self.payload = payload
        self.words = words(payload)

    def __repr__(self):
        return f"Request(0x{self.command:x}, in={len(self.payload)}, cap={self.out_len})"


class Daemon:
    """Stand-in MoCA management daemon on "/tmp/quor.sock.<iface>": static
    configuration (current and default), SAPM and RLAPM tables, a word memory,
    firmware chunks and a configurable MoCA reset reply. `refuse` maps a
    command code to the status it answers with (the request is still
    logged)."""

    def __init__(self, iface=IFACE, current=None, default=None):
        self.iface = iface
        self.path = f"/tmp/quor.sock.{iface}"
        self.static = {0: pack_static(current or {}), 1: pack_static(default or {})}
        self.sapm = {0: bytes(8264), 1: bytes(i & 0xFF for i in range(8264))}
        self.rlapm = {0: bytes(1352), 1: bytes((i * 7) & 0xFF for i in range(1352))}
        self.mem = {}
        self.refuse = {}
        self.refuse_after = {}  # command -> number of good answers before refusing
        self.mocareset_reply = pack(*([0] * 35))
        self.on_read = None  # called with the word address before each memory read
        self.requests = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def clear(self):
        self.requests = []
        try:
            os.unlink(SCRATCH + "/requests.log")
        except FileNotFoundError:
            pass

    def cmds(self):
        return [r.command for r in self.requests]

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
            except OSError:
                return
            if len(data) < HDR or words(data[:4])[0] != MAGIC:
                continue
            req = Request(data[:HDR], data[HDR:])
            self.requests.append(req)
            with open(SCRATCH + "/requests.log", "a") as f:
                f.write(json.dumps({"cmd": req.command, "len": len(req.payload)}) + "\n")
            status, reply = self._handle(req)
            n = self.refuse_after.get(req.command)
            if n is not None:
                if n == 0:
                    status = self.refuse.get(req.command, 5)
                else:
                    self.refuse_after[req.command] = n - 1
            elif req.command in self.refuse:
                status = self.refuse[req.command]
            reply = reply[: req.out_len]
            head = pack(MAGIC, 1, req.command, req.seq, 0, len(reply), status, 0, 0, 0, 0, 0)
            try:
                self.sock.sendto(head + reply, peer)
            except OSError:
                pass

    def _handle(self, req):
        c, w = req.command, req.words
        if c == CMD["getstatic"]:
            return 0, pack(0) + self.static[w[0] if w[0] in (0, 1) else 0]
        if c == CMD["setstatic"]:
            self.static[0] = req.payload[:188]
            return 0, pack(0)
        if c == CMD["getsapm"]:
            return 0, pack(0) + self.sapm[w[0] & 1]
        if c == CMD["setsapm"]:
            self.sapm[0] = req.payload.ljust(8264, b"\0")
            return 0, pack(0)
        if c == CMD["getrlapm"]:
            return 0, pack(0) + self.rlapm[w[0] & 1]
        if c == CMD["setrlapm"]:
            self.rlapm[0] = req.payload
            return 0, pack(0)
        if c == CMD["readmem"]:
            if self.on_read:
                self.on_read(w[0])
            return 0, b"".join(pack(self.mem.get(w[0] + 4 * i, 0)) for i in range(req.out_len // 4))
        if c == CMD["writemem"]:
            for i, v in enumerate(w[1:]):
                self.mem[w[0] + 4 * i] = v
            return 0, b""
        if c == CMD["mocareset"]:
            return 0, self.mocareset_reply
        return 0, b""

    def current(self):
        return unpack_static(self.static[0])

    def close(self):
        self.sock.close()
        os.unlink(self.path)
