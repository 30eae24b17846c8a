"""quord as its users meet it: command line, replies on the socket, the
JSON-lines request log and its stop on SIGTERM. Runs in a private mount
namespace with a tmpfs on /tmp."""
import json
import os
import signal
import socket
import struct
import subprocess
import time

import vxtest
from vxtest import check, eq

vxtest.private_tmp()
# The simulator's byte order is the build's (big-endian MIPS under qemu).
END = ">" if "mips" in os.environ.get("VX_EMU", "") else "<"
MAGIC = 0x51754F72


def start(iface, *args):
    log = f"/tmp/{iface}.log"
    p = subprocess.Popen(vxtest.prog("quord") + ["--log", log, *args, iface],
                         stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    eq(line, f"quord: serving /tmp/quor.sock.{iface}\n", "ready line")
    return p, log


def client(iface):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind("")  # autobind: the simulator needs an address to answer
    s.connect(f"/tmp/quor.sock.{iface}")
    s.settimeout(10)
    return s


def request(s, cmd, seq, payload, out_len):
    hdr = struct.pack(END + "12I", MAGIC, 1, cmd, seq, len(payload), out_len, 0, 0, 0, 0, 0, 0)
    s.send(hdr + payload)


def reply(s):
    d = s.recv(70000)
    if len(d) < 48:
        return None, d
    return struct.unpack(END + "12I", d[:48]), d[48:]


def words(*w):
    return struct.pack(END + f"{len(w)}I", *w)


# Model replies, their sizes and a refusal.
p, log = start("moca0", "--refuse", "0x1000001:1=5", "--set", "lof=1234")
s = client("moca0")
request(s, 0x1000001, 1, words(0), 192)
h, body = reply(s)
eq((h[0], h[3], h[5], h[6]), (MAGIC, 1, 192, 0), "static cfg reply header")
eq(len(body), 192, "static cfg reply size")
eq(struct.unpack(END + "i", body[4 + 108:4 + 112])[0], 1234, "--set lof reaches the record")
request(s, 0x1000001, 2, words(1), 192)
h, body = reply(s)
eq((h[3], h[5], h[6]), (2, 0, 5), "refusal of the default read only")
request(s, 0x1000001, 3, words(0), 100)
h, body = reply(s)
eq(len(body), 100, "model reply cut to the offered capacity")
request(s, 0x77777, 4, words(0), 8)
h, body = reply(s)
eq((h[6], len(body)), (1, 0), "unknown command: status 1")
request(s, 0x100004, 5, words(0x1000), 12)
eq(len(reply(s)[1]), 12, "memory read answers the offered size")

lines = [json.loads(l) for l in open(log)]
eq(len(lines), 5, "one log line per request")
first = lines[0]
for k in ("n", "size", "action", "magic", "version", "command", "cmd", "seq", "in_len", "out_len",
          "status", "reserved", "payload", "words"):
    check(k in first, f"log key {k}")
eq((first["n"], first["size"], first["action"], first["cmd"], first["command"]),
   (1, 52, "reply", "0x01000001", 0x1000001), "log line fields")
eq((first["in_len"], first["out_len"], first["payload"], first["words"], first["reserved"]),
   (4, 192, "00000000", [0], [0] * 5), "log header and payload")
eq(lines[1]["action"], "refuse", "refusal logged")
eq(lines[1]["words"], [1], "selector logged")

# A datagram without a header is logged and ignored.
s.send(b"short")
time.sleep(0.3)
last = json.loads(open(log).read().splitlines()[-1])
eq((last["action"], last["size"], "cmd" in last), ("ignored", 5, False), "short request ignored")

p.send_signal(signal.SIGTERM)
eq(p.wait(10), 0, "exit status after SIGTERM")
check(not os.path.exists("/tmp/quor.sock.moca0"), "socket removed on SIGTERM")

# Silence and malformed replies.
p, log = start("moca1", "--silent", "0x1c0000", "--malformed", "0x180001=short",
               "--malformed", "0x1010035=length", "--reply", "0x1010032=7,8")
s = client("moca1")
request(s, 0x1c0000, 1, words(0), 0)
s.settimeout(0.5)
try:
    s.recv(100)
    check(False, "silent command answered")
except socket.timeout:
    pass
s.settimeout(10)
request(s, 0x180001, 2, words(0), 0)
eq(len(s.recv(100)), 20, "malformed short: a 20-byte datagram")
request(s, 0x1010035, 3, words(0), 4)
h, body = reply(s)
eq((h[5], len(body)), (8, 4), "malformed length: out_len 4 beyond the payload")
request(s, 0x1010032, 4, words(0), 8)
h, body = reply(s)
eq(body, words(7, 8), "--reply words")
p.send_signal(signal.SIGINT)
eq(p.wait(10), 0, "exit status after SIGINT")

# Command-line errors.
for bad in (["--refuse", "0x1=x", "m"], ["--malformed", "1=weird", "m"], ["--set", "nosuch=1", "m"], []):
    r = vxtest.run("quord", *bad)
    eq(r.returncode, 2, f"bad command line {bad}")
r = vxtest.run("quord", "--help")
eq(r.returncode, 0, "--help")
check(r.stdout.startswith("Usage: "), "--help text")

vxtest.finish()
