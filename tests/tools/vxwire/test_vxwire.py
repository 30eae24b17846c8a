#!/usr/bin/env python3
"""vxwire end to end: the real binary on wire vectors, both directions,
and its answers to broken input."""
import json
import os
import sys

from vxtest import SRC, check, eq, finish, run


def decode(*args, stdin=None):
    p = run("vxwire", "decode", *args, stdin=stdin)
    return p.returncode, [json.loads(line) for line in p.stdout.splitlines()], p.stderr


def encode(*args, stdin=None):
    p = run("vxwire", "encode", *args, stdin=stdin)
    return p.returncode, p.stdout.splitlines(), p.stderr


# Commands, from arguments and from standard input.
rc, out, _ = decode("--as", "cmd", "09 00 00 00 04 89 01 82 03")
eq(rc, 0, "close socket decodes")
eq(out, [{"type": 9, "name": "CMD_CLOSE_SOCKET", "reportResult": True, "closeMode": 3}], "close socket object")

rc, out, _ = decode("--as", "cmd", stdin="06 00 00 00 0B 89 01 8E C0 A8 01 02 13 89 89 01\n"
                                        "15 00 00 00 02 89 01\n")
eq(rc, 1, "a failing element makes the exit status 1")
eq(out, [{"type": 6, "name": "CMD_BIND", "reportResult": True, "address": "192.168.1.2:5001", "listen": True},
         {"type": 21, "reportResult": True, "error": "E_NOTSUPPORTED"}], "two elements, one per line")

rc, out, _ = decode("--as", "cmd", "0B0000001F8901808D0000000101000000078C000000024142860000006486000000008080")
eq(out[0]["parts"], [{"kind": 1, "data": "4142"}], "send parts")
eq(out[0]["sendSize"], 100, "send size")
eq(out[0]["variants"], [], "no variants without repetition")
eq(out[1:], [{"type": 128, "reportResult": False, "error": "E_NOTSUPPORTED"}], "trailing 80 is one element")

# Results and configuration values.
sleep = ("11 00 00 00 26 86 00 00 00 00 8A 00 00 00 01 8C 00 00 00 00 85 00 00 00 00 "
         "88 00 00 00 00 00 00 00 00 88 00 00 00 00 00 00 00 00")
rc, out, _ = decode("--as", "res", sleep)
eq((rc, out), (0, [{"type": 17, "name": "CMD_SLEEP", "skippedResults": 0, "status": "E_OK", "errorText": "",
                    "osError": 0, "startTime": 0, "endTime": 0}]), "sleep result")
rc, out, _ = decode("--as", "cfg", "08 00 00 00 0F 86 00 0F 42 40 86 00 01 E8 48 86 00 00 03 E8")
eq(out, [{"kind": 8, "rate": 1000000, "totalBytes": 125000, "sendBytes": 1000}], "data-rate value")

# Link messages: the payload as a command or a result by its sender.
msg = "01 00 00 00 18 86 00 00 00 03 86 00 00 00 03 8C 00 00 00 09 09 00 00 00 04 89 01 82 03"
rc, out, _ = decode(msg)
eq((rc, out), (0, [{"version": 1, "announcedSocketId": 3, "socketId": 3, "payload": "090000000489018203"}]),
   "link message without --from")
rc, out, _ = decode("--from", "controller", msg)
eq(out[0]["command"], {"type": 9, "name": "CMD_CLOSE_SOCKET", "reportResult": True, "closeMode": 3},
   "payload decoded as a command")
rc, out, _ = decode("--from", "agent", msg)
eq(rc, 0, "a command read as a result: its fields are mistyped or absent, not malformed")
eq(out[0]["result"], {"type": 9, "name": "CMD_CLOSE_SOCKET", "skippedResults": 0, "status": "E_UNKNOWN",
                      "errorText": "", "osError": 0, "startTime": 0, "endTime": 0}, "payload decoded as a result")

rc, out, _ = decode(msg + " 01 00 00")
eq(rc, 1, "an incomplete message fails")
eq(out[-1], {"offset": 29, "error": "incomplete", "missing": 2}, "incomplete message reported")

# Encoding, and round trips through both directions.
rc, out, _ = encode("--as", "cmd", stdin='{"type":"CMD_BIND","address":"192.168.1.2:5001","listen":true}\n{"type":9}\n')
eq((rc, out), (0, ["06 00 00 00 0B 89 01 8E C0 A8 01 02 13 89 89 01", "09 00 00 00 04 89 01 82 03"]),
   "commands encode")
