#!/usr/bin/env python3
"""vxctl driving many agents: a plan across agents in namespaces of their
own, TCP streams (--parallel, --reverse, --bidir), the JSON report read by
a reader written for iperf3's layout, and the live progress line.

Runs in a private network namespace (the hub, where vxctl runs). Each
agent runs in a namespace of its own joined to the hub's bridge by a veth
pair: 10.88.0.1, 10.88.0.2, ... on one subnet with the hub at 10.88.0.254,
so the agents reach each other for data and vxctl for control and clock
synchronisation.

    VX_PLAN_AGENTS=32 scripts/in-ns.sh --net -- python3 test_plan.py

runs the plan over more agents (the scale docs/vxctl.md reports).
"""
import json
import os
import pty
import resource
import select
import shutil
import subprocess
import sys
import tempfile
import time

import vxtest
from vxtest import BIN, check, eq, finish

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import iperf3json  # noqa: E402
from impairpath import Namespace  # noqa: E402

VXCTL = os.path.join(BIN, "vxctl")
VXAGENT = os.path.join(BIN, "vxagent")
TMP = tempfile.mkdtemp(prefix="vxctl-plan.")
HUB = "10.88.0.254"
AGENTS = int(os.environ.get("VX_PLAN_AGENTS", "8"))
spaces = []


def ip(i):
    return "10.88.0.%d" % (i + 1)


def start_agents(n):
    """N agents, each in a namespace of its own on the hub's bridge; returns
    once all of them answer."""
    subprocess.run(["ip", "link", "add", "br0", "type", "bridge"], check=True)
    subprocess.run(["ip", "addr", "add", HUB + "/24", "dev", "br0"], check=True)
    subprocess.run(["ip", "link", "set", "br0", "up"], check=True)
    for i in range(n):
        ns = Namespace("agent%d" % i)
        spaces.append(ns)
        subprocess.run(["ip", "link", "add", "h%d" % i, "type", "veth", "peer", "name", "eth0", "netns",
                        str(ns.pid)], check=True)
        subprocess.run(["ip", "link", "set", "h%d" % i, "master", "br0", "up"], check=True)
        ns.iproute("addr add %s/24 dev eth0" % ip(i), "link set eth0 up")
        d = os.path.join(TMP, "agent%d" % i)
        os.makedirs(d)
        ns.popen([VXAGENT], cwd=d, stdout=open(os.path.join(d, "out.txt"), "w"), stderr=subprocess.STDOUT)
    end = time.monotonic() + 30
    while time.monotonic() < end:
        r = vxctl("info", *[ip(i) for i in range(n)], "--count", "1")
        if r.returncode == 0:
            return True
        time.sleep(0.2)
    check(False, "agents did not start: " + r.stderr)
    return False


def vxctl(*args, timeout=120):
    return subprocess.run([VXCTL] + [str(a) for a in args], capture_output=True, text=True, timeout=timeout)


def js(r, what):
    try:
        return json.loads(r.stdout)
    except ValueError:
        check(False, what + ": JSON expected, got:\n" + r.stdout + r.stderr)
        return None


