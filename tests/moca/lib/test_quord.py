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

# "@N": only the N-th request of a code; other codes do not count.
p, log = start("moca3", "--refuse", "0x100009@2=7", "--malformed", "0x100009:5@3=seq")
s = client("moca3")
got = []
for seq, cmd in enumerate((0x100009, 0x1c0000, 0x100009, 0x100009, 0x100009), 1):
    request(s, cmd, seq, words(5), 0)
    h, body = reply(s)
    got.append((h[3], h[6]))
eq(got, [(1, 0), (2, 0), (3, 7), (5, 0), (5, 0)], "refusal of the second firmware request only")
eq([json.loads(l)["action"] for l in open(log)], ["reply", "reply", "refuse", "malformed", "reply"],
   "@N with a selector, logged")
p.send_signal(signal.SIGTERM)
eq(p.wait(10), 0, "exit status after SIGTERM (moca3)")

# Every command code the library sends is answered by the model with status
# 0 and the reply size the library expects: (code, request bytes, reply
# bytes). The capacity offered is the largest, so the size is the model's.
MODEL = [
    (0x1C0000, 4, 0), (0x180001, 4, 0), (0x100009, 4096, 0), (0x100005, 8, 0),
    (0x100010, 1352, 0), (0x100011, 4, 4), (0x100012, 4, 0), (0x100013, 4, 520),
    (0x100014, 520, 0), (0x120008, 4, 64), (0x1000001, 4, 192), (0x1000002, 188, 4),
    (0x1000003, 4, 392), (0x1000004, 388, 4), (0x1000005, 4, 1356), (0x1000006, 1352, 4),
    (0x1000007, 4, 8192), (0x1000008, 8192, 4), (0x100000B, 4, 620), (0x100000C, 616, 4),
    (0x1010010, 4, 160), (0x1010011, 4, 28), (0x1010012, 8, 260), (0x1010013, 4, 32),
    (0x1010014, 4, 216), (0x1010015, 4, 100), (0x1010016, 4, 44), (0x1010018, 12, 4),
    (0x1010019, 8, 4), (0x101001A, 20, 544), (0x101001B, 4, 4), (0x101001D, 8, 416),
    (0x101001E, 4, 400), (0x1010020, 12, 316), (0x1010021, 12, 324), (0x1010022, 4, 20),
    (0x1010023, 8, 516), (0x1010024, 4, 8), (0x1010026, 4, 128), (0x1010027, 4, 4),
    (0x1010028, 4, 4), (0x1010029, 12, 4), (0x1010030, 4, 8), (0x1010031, 4, 8),
    (0x1010032, 4, 8), (0x1010033, 4, 16), (0x1010034, 4, 20), (0x1010035, 4, 4),
    (0x1010040, 88, 64), (0x1010041, 88, 64), (0x1010042, 8, 8), (0x1010043, 16, 272),
    (0x1010044, 8, 100), (0x1010045, 4, 40), (0x1010050, 4, 24), (0x1010051, 4, 176),
    (0x1010052, 4, 36), (0x1010053, 4, 72), (0x1010054, 4, 8), (0x1010055, 12, 140),
    (0x1010056, 4, 16), (0x1010061, 388, 4), (0x1010062, 4, 60), (0x1010063, 4, 60),
    (0x1010064, 4, 16), (0x1010065, 8, 324), (0x1010066, 8, 664), (0x1010067, 12, 4),
    (0x201001C, 4, 0),
]
p, log = start("moca2")
s = client("moca2")
for seq, (cmd, in_len, out_len) in enumerate(MODEL, 1):
    # A non-zero selector: the DD report refuses selector 0 locally.
    payload = words(1) + bytes(in_len - 4)
    request(s, cmd, seq, payload, 8192)
    h, body = reply(s)
    eq((h[3], h[5], h[6], len(body)), (seq, out_len, 0, out_len), f"model reply to 0x{cmd:x}")
request(s, 0x100004, len(MODEL) + 1, words(0x2000), 8192)
h, body = reply(s)
eq((h[6], len(body)), (0, 8192), "memory read answers the offered size")
p.send_signal(signal.SIGTERM)
eq(p.wait(10), 0, "exit status after SIGTERM (moca2)")

# Command-line errors.
for bad in (["--refuse", "0x1=x", "m"], ["--refuse", "0x1@0=1", "m"], ["--silent", "0x1@x", "m"],
            ["--malformed", "1=weird", "m"], ["--set", "nosuch=1", "m"], []):
    r = vxtest.run("quord", *bad)
    eq(r.returncode, 2, f"bad command line {bad}")
r = vxtest.run("quord", "--help")
eq(r.returncode, 0, "--help")
check(r.stdout.startswith("Usage: "), "--help text")

vxtest.finish()