rc, out, _ = encode("--as", "res", '{"type":6,"status":"E_OK","port":5001}')
check(out and out[0].endswith("84 13 89"), "bind result ends with its port")
loop = {"type": 19, "name": "CMD_LOOP", "reportResult": True, "repeatCount": 2, "commands": [
    {"type": 11, "name": "CMD_SEND", "reportResult": False, "address": "10.0.0.2:7000",
     "parts": [{"kind": 2, "length": 1000, "payloadType": 3, "offset": 12, "step": -4}],
     "sendSize": 1000, "repeatCount": 1, "variants": [{"size": 3, "offset": 4, "modulus": 0, "increment": -1}]},
    {"type": 19, "name": "CMD_LOOP", "reportResult": True, "repeatCount": 1, "commands": [
        {"type": 16, "name": "CMD_SET_SOCK_OPT", "reportResult": True, "options": [
            {"id": 3, "value": 65536}, {"id": 7, "localAddress": None, "groupAddress": "224.0.0.1:0"}]}]}]}
rc, out, _ = encode("--as", "cmd", json.dumps(loop))
eq(rc, 0, "nested loop encodes")
rc, back, _ = decode("--as", "cmd", *out)
eq(back, [loop], "nested loop round trip")
lm = {"version": 1, "announcedSocketId": 2147483649, "socketId": 5,
      "result": {"type": 13, "status": "E_OK", "errorText": "", "timedOut": True, "received": 3,
                 "remoteAddress": "127.0.0.1:1234", "parts": [{"kind": 2, "valid": False, "data": "78797a"}]}}
rc, out, _ = encode(json.dumps(lm))
rc, back, _ = decode("--from", "agent", *out)
eq(back[0]["result"]["parts"], [{"kind": 2, "valid": False, "data": "78797A"}], "result through a link message")
eq(back[0]["announcedSocketId"], 2147483649, "announced id")

# A status code outside the table is shown as its number and encodes back.
rc, out, _ = encode("--as", "res", '{"type":7,"status":4279694298}')
rc2, back, _ = decode("--as", "res", *out)
eq((rc, rc2, back[0]["status"]), (0, 0, 4279694298), "unknown status as a number")
rc, again, _ = encode("--as", "res", json.dumps(back[0]))
eq((rc, again), (0, out), "unknown status round trip")

# What decode prints encodes back to the same bytes: every vector here and
# every message of the dissector test, on its own and inside link messages
# decoded by sender (their payloads stand, whatever the record view shows).
sys.path.insert(0, os.path.join(SRC, "tests", "tools", "dissector"))
import test_dissector as vectors  # noqa: E402


def round_trip(as_, data, *sender):
    rc, lines, _ = decode("--as", as_, *sender, data.hex())
    if any("error" in line for line in lines):
        return None  # not a record the agent writes
    rc2, back, err = encode("--as", as_, *sender, stdin="\n".join(json.dumps(line) for line in lines))
    return (rc2, "".join(back).replace(" ", "").lower(), err)


def hexbytes(text):
    return bytes.fromhex(text.replace(" ", ""))


mine = [("cmd", "09 00 00 00 04 89 01 82 03"), ("cmd", "06 00 00 00 0B 89 01 8E C0 A8 01 02 13 89 89 01"),
        ("cmd", "0B0000001F8901808D0000000101000000078C00000002414286000000648600000000 80"),
        ("res", sleep), ("cfg", "08 00 00 00 0F 86 00 0F 42 40 86 00 01 E8 48 86 00 00 03 E8"), ("link", msg)]
cases = [(as_, hexbytes(h)) for as_, h in mine]
cases += [("cmd", c) for c in vectors.COMMANDS] + [("res", r) for r in vectors.RESULTS]
links = [(hexbytes(msg), "controller"), (hexbytes(msg), "agent")]
links += [(vectors.link(i, c, announced=i), "controller") for i, c in enumerate(vectors.COMMANDS)]
links += [(vectors.link(3, r), "agent") for r in vectors.RESULTS]
links += [(vectors.link(3, r), "controller") for r in vectors.RESULTS]  # results read as commands
tried = 0
for as_, data in cases:
    got = round_trip(as_, data)
    if got is not None:
        tried += 1
        eq(got, (0, data.hex(), ""), "round trip of %s %s" % (as_, data.hex()))