def test_plan(n):
    """UDP flows between pairs of agents, TCP flows between the next ones,
    one flow starting late, and a flow to an agent that does not exist: it
    fails, the others go on, exit status 1."""
    agents = {"a%d" % i: ip(i) for i in range(n)}
    agents["ghost"] = "10.88.0.200"
    flows = []
    for i in range(0, n - 1, 2):
        flows.append({"name": "udp%d" % i, "sender": "a%d" % i, "receiver": "a%d" % (i + 1)})
    for i in range(1, n - 1, 4):
        flows.append({"name": "tcp%d" % i, "protocol": "tcp", "sender": "a%d" % i, "receiver": "a%d" % (i + 1),
                      "rate": "4M", "size": 8192})
    flows.append({"name": "late", "sender": "a0", "receiver": "a%d" % (n - 1), "start_offset": 1, "duration": 1})
    flows.append({"name": "lost", "sender": "a0", "receiver": "ghost"})
    plan = {"agents": agents, "interval": 0.5, "timeout": 3,
            "defaults": {"protocol": "udp", "rate": "1M", "size": 1000, "duration": 2}, "flows": flows}
    path = os.path.join(TMP, "plan.json")
    with open(path, "w") as f:
        json.dump(plan, f)
    t, cpu = time.monotonic(), resource.getrusage(resource.RUSAGE_CHILDREN)
    r = vxctl("--json", "plan", path)
    took = time.monotonic() - t
    cpu2 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = cpu2.ru_utime + cpu2.ru_stime - cpu.ru_utime - cpu.ru_stime
    eq(r.returncode, 1, "a plan with a failed flow ends with status 1; stderr: " + r.stderr)
    j = js(r, "plan")
    if not j:
        return
    names = {f["socket"]: f["name"] for f in j["start"]["vexil"]["flows"]}
    eq(sorted(names.values()), sorted(f["name"] for f in flows), "every flow in start.vexil.flows")
    failed = {names[f["socket"]]: f["error"] for f in j["end"]["vexil"]["failed"]}
    eq(list(failed), ["lost"], "only the flow to the missing agent failed")
    check("10.88.0.200" in failed.get("lost", ""), "the failure names the agent: %r" % failed)
    udp = tcp = 0
    for st in j["end"]["streams"]:
        if "udp" in st:
            u = st["udp"]
            name = names[u["socket"]]
            if name == "lost":
                continue
            udp += 1
            want = 250 if name != "late" else 125
            eq((u["packets"], u["lost_packets"], u["validation"]["failures"]), (want, 0, 0), name + ": all arrived")
            check(u["owd_ms"]["samples"] == want and u["owd_ms"]["median"] < 50, name + ": delay %r" % u["owd_ms"])
        else:
            tcp += 1
            name = names[st["receiver"]["socket"]]
            eq(st["receiver"]["bytes"], st["sender"]["bytes"], name + ": TCP bytes all received")
            check(0.8e6 < st["sender"]["bytes"] < 1.3e6, name + ": 4 Mbit/s for 2 s: %d" % st["sender"]["bytes"])
    eq((udp, tcp), (n // 2 + 1, len(range(1, n - 1, 4))), "a report per flow")
    # The late flow is silent in the intervals before its start offset (the
    # one ending at 1 s may see its first datagram within the clocks' error).
    late = [s for s, nm in names.items() if nm == "late"][0]
    for iv in j["intervals"]:
        for st in iv["streams"]:
            if st["socket"] == late and st["end"] <= 0.5:
                eq(st["bytes"], 0, "late flow silent before its start (interval ending %.1f)" % st["end"])
    eq(sum(1 for f in j["start"]["vexil"]["clock_sync"] if f.get("synced")), n, "every agent's clock sync measured")
    print("plan: %d agents, %d flows, %.1f s, vxctl's CPU %.2f s" % (n, len(flows), took, cpu))
    # The text report of the same plan: one row per flow and totals.
    r = vxctl("plan", path, "--interval", "0")
    eq(r.returncode, 1, "text report of the plan: status 1")
    for i, f in enumerate(flows):
        check(("%s flow %d \"%s\": " % (f.get("protocol", "udp").upper(), i + 1, f["name"])) in r.stdout,
              "text report: a summary of flow %s:\n%s" % (f["name"], r.stdout))
    check("  error       cannot reach agent 10.88.0.200:51234: no answer within 3 s\n" in r.stdout,
          "text report gives the failure:\n" + r.stdout)


def test_tcp_streams():
    """TCP between two agents: --parallel, --reverse, --bidir, read with the
    reader written for iperf3's JSON."""
    a, b = ip(0), ip(1)
    runs = {"parallel": ["--parallel", "3"], "reverse": ["--reverse"], "bidir": ["--bidir"]}
    for name, extra in runs.items():
        r = vxctl("--json", "tcp", a, b, "--time", "1", "--rate", "8M", "--interval", "0.5", *extra)
        eq(r.returncode, 0, "tcp %s; stderr: %s" % (name, r.stderr))
        j = js(r, "tcp " + name)
        if not j:
            continue
        s = iperf3json.summary(j)
        eq(s["protocol"], "TCP", name + ": protocol")
        # As in iperf3, num_streams is --parallel's; --bidir doubles the streams.
        streams = {"parallel": 3, "reverse": 1, "bidir": 2}[name]
        eq((s["num_streams"], len(s["streams"]), len(set(s["sockets"]))), (3 if name == "parallel" else 1, streams,
                                                                            streams),
           name + ": streams, each its own socket")
        eq(s["reverse"], name == "reverse", name + ": reverse flag")
        per = [st["bytes"] for st in s["streams"]]
        eq([st["bytes_sent"] for st in s["streams"]], per, name + ": every stream's bytes arrived")
        if name != "bidir":
            eq(s["bytes_received"], sum(per), name + ": the sum is the streams'")
        check(all(0.8e6 < x < 1.6e6 for x in per), name + ": 8 Mbit/s for 1 s per stream: %r" % per)
        check(len(s["intervals"]) >= 2 and all(iv["streams"] == streams for iv in s["intervals"]),
              name + ": interval rows per stream: %r" % s["intervals"])
        hosts = {(c["local_host"], c["remote_host"]) for c in j["start"]["connected"]}
        want = {"parallel": {(a, b)}, "reverse": {(b, a)}, "bidir": {(a, b), (b, a)}}[name]
        eq(hosts, want, name + ": directions")
    # Text rows: one per stream and a SUM row per interval.
    r = vxctl("tcp", a, b, "--time", "1", "--rate", "8M", "--parallel", "2", "--interval", "0.5")
    eq(r.returncode, 0, "tcp --parallel 2 text; stderr: " + r.stderr)
    check(r.stdout.count("[SUM]") >= 3 and "[  1]" in r.stdout and "[  2]" in r.stdout,
          "stream and SUM rows:\n" + r.stdout)


def progress_lines(args, seconds):
    """Runs vxctl with its standard error on a terminal; returns what it
    wrote there and its exit status."""
    master, slave = pty.openpty()
    p = subprocess.Popen([VXCTL] + args, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    out = b""
    end = time.monotonic() + seconds + 30
    while time.monotonic() < end:
        rl, _, _ = select.select([master], [], [], 0.5)
        if rl:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        elif p.poll() is not None:
            break
    p.wait(10)
    os.close(master)
    return out.decode(errors="replace"), p.returncode


def test_progress():
    """On a terminal vxctl shows the last interval's throughput (and loss
    for UDP) while it runs, and clears the line at the end."""
    out, rc = progress_lines(["udp", ip(0), ip(1), "--rate", "4M", "--time", "3", "--size", "1000"], 3)
    eq(rc, 0, "udp with a progress line")
    shown = [x for x in out.split("\r\x1b[K") if x.strip()]
    check(len(shown) >= 2, "progress lines shown: %r" % out)
    check(any(x.startswith("  1 s  interval 0: ") and " Mbit/s, loss 0.00 %" in x for x in shown),
          "first interval with its throughput and loss: %r" % shown)
    check(out.endswith("\r\x1b[K"), "the line is cleared at the end: %r" % out[-40:])
    for x in shown:
        if " Mbit/s" in x:
            rate = float(x.split(": ")[1].split(" Mbit/s")[0])
            check(2 < rate < 6, "interval throughput near 4 Mbit/s: %r" % x)
    out, rc = progress_lines(["tcp", ip(0), ip(1), "--rate", "4M", "--time", "2"], 2)
    eq(rc, 0, "tcp with a progress line")
    check(any("interval 0: " in x and "Mbit/s" in x and "loss" not in x for x in out.split("\r\x1b[K")),
          "tcp progress without loss: %r" % out)
    out, rc = progress_lines(["--json", "udp", ip(0), ip(1), "--time", "1.5", "--rate", "1M"], 1.5)
    eq((rc, out), (0, ""), "no progress line with --json")


def main():
    if not os.path.exists(VXCTL):
        print("vxctl not built: skipped")
        sys.exit(77)
    try:
        if start_agents(AGENTS):
            test_plan(AGENTS)
            test_tcp_streams()
            test_progress()
    finally:
        for ns in spaces:
            ns.close()
        if vxtest._failures or os.environ.get("VX_VERBOSE"):
            for i in range(min(AGENTS, 2)):
                out = os.path.join(TMP, "agent%d" % i, "out.txt")
                if os.path.exists(out):
                    print("---- agent", i, "----\n" + open(out).read()[-3000:])
        shutil.rmtree(TMP, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
