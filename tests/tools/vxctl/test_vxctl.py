#!/usr/bin/env python3
"""End-to-end tests of vxctl against real vxagent processes.

Runs in a private network namespace (scripts/in-ns.sh --net). Agent A runs
in it on loopback; agent B runs in a second namespace made here and joined
to the first by a veth pair (10.99.0.1 <-> 10.99.0.2, addresses that exist
only inside these namespaces). A capture of the session on lo is decoded
with the Lua dissector at the end.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from vxtest import BIN, SRC, check, eq, finish

sys.path.insert(0, os.path.join(SRC, "tests", "tools", "dissector"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import iperf3json  # noqa: E402
import tshark_util as tu  # noqa: E402

VXCTL = os.path.join(BIN, "vxctl")
VXAGENT = os.path.join(BIN, "vxagent")
LUA = os.path.join(SRC, "tools", "dissector", "vxlink.lua")
TMP = tempfile.mkdtemp(prefix="vxctl.")
procs = []


def vxctl(*args, timeout=60):
    r = subprocess.run([VXCTL] + [str(a) for a in args], capture_output=True, text=True, timeout=timeout)
    return r


def js(r):
    try:
        return json.loads(r.stdout)
    except ValueError:
        check(False, "JSON report expected, got:\n" + r.stdout + r.stderr)
        return {}


def wait_port(host, port, t=5.0):
    import socket
    end = time.time() + t
    while time.time() < end:
        try:
            socket.create_connection((host, port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_listen(t=10.0):
    """Waits until agent A listens again (it does once its command flows
    have ended), without connecting to it."""
    end = time.time() + t
    while time.time() < end:
        if ":51234 " in subprocess.run(["ss", "-ltn"], capture_output=True, text=True).stdout:
            return True
        time.sleep(0.05)
    return False


def start_agent_a():
    d = os.path.join(TMP, "a")
    os.makedirs(d)
    p = subprocess.Popen([VXAGENT], cwd=d, stdout=open(os.path.join(d, "out.txt"), "w"), stderr=subprocess.STDOUT)
    procs.append(p)
    check(wait_port("127.0.0.1", 51234), "agent A listens")
    # The probe connection above was a controller too: wait until A listens again.
    time.sleep(0.3)
    return p


def start_agent_b():
    d = os.path.join(TMP, "b")
    os.makedirs(d)
    script = ("ip link set lo up; while ! ip link show vxb >/dev/null 2>&1; do sleep 0.05; done; "
              "ip addr add 10.99.0.2/24 dev vxb; ip link set vxb up; exec %s" % VXAGENT)
    p = subprocess.Popen(["unshare", "-n", "--", "sh", "-c", script], cwd=d,
                         stdout=open(os.path.join(d, "out.txt"), "w"), stderr=subprocess.STDOUT)
    procs.append(p)
    # The veth end can move only once the child has its own namespace.
    mine = os.readlink("/proc/self/ns/net")
    end = time.time() + 5
    while time.time() < end:
        try:
            if os.readlink("/proc/%d/ns/net" % p.pid) != mine:
                break
        except OSError:
            pass
        time.sleep(0.01)
    subprocess.run(["ip", "link", "add", "vxa", "type", "veth", "peer", "name", "vxb", "netns", str(p.pid)], check=True)
    subprocess.run(["ip", "addr", "add", "10.99.0.1/24", "dev", "vxa"], check=True)
    subprocess.run(["ip", "link", "set", "vxa", "up"], check=True)
    check(wait_port("10.99.0.2", 51234), "agent B listens behind the veth pair")
    time.sleep(0.3)
    return p


def test_usage_and_unreachable():
    r = vxctl()
    eq(r.returncode, 2, "no subcommand is a usage error")
    r = vxctl("tcp", "127.0.0.1")
    eq(r.returncode, 2, "missing receiver is a usage error")
    r = vxctl("udp", "127.0.0.1", "127.0.0.1", "--rate", "9X")
    eq(r.returncode, 2, "bad rate unit is a usage error")
    r = vxctl("info", "127.0.0.1:1")
    eq(r.returncode, 1, "unreachable agent: exit 1")
    eq(r.stderr, "vxctl: cannot reach agent 127.0.0.1:1: Connection refused\n", "unreachable agent message")


def test_info():
    r = vxctl("info", "127.0.0.1")
    eq(r.returncode, 0, "info exit status; stderr: " + r.stderr)
    out = r.stdout
    check(out.startswith("agent 127.0.0.1:51234\n"), "info names the agent:\n" + out)
    for want in ("  Product ", "  Compiler ", "  features           1 3 5 6 7 8 9\n",
                 "  payload size       49152 bytes", "  clock offset       ", "  round trip "):
        check(want in out, "info shows %r:\n%s" % (want, out))
    check("not synchronised" not in out, "the agent synchronised its clock")
    j = js(vxctl("--json", "info", "127.0.0.1", "--count", "5"))
    eq(j.get("features"), [1, 3, 5, 6, 7, 8, 9], "info --json features")
    check(j.get("synced") is True, "info --json synced")
    check(abs(j.get("syncError", 1)) < 0.01, "agent follows the controller clock within 10 ms: %r" % j.get("syncError"))
    check(0 < j.get("roundTrip", 0) < 0.5, "round trip measured")


def figures(j):
    """The figures the tests check, from a --json report: iperf3's from
    iperf3's layout, vxctl's own (validation, duplicates) from their keys."""
    if "end" not in j or "sum_sent" not in j.get("end", {}):
        return {"error": j.get("error")}
    s = iperf3json.summary(j)
    st = j["end"]["streams"][0]
    own = st["udp"] if "udp" in st else st["receiver"]
    v = own["validation"]
    c = j["start"]["connected"][0]
    f = {"bytesSent": s["bytes_sent"], "bytesReceived": s["bytes_received"], "throughput": s["receiver_bps"],
         "duration": s["seconds"], "validated": v["enabled"], "validationFailures": v["failures"],
         "partsChecked": v["checked"], "firstFailureAt": v["first_failure_at"],
         "dataTo": "%s:%d" % (c["remote_host"], c["remote_port"]), "failed": j["end"]["vexil"]["failed"]}
    if s["protocol"] == "UDP":
        f.update(datagramsSent=s["packets"], lost=s["lost_packets"], datagramsReceived=s["packets"] - s["lost_packets"],
                 reordered=own["out_of_order"], duplicated=own["duplicates"])
    return f


def traffic(kind, *args):
    r = vxctl("--json", kind, *args)
    return r, figures(js(r))


def test_tcp():
    r, j = traffic("tcp", "127.0.0.1", "127.0.0.1", "--bytes", "3000000", "--size", "10000")
    eq(r.returncode, 0, "tcp one agent both ends; stderr: " + r.stderr)
    eq((j.get("bytesSent"), j.get("bytesReceived")), (3000000, 3000000), "tcp bytes sent and received")
    eq(j.get("validationFailures"), 0, "tcp validation")
    check(j.get("partsChecked", 0) >= 3000000 // 65536, "tcp parts validated")
    check(j.get("duration", 0) > 0 and j.get("throughput", 0) > 0, "tcp duration and throughput from agent times")
    # Odd total and payload type 1: the last send is short.
    r, j = traffic("tcp", "127.0.0.1", "127.0.0.1", "--bytes", "100001", "--payload-type", "1", "--payload-size", "8192")
    eq((r.returncode, j.get("bytesReceived")), (0, 100001), "tcp odd total with payload type 1")
    # A flipped byte in the sender's first send is a validation failure.
    r, j = traffic("tcp", "127.0.0.1", "127.0.0.1", "--bytes", "200000", "--test-corrupt-byte", "70000", "--size", "80000")
    eq(r.returncode, 1, "tcp corrupted payload fails the test")
    eq(j.get("validationFailures"), 1, "tcp corrupted payload: one part invalid")
    eq(j.get("firstFailureAt"), 65536, "tcp corrupted payload: failing part located")
    eq(j.get("bytesReceived"), 200000, "tcp corrupted payload: all bytes still arrive")
    # No validation: the corrupted byte goes unnoticed.
    r, j = traffic("tcp", "127.0.0.1", "127.0.0.1", "--bytes", "100000", "--test-corrupt-byte", "5", "--no-validate")
    eq((r.returncode, j.get("validated"), j.get("validationFailures")), (0, False, 0), "tcp --no-validate")
    # Paced: 4 Mbit/s for 0.5 s moves about 250 kB.
    r, j = traffic("tcp", "127.0.0.1", "127.0.0.1", "--rate", "4M", "--time", "0.5", "--size", "1000")
    eq(r.returncode, 0, "tcp paced by time; stderr: " + r.stderr)
    check(150000 <= j.get("bytesReceived", 0) <= 400000, "tcp paced amount: %r" % j.get("bytesReceived"))
    check(2.5e6 < j.get("throughput", 0) < 6e6, "tcp paced throughput near 4 Mbit/s: %r" % j.get("throughput"))
    # Text report.
    r = vxctl("tcp", "127.0.0.1", "127.0.0.1", "--bytes", "50000")
    eq(r.returncode, 0, "tcp text report")
    # The interval rows, the summary rows, then the test's summary.
    check(r.stdout.startswith("[ ID] Interval           Transfer     Bitrate         Sender\n[  1]   0.00-"), r.stdout)
    check("\nTCP test: 127.0.0.1:51234 -> 127.0.0.1:51234, data to 127.0.0.1:" in r.stdout, r.stdout)
    check("  sent        50000 bytes in 1 send of up to 131072 bytes, unpaced\n" in r.stdout, r.stdout)
    check("  validation  ok " in r.stdout and "  throughput  " in r.stdout, r.stdout)


def test_udp():
    r, j = traffic("udp", "127.0.0.1", "127.0.0.1", "--bytes", "500000", "--size", "1000", "--rate", "20M")
    eq(r.returncode, 0, "udp one agent both ends; stderr: " + r.stderr)
    eq((j.get("datagramsSent"), j.get("datagramsReceived"), j.get("lost")), (500, 500, 0), "udp datagrams")
    eq((j.get("reordered"), j.get("duplicated"), j.get("validationFailures")), (0, 0, 0), "udp order and validation")
    eq(j.get("bytesReceived"), 500000, "udp bytes received")
    r, j = traffic("udp", "127.0.0.1", "127.0.0.1", "--bytes", "20000", "--size", "1000", "--test-corrupt-byte", "10")
    eq(r.returncode, 1, "udp corrupted payload fails the test")
    eq((j.get("validationFailures"), j.get("firstFailureAt")), (1, 1), "udp corrupted payload: datagram 1 invalid")
    # A tiny receive buffer and an unpaced sender lose datagrams; loss is
    # reported, not a failure.
    r, j = traffic("udp", "127.0.0.1", "127.0.0.1", "--bytes", "4000000", "--size", "1400", "--recv-buffer", "2048")
    eq(r.returncode, 0, "udp with loss still completes; stderr: " + r.stderr)
    check(j.get("lost", 0) > 0, "udp loss reported with a tiny receive buffer: %r" % j)
    eq(j.get("datagramsReceived", 0) + j.get("lost", 0), j.get("datagramsSent"), "udp loss accounting")
    eq(j.get("validationFailures"), 0, "udp validation across lost datagrams (sequence numbers)")
    r = vxctl("udp", "127.0.0.1", "127.0.0.1", "--bytes", "10000", "--size", "1000")
    check(" datagrams   sent 10, received 10, lost 0 (0.00 %), reordered 0, duplicated 0\n" in r.stdout, r.stdout)


def test_two_agents():
    r, j = traffic("tcp", "127.0.0.1", "10.99.0.2", "--bytes", "2000000")
    eq(r.returncode, 0, "tcp between two agents; stderr: " + r.stderr)
    eq((j.get("bytesReceived"), j.get("dataTo", "").split(":")[0]), (2000000, "10.99.0.2"), "tcp A to B")
    r, j = traffic("udp", "10.99.0.2", "127.0.0.1", "--data-address", "10.99.0.1", "--bytes", "300000",
                   "--rate", "10M", "--size", "1200")
    eq(r.returncode, 0, "udp between two agents; stderr: " + r.stderr)
    eq((j.get("datagramsSent"), j.get("lost"), j.get("validationFailures")), (250, 0, 0), "udp B to A")


SCRIPT = {
    "agents": {"rx": "127.0.0.1", "tx": "10.99.0.2"},
    "steps": [
        {"agent": "rx", "socket": "srv", "command": {"type": "CMD_CREATE_SOCKET", "socketKind": 1}},
        {"agent": "rx", "socket": "srv", "id": "b", "command": {"type": "CMD_BIND", "address": "0.0.0.0:0", "listen": True}},
        {"agent": "rx", "socket": "srv", "as": "conn", "command": {"type": "CMD_ACCEPT"}},
        {"agent": "tx", "socket": "cli", "command": {"type": "CMD_CREATE_SOCKET", "socketKind": 1}},
        {"agent": "tx", "socket": "cli", "command": {"type": "CMD_SET_SOCK_OPT", "options": [{"id": 1, "value": 1}]}},
        {"agent": "tx", "socket": "cli", "command": {"type": "CMD_CONNECT", "address": "10.99.0.1:${b.port}"}},
        {"agent": "tx", "socket": "cli", "command": {"type": "CMD_SEND", "parts": [{"kind": 1, "data": "48656C6C6F"}],
                                                     "sendSize": 5, "repeatCount": 0}},
        {"agent": "rx", "socket": "conn", "command": {"type": "CMD_RECV", "parts": [{"kind": 1, "length": 5}],
                                                      "timeout": 2000}},
        {"agent": "tx", "socket": "cli", "command": {"type": "CMD_LOOP", "repeatCount": 2, "commands": [
            {"type": "CMD_SLEEP", "duration": 1, "reportResult": False},
            {"type": "CMD_GET_TIME"}]}},
        {"agent": "tx", "socket": "bad", "command": {"type": "CMD_CREATE_SOCKET", "socketKind": 1}},
        {"agent": "tx", "socket": "bad", "expect": "E_CONNREFUSED",
         "command": {"type": "CMD_CONNECT", "address": "10.99.0.1:9"}},
        {"sync": True},
        {"agent": "rx", "socket": "conn", "command": {"type": "CMD_CLOSE_SOCKET", "closeMode": 3}},
        {"agent": "tx", "socket": "cli", "command": {"type": "CMD_CLOSE_SOCKET", "closeMode": 3}},
    ],
}


def write(name, obj):
    p = os.path.join(TMP, name)
    with open(p, "w") as f:
        json.dump(obj, f)
    return p


def test_run():
    r = vxctl("run", write("s1.json", SCRIPT))
    eq(r.returncode, 0, "script runs; stderr: " + r.stderr)
    lines = [json.loads(x) for x in r.stdout.splitlines()]
    by_step = {}
    for ln in lines:
        by_step.setdefault(ln["step"], []).append(ln)
    eq(by_step[2][0]["result"]["name"], "CMD_BIND", "bind result line")
    acc = by_step[3][0]["result"]
    check(acc["socketId"] >= 0x80000000 and acc["remoteAddress"].startswith("10.99.0.2:"), "accept names the new socket: %r" % acc)
    eq(by_step[8][0]["socketId"], acc["socketId"], "commands for the accepted socket use its id")
    eq(by_step[8][0]["result"]["parts"], [{"kind": 1, "data": "48656C6C6F"}], "received bytes")
    loop = by_step[9]
    eq([ln.get("element", -1) for ln in loop], [-1, 1, 3], "loop: its own result, then the reported runs")
    eq([ln["result"]["skippedResults"] for ln in loop], [0, 1, 1], "loop: suppressed sleeps counted")
    eq(by_step[11][0]["result"]["status"], "E_CONNREFUSED", "expected refusal")

    # A refusal that was not expected: reported and exit 1.
    bad = {"agents": {"a": "127.0.0.1"}, "steps": [
        {"command": {"type": "CMD_CREATE_SOCKET", "socketKind": 9}},
        {"command": {"type": "CMD_GET_TIME"}}]}
    r = vxctl("run", write("s2.json", bad))
    eq(r.returncode, 1, "unexpected refusal: exit 1")
    check("vxctl: step 1: CMD_CREATE_SOCKET on a/main: E_NOTSUPPORTED: " in r.stderr, "refusal message:\n" + r.stderr)
    eq(len(r.stdout.splitlines()), 2, "both results printed")
    # References: a whole-string reference keeps the value's type; a missing
    # member is named.
    refs = {"agents": {"a": "127.0.0.1"}, "steps": [
        {"id": "cf", "command": {"type": "CMD_GET_CONFIG", "keys": [1]}},
        {"command": {"type": "CMD_SLEEP", "duration": "${cf.skippedResults}"}},
        {"command": {"type": "CMD_SET_PAYLOAD", "payloadType": 3, "payload": "0${cf.values.0.period}"}},
        {"command": {"type": "CMD_SLEEP", "duration": "${cf.nope}"}}]}
    r = vxctl("run", write("refs.json", refs))
    eq(r.returncode, 1, "bad reference: exit 1")
    eq(len(r.stdout.splitlines()), 3, "steps before the bad reference ran")
    check("vxctl: step 4: ${cf.nope}: the result of \"cf\" has no \"nope\"" in r.stderr, r.stderr)
    # A field that does not fit its command: named when the step is sent.
    r = vxctl("run", write("bad.json", {"steps": [{"command": {"type": "CMD_SLEEP", "duration": -1}}],
                                        "agents": {"a": "127.0.0.1"}}))
    eq(r.returncode, 1, "bad command field: exit 1")
    check("vxctl: script: step 1: command: \"duration\" must be a number" in r.stderr, r.stderr)
    # Time-out: a sleep longer than --timeout. The agent listens again once
    # the sleep is over.
    slow = {"steps": [{"command": {"type": "CMD_SLEEP", "duration": 1500}}]}
    r = vxctl("--timeout", "0.5", "run", write("s3.json", slow), "--agent", "x=127.0.0.1")
    eq(r.returncode, 1, "time-out: exit 1")
    check("vxctl: time-out: no result from the agents for 0.5 s while running the script" in r.stderr, r.stderr)
    check(wait_listen(), "agent listens again after the sleep")


def test_script_errors():
    """Scripts are checked before any agent is contacted."""
    a = {"a": "127.0.0.1:1"}
    for script, msg in [
        ({"steps": [{"command": {"type": "CMD_GET_TIME"}, "agent": "zz"}], "agents": a},
         "vxctl: script: step 1: unknown agent \"zz\"\n"),
        ({"steps": [{"command": {"type": "CMD_GET_TIME", "address": "${nope.port}"}}], "agents": a},
         "vxctl: script: step 1: ${nope} refers to no earlier step id\n"),
        ({"steps": [{"command": {"type": "CMD_GET_TIME"}, "expect": "E_NOPE"}], "agents": a},
         "vxctl: script: step 1: \"expect\" must be a status name such as E_OK\n"),
        ({"steps": [{"command": {"type": "CMD_GET_TIME"}, "as": "x"}], "agents": a},
         "vxctl: script: step 1: \"as\" names the socket of an Accept only\n"),
        ({"steps": [{"sync": True}, {"comand": {}}], "agents": a}, "vxctl: script: step 2: unknown member \"comand\"\n"),
        ({"steps": [{"command": {"type": "CMD_GET_TIME"}}]}, "vxctl: script: no agents (give \"agents\" or --agent NAME=HOST)\n"),
        ({"steps": [{"command": {"type": "CMD_GET_TIME"}}], "agents": {"a": "127.0.0.1:1", "b": "127.0.0.1:2"}},
         "vxctl: script: step 1: \"agent\" is missing\n"),
    ]:
        r = vxctl("run", write("bad.json", script))
        eq((r.returncode, r.stderr), (1, msg), "script error named")
    with open(os.path.join(TMP, "notjson.json"), "w") as f:
        f.write("{steps: ")
    r = vxctl("run", os.path.join(TMP, "notjson.json"))
    check(r.returncode == 1 and "not JSON" in r.stderr, "unreadable script: " + r.stderr)
    r = vxctl("run", os.path.join(TMP, "missing.json"))
    eq((r.returncode, r.stderr), (1, "vxctl: cannot read script %s\n" % os.path.join(TMP, "missing.json")), "missing script")
    # The agent of a sound script cannot be reached.
    r = vxctl("run", write("ok.json", {"steps": [{"command": {"type": "CMD_GET_TIME"}}]}), "--agent", "a=127.0.0.1:1")
    eq((r.returncode, r.stderr), (1, "vxctl: cannot reach agent 127.0.0.1:1: Connection refused\n"), "script agent unreachable")


ALL_TYPES = {
    "agents": {"a": "127.0.0.1"},
    "steps": [
        {"socket": "u", "command": {"type": "CMD_CHECK_FEATURES", "features": [1, 2, 3]}},
        {"socket": "u", "command": {"type": "CMD_GET_CONFIG", "keys": [1]}},
        {"socket": "u", "command": {"type": "CMD_GET_USER_INFO"}},
        {"socket": "u", "command": {"type": "CMD_SET_PAYLOAD", "payloadType": 3, "payload": "00112233"}},
        {"socket": "u", "command": {"type": "CMD_CREATE_SOCKET", "socketKind": 3}},
        {"socket": "u", "id": "ub", "command": {"type": "CMD_BIND", "address": "127.0.0.1:0"}},
        {"socket": "u", "command": {"type": "CMD_SET_CONFIG", "values": [{"kind": 8, "rate": 0, "totalBytes": 0, "sendBytes": 0}]}},
        {"socket": "u", "command": {"type": "CMD_SET_SOCK_OPT", "options": [{"id": 3, "value": 65536}]}},
        {"socket": "u", "command": {"type": "CMD_RECV_PERSISTENT", "parts": [{"kind": 1, "length": 100}]}},
        {"socket": "v", "command": {"type": "CMD_CREATE_SOCKET", "socketKind": 3}},
        {"socket": "v", "command": {"type": "CMD_CONNECT", "address": "127.0.0.1:${ub.port}"}},
        {"socket": "v", "command": {"type": "CMD_SEND", "parts": [{"kind": 2, "length": 4, "payloadType": 3,
                                                                   "offset": 0, "step": 0}],
                                    "sendSize": 4, "repeatCount": 1, "variants": [{"size": 1, "offset": 0, "modulus": 0, "increment": 1}]}},
        {"socket": "v", "command": {"type": "CMD_SEND_SILENT", "stepSize": 10, "stepCount": 0}},
        {"socket": "u", "command": {"type": "CMD_RECV_FETCH", "timeout": 1000}},
        {"socket": "w", "command": {"type": "CMD_CREATE_SOCKET", "socketKind": 3}},
        {"socket": "w", "command": {"type": "CMD_BIND", "address": "127.0.0.1:0"}},
        {"socket": "w", "command": {"type": "CMD_RECV", "parts": [{"kind": 2, "length": 10, "payloadType": 3, "keepLength": 2}],
                                    "timeout": 50}},
        {"socket": "t", "command": {"type": "CMD_CREATE_SOCKET", "socketKind": 1}},
        {"socket": "t", "command": {"type": "CMD_BIND", "address": "127.0.0.1:0", "listen": True}},
        {"socket": "t", "command": {"type": "CMD_SLEEP", "duration": 10}},
        {"socket": "t", "command": {"type": "CMD_LOOP", "repeatCount": 1, "commands": [{"type": "CMD_GET_TIME"}]}},
        {"sync": True},
        {"socket": "w", "expect": "E_INVAL", "command": {"type": "CMD_ACCEPT"}, "agent": "a"},
        {"socket": "u", "command": {"type": "CMD_CLOSE_SOCKET"}},
    ],
}


def test_capture_and_dissector():
    if not tu.have_tshark():
        print("tshark not installed: dissector check skipped")
        return
    pcap = os.path.join(TMP, "session.pcapng")
    cap = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-w", pcap], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    while "Capturing on" not in (cap.stderr.readline() or "Capturing on"):
        pass
    time.sleep(0.2)
    r = vxctl("run", write("all.json", ALL_TYPES))
    # An accepted connection too, so an agent-created id is announced.
    rt = vxctl("tcp", "127.0.0.1", "127.0.0.1", "--bytes", "20000")
    time.sleep(0.3)
    cap.terminate()
    cap.wait(10)
    eq(r.returncode, 0, "all-types script; stderr: " + r.stderr + r.stdout)
    eq(rt.returncode, 0, "tcp test in the capture; stderr: " + rt.stderr)
    v = tu.tshark_verbose(LUA, pcap)
    check("Lua Error" not in v, "dissector: no Lua error:\n" + tu.grep(v, "Lua Error"))
    check("Malformed" not in v and "vxlink.malformed" not in v, "dissector: no malformed marks:\n" + tu.grep(v, "Malformed"))
    rows = tu.tshark_fields(LUA, pcap, ["vxlink.cmd", "vxlink.res", "vxclk.type"])
    cmds, ress, clk = set(), set(), set()
    for row in rows:
        cmds.update(int(x) for x in row[0].split(",") if x)
        ress.update(int(x) for x in row[1].split(",") if x)
        clk.update(int(x, 0) for x in row[2].split(",") if x)
    want = set(range(1, 21)) - {4}  # GetInterfaces cannot be sent
    eq(sorted(cmds), sorted(want), "dissector: every command type sent in the capture")
    eq(sorted(ress), sorted(want), "dissector: every result type in the capture")
    eq(sorted(clk), [2, 3], "dissector: clock-sync request and reply")
    eq(tu.count_items(LUA, pcap, "vxlink.announced in {0x80000000..0xfffffffe}"), 1, "dissector: accepted socket announced once")


def has_engine():
    """Whether this vxagent build carries the command engine (it is built
    in stages; before the engine, commands are never answered)."""
    r = subprocess.run(["nm", VXAGENT], capture_output=True, text=True)
    return "vxeCmdGetTime" in r.stdout


def main():
    if not os.path.exists(VXCTL):
        print("vxctl not built: skipped")
        sys.exit(77)
    try:
        test_usage_and_unreachable()
        test_script_errors()
        if not has_engine():
            import vxtest
            if vxtest._failures:
                finish()
            print("%d checks passed; vxagent has no command engine in this build: tests with agents skipped"
                  % vxtest._passes)
            sys.exit(77)
        start_agent_a()
        test_info()
        test_tcp()
        test_udp()
        start_agent_b()
        test_two_agents()
        test_run()
        test_capture_and_dissector()
    finally:
        for p in procs:
            p.send_signal(signal.SIGKILL)
            p.wait()
        for n in ("a", "b"):
            out = os.path.join(TMP, n, "out.txt")
            if os.path.exists(out) and os.environ.get("VX_VERBOSE"):
                print("---- agent", n, "----\n" + open(out).read())
        shutil.rmtree(TMP, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