for data, sender in links:
    eq(round_trip("link", data, "--from", sender), (0, data.hex(), ""), "round trip from the %s of %s" % (sender, data.hex()))
check(tried >= 40, "records tried on their own: %d" % tried)

# A payload and the record beside it must agree; the sender says which
# record a message may carry.
closing = {"version": 1, "announcedSocketId": 3, "socketId": 3, "payload": "090000000489018203"}
rc, out, err = encode(json.dumps(dict(closing, command={"type": "CMD_CLOSE_SOCKET", "closeMode": 3})))
eq((rc, out), (0, [msg]), "payload with an equivalent command")
rc, out, err = encode(json.dumps(dict(closing, command={"type": 9, "closeMode": 1})))
eq((rc, err.strip()), (1, 'vxwire: link message: "command" does not agree with "payload"'), "edited command refused")
rc, out, err = encode("--from", "agent", json.dumps(dict(closing, command={"type": 9})))
eq((rc, err.strip()), (1, 'vxwire: link message: "command" given, but the agent sends results'), "sender mismatch")
rc, out, err = encode("--as", "cmd", "--from", "agent", '{"type":9}')
eq((rc, out), (0, ["09 00 00 00 04 89 01 82 03"]), "--from is for link messages only")

# Refusals.
rc, out, err = encode("--as", "cmd", '{"type":9,"closeMod":1}')
eq((rc, out, err.strip()), (1, [], 'vxwire: command: unknown member "closeMod"'), "misspelt member")
rc, out, err = encode("--as", "cmd", '{"type":4}')
eq((rc, err.strip()), (1, "vxwire: cannot be encoded: E_NOIMPL"), "get interfaces cannot be sent")
rc, out, err = encode("--as", "cmd", '{"type":7,"address":"10.0.0.300:1"}')
eq(rc, 1, "bad address")
rc, out, err = encode("--as", "res", '{"type":13,"status":"E_OK","parts":[{"kind":3,"data":"78"}]}')
eq((rc, err.strip()), (1, "vxwire: receive part: only kinds 1 and 2 carry data"), "data in a part of another kind")
rc, _, err = decode("--as", "cmd", "09 0")
eq((rc, err.strip()), (2, "vxwire: odd number of hex digits"), "odd hex")
rc, _, err = decode("zz")
eq((rc, err.strip()), (2, "vxwire: not a hex digit: 'z'"), "not hex")
rc, _, err = encode("{")
eq(rc, 2, "bad JSON")

# Nesting: 32 Loops inside one another, as the agent takes them, and no
# more; input nested deeper than any record is refused before it is read
# (vxctl's scripts too), never followed down the stack.
def loops(n):
    return '{"type":"CMD_LOOP","repeatCount":1,"commands":[' * n + '{"type":"CMD_GET_TIME"}' + "]}" * n


rc, out, err = encode("--as", "cmd", stdin=loops(32))
rc2, back, _ = decode("--as", "cmd", *out)
eq((rc, err, rc2, len(back)), (0, "", 0, 1), "32 nested Loops encode and decode")
rc, out, err = encode("--as", "cmd", stdin=loops(33))
eq((rc, out, err), (1, [], "vxwire: command: more than 32 Loops inside one another\n"), "33 nested Loops refused")
for what, text in [("a million Loops", loops(1000000)), ("a deep array", "[" * 1000000 + "]" * 1000000),
                   ("a deep command beside a payload",
                    '{"payload":"090000000489018203","command":' + "[" * 1000000 + "]" * 1000000 + "}")]:
    rc, out, err = encode(stdin=text)
    eq((rc, out, err), (2, [], "vxwire: bad JSON: JSON nested more than 128 levels deep\n"), what)
script = os.path.join(os.environ.get("TMPDIR", "/tmp"), "vxwire-deep-%d.json" % os.getpid())
with open(script, "w") as f:
    f.write('{"agents":{"a":"127.0.0.1:1"},"steps":[{"agent":"a","socket":"s","command":%s}]}' % loops(1000000))
p = run("vxctl", "run", script)
os.unlink(script)
eq((p.returncode, p.stderr), (1, "vxctl: script %s: JSON nested more than 128 levels deep\n" % script),
   "vxctl run refuses a deep script")
p = run("vxwire", "decode", "--as", "nothing", "00")
eq(p.returncode, 2, "unknown --as")

finish()
