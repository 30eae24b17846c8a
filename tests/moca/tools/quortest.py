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
    vxtest.private_tmp()
    os.makedirs(SCRATCH)
    for name in ifaces:
        subprocess.run(["ip", "tuntap", "add", "dev", name, "mode", "tap"], check=True)
    sbin = os.path.realpath("/sbin")
    up, work = SCRATCH + "/sbin-up", SCRATCH + "/sbin-work"
    os.makedirs(up)
    os.makedirs(work)
    script = led_script or (
        "#!/bin/sh\n"
        f'n=$(cat {SCRATCH}/quord.{IFACE}.log 2>/dev/null | wc -l)\n'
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
    """One request as the simulator logged it."""

    def __init__(self, entry):
        self.command = entry["command"]
        self.seq = entry["seq"]
        self.in_len = entry["in_len"]
        self.out_len = entry["out_len"]
        self.action = entry["action"]
        self.payload = bytes.fromhex(entry["payload"])
        self.words = entry["words"]

    def __repr__(self):
        return f"Request(0x{self.command:x}, in={len(self.payload)}, cap={self.out_len})"


_runs = 0


class Sim:
    """The daemon simulator (sim/quord) serving "/tmp/quor.sock.<iface>",
    run with the given options and a request log of its own."""

    def __init__(self, iface=IFACE, *flags):
        global _runs
        _runs += 1
        self.iface = iface
        self.path = f"/tmp/quor.sock.{iface}"
        self.log = f"{SCRATCH}/quord.{iface}.log"
        if os.path.exists(self.log):
            os.unlink(self.log)
        self.proc = subprocess.Popen(
            vxtest.prog("quord") + ["--log", self.log] + [str(f) for f in flags] + [iface],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 20
        while not os.path.exists(self.path):
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError(f"quord {iface} did not start: {self.proc.stderr.read()}")
            time.sleep(0.01)
        self.seen = 0
        self.requests = []

    def entries(self):
        try:
            with open(self.log) as f:
                return [json.loads(x) for x in f if x.strip()]
        except FileNotFoundError:
            return []

    def mark(self):
        """Requests from now on are the next `take()`."""
        self.seen = len(self.entries())

    def take(self):
        self.requests = [Request(e) for e in self.entries()[self.seen:]]
        return self.requests

    def cmds(self):
        return [r.command for r in self.requests]

    def query(self, command, payload, cap):
        """Sends one request straight to the simulator; (status, reply payload)."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            s.bind("")  # autobind, so the reply has an address to go to
            s.connect(self.path)
            s.settimeout(20)
            head = pack(MAGIC, 1, command, 0x7000 + _runs, len(payload), cap, 0, 0, 0, 0, 0, 0)
            s.send(head + payload)
            data = s.recv(65536)
        finally:
            s.close()
        h = words(data[:HDR])
        return h[6], data[HDR:]

    def static(self, selector=0):
        status, reply = self.query(CMD["getstatic"], pack(selector), 192)
        assert status == 0 and len(reply) == 192, (status, len(reply))
        return unpack_static(reply[4:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=20)


def restart(sim, *flags):
    """A fresh simulator for sim's interface (state back to the defaults)."""
    iface = sim.iface
    sim.stop()
    return Sim(iface, *flags)
