#!/usr/bin/env python3
"""Where the UDP receive path spends its time (scripts/bench.sh profile).

Runs in the namespace pair of sidebyside.py and prints:
  - instructions per received datagram in the receiving agent (callgrind,
    counted only while the test runs; load-independent), top functions
    inclusive and exclusive, for 1472- and 200-byte datagrams, two agents,
    and for one agent as both ends; the same for vxctl (whole run);
  - where the receiving agent's CPU time goes, user and kernel (perf,
    cpu-clock samples);
  - the sender's bursts as they arrive at the receiver (kernel timestamps);
  - per rate: loss, receive-buffer drops (RcvbufErrors in the receiver's
    namespace), the rate received and the sender's own rate against the rate
    asked, with the agent's receive buffer and with a 4 MiB one.

    profile.py BUILD_DIR [--out DIR]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sidebyside as sbs  # noqa: E402

LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*)$")


def short(fn):
    """file:function(args) [object] -> function"""
    fn = re.sub(r"\s*\[[^\]]*\]$", "", fn)
    fn = fn.split(":", 1)[1] if ":" in fn and not fn.startswith("???") else fn
    fn = re.sub(r"\(.*\)$", "", fn) if "(" in fn and not fn.startswith("(") else fn
    return fn.replace("(anonymous namespace)::", "")


def annotate(path, inclusive, top=20):
    out = subprocess.run(["callgrind_annotate", "--threshold=100", "--inclusive=" + ("yes" if inclusive else "no"),
                          path], capture_output=True, text=True).stdout
    rows, total = [], None
    for line in out.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        ir, pct, fn = int(m.group(1).replace(",", "")), float(m.group(2)), m.group(3)
        if fn == "PROGRAM TOTALS":
            total = ir
            continue
        # Frames still active when the counters were zeroed are listed with
        # the whole count; they are the main loop's callers, not costs.
        if not inclusive and pct >= 99.0:
            continue
        rows.append((ir, pct, short(fn)))
    return total, rows[:top]


def callgrind_report(title, path, datagrams):
    total, inc = annotate(path, True)
    _, exc = annotate(path, False)
    lines = ["### %s" % title, "",
             "%d instructions in all for %d datagrams received: **%.0f instructions per datagram**" %
             (total, datagrams, total / datagrams), ""]
    for name, rows in (("inclusive", inc), ("exclusive (self)", exc)):
        lines += ["Top %d %s:" % (len(rows), name), "", "| Ir per datagram | share | function |", "|---:|---:|---|"]
        lines += ["| %.0f | %.1f %% | `%s` |" % (ir / datagrams, pct, fn) for ir, pct, fn in rows]
        lines.append("")
    return "\n".join(lines)


def trial(build, out, name, argv):
    """One sidebyside trial in a fresh namespace pair; returns its output."""
    r = subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "in-ns.sh"),
                        "--net", "--", sys.executable, os.path.abspath(sbs.__file__), build, "trial"] + argv,
                       capture_output=True, text=True)
    with open(os.path.join(out, name + ".txt"), "w") as f:
        f.write(r.stdout + r.stderr)
    sbs.log("  %s: %s" % (name, r.stdout.splitlines()[0] if r.stdout else r.stderr.strip()[-300:]))
    return r.stdout


def trial_json(text):
    import json
    for line in text.splitlines():
        if line.startswith("{"):
            return json.loads(line)
    return {}


def newest(d, prefix):
    files = [f for f in os.listdir(d) if f.startswith(prefix)]
    dumps = [f for f in files if re.search(r"\.\d+$", f) and f.count(".") == 2]
    pick = sorted(dumps or files, key=lambda f: os.path.getmtime(os.path.join(d, f)))
    return os.path.join(d, pick[-1])


def perf_split(path):
    """Share of samples per object (kernel, libc, vxagent) and top symbols."""
    out = subprocess.run(["perf", "report", "-i", path, "--stdio", "--no-children", "--sort", "dso", "-g", "none"],
                         capture_output=True, text=True).stdout
    dso = [l.strip() for l in out.splitlines() if "%" in l and not l.startswith("#")][:6]
    out = subprocess.run(["perf", "report", "-i", path, "--stdio", "--no-children", "--sort", "dso,sym", "-g",
                          "none"], capture_output=True, text=True).stdout
    sym = [l.strip() for l in out.splitlines() if "%" in l and not l.startswith("#")][:15]
    n = re.search(r"Samples: (\S+)", out)
    return "samples: %s\n\nby object:\n%s\n\ntop symbols:\n%s\n" % (n.group(1) if n else "?", "\n".join(dso),
                                                                   "\n".join(sym))


PACING_SCRIPT = r"""
import json, subprocess, sys, time
bin, rate, secs, chunks = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
size = 1472
per = int(rate / 8 * secs / size) // chunks
steps = [
    {"socket": "sink", "command": {"type": "CMD_CREATE_SOCKET", "socketKind": 3}},
    {"socket": "sink", "id": "b", "command": {"type": "CMD_BIND", "address": "127.0.0.1:0"}},
    {"socket": "sink", "command": {"type": "CMD_SET_SOCK_OPT", "options": [{"id": 3, "value": 4096}]}},
    {"socket": "src", "command": {"type": "CMD_CREATE_SOCKET", "socketKind": 3}},
    {"socket": "src", "command": {"type": "CMD_CONNECT", "address": "127.0.0.1:${b.port}"}}]
for i in range(chunks):
    steps.append({"socket": "src", "command": {"type": "CMD_SET_CONFIG", "values": [
        {"kind": 8, "rate": int(rate), "totalBytes": per * size, "sendBytes": size}]}})
    steps.append({"socket": "src", "command": {"type": "CMD_SEND", "parts": [
        {"kind": 2, "length": size, "payloadType": 1, "offset": 0, "step": 0}], "sendSize": size,
        "repeatCount": per - 1}})
with open("pace.json", "w") as f:
    json.dump({"agents": {"a": "127.0.0.1"}, "timeout": 60, "steps": steps}, f)
a = subprocess.Popen([bin + "/vxagent"], stdout=subprocess.DEVNULL)
time.sleep(0.5)
out = subprocess.run([bin + "/vxctl", "run", "pace.json"], capture_output=True, text=True).stdout
a.kill()
sends = [json.loads(l)["result"] for l in out.splitlines() if '"CMD_SEND"' in l]
span = (sends[-1]["endTime"] - sends[0]["startTime"]) / 1e6
d = sorted((s["endTime"] - s["startTime"]) / 1e6 / (per * size * 8 / rate) for s in sends)
print("%.4f %.4f %.4f" % (per * chunks * size * 8 / span / rate, d[len(d) // 2], d[-1]))
"""


def pacing(build, out):
    """The agent's pacing alone (sender and a sink on one agent, loopback):
    one data-rate configuration for the whole transfer against one per
    0.1 s Send, as vxctl does today."""
    rows = ["### Pacing: one data-rate configuration against one per 0.1 s Send (3 s, 1472 B, sender clock)", "",
            "| rate | configurations | sent / asked | Send duration / planned, median | worst |",
            "|---:|---:|---:|---:|---:|"]
    d = tempfile.mkdtemp(dir=out, prefix="pace.")
    for rate in (10e6, 50e6, 100e6, 400e6):
        for chunks in (1, 30):
            r = subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "in-ns.sh"),
                                "--net", "--", sys.executable, "-c", PACING_SCRIPT, os.path.join(build, "bin"),
                                str(rate), "3", str(chunks)], capture_output=True, text=True, cwd=d)
            v = r.stdout.split()
            rows.append("| %s | %d | %s |" % (sbs.mbit(rate), chunks, " | ".join(v) if len(v) == 3 else "failed | |"))
            sbs.log("  pacing %s x%d: %s" % (sbs.mbit(rate), chunks, r.stdout.strip() or r.stderr.strip()[-200:]))
    return rows + [""]


def syscalls(build, out):
    rows = ["### System calls of the receiving agent per datagram received (strace -c)", "",
            "| trial | datagrams | recvfrom | pselect6 | sendto | all |", "|---|---:|---:|---:|---:|---:|"]
    for name, argv in (("5 Mbit/s, 1472 B", ["--rate", "5e6"]),
                       ("100 Mbit/s, 1472 B, 4 MiB buffer", ["--rate", "100e6", "--recv-buffer", "4194304"])):
        f = os.path.join(out, "strace-" + re.sub(r"\W+", "-", name) + ".txt")
        t = trial_json(trial(build, out, "strace", argv + ["--size", "1472", "--seconds", "3", "--strace", f]))
        calls = {}
        for line in open(f):
            w = line.split()
            if len(w) >= 5 and w[-1].isidentifier() and w[3].isdigit():
                calls[w[-1]] = int(w[3])
            elif len(w) >= 4 and w[-1] == "total":
                calls["total"] = int(w[2]) if w[2].isdigit() else int(w[3])
        n = t.get("datagrams") or 1
        rows.append("| %s (under strace: %.2f %% lost) | %d | %.2f | %.2f | %.2f | %.2f |" % (
            name, t.get("loss", 100), n, calls.get("recvfrom", 0) / n, calls.get("pselect6", 0) / n,
            calls.get("sendto", 0) / n, calls.get("total", 0) / n))
    return rows + [""]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--out", help="keep the raw profiles here (default: a temporary directory)")
    ap.add_argument("--skip-sweep", action="store_true")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out) if args.out else tempfile.mkdtemp(prefix="vxprofile.")
    os.makedirs(out, exist_ok=True)
    report = ["# UDP receive path profile", "", "machine: %s; load average %s" % (sbs.machine(), sbs.load()), ""]

    # Instruction counts: rates low enough that the agent under callgrind
    # (some 50 times slower) still takes every datagram.
    sbs.log("== callgrind")
    for name, argv in (
            ("two agents, 1472-byte datagrams at 5 Mbit/s", ["--rate", "5e6", "--size", "1472"]),
            ("two agents, 200-byte datagrams at 0.8 Mbit/s", ["--rate", "0.8e6", "--size", "200"]),
            ("one agent as both ends, 1472-byte datagrams at 5 Mbit/s",
             ["--rate", "5e6", "--size", "1472", "--one-agent"])):
        d = os.path.join(out, "cg-" + re.sub(r"\W+", "-", name))
        shutil.rmtree(d, ignore_errors=True)
        ctl = ["--callgrind-ctl"] if "two agents, 1472" in name else []
        t = trial_json(trial(build, out, os.path.basename(d), argv + ["--seconds", "6", "--callgrind", d] + ctl))
        if not t.get("datagrams"):
            report += ["### %s" % name, "", "no datagrams received: %s" % t.get("error"), ""]
            continue
        report.append(callgrind_report("agent: " + name, newest(d, "agent."), t["datagrams"]))
        if ctl:
            report.append(callgrind_report("vxctl (whole run, set-up included): " + name, newest(d, "vxctl."),
                                           t["datagrams"]))

    sbs.log("== perf")
    d = os.path.join(out, "perf")
    shutil.rmtree(d, ignore_errors=True)
    t = trial_json(trial(build, out, "perf", ["--rate", "100e6", "--size", "1472", "--seconds", "4", "--perf", d]))
    report += ["### perf: receiving agent at 100 Mbit/s, 1472-byte datagrams (cpu-clock samples)", "",
               "trial: %s" % sbs.describe(t) if t else "", "", "```", perf_split(os.path.join(d, "agent.perf.data")),
               "```", "", "vxctl in the same trial:", "", "```", perf_split(os.path.join(d, "vxctl.perf.data")),
               "```", ""]

    sbs.log("== bursts")
    report += ["### The sender's bursts at the receiver", ""]
    for rate in ("50e6", "100e6", "200e6"):
        text = trial(build, out, "bursts-" + rate, ["--rate", rate, "--size", "1472", "--seconds", "3", "--bursts"])
        b = [l for l in text.splitlines() if l.startswith("arrivals")]
        report += ["- %s bit/s, 1472 B: %s" % (rate, b[0] if b else "?")]
    report.append("")

    sbs.log("== system calls")
    report += syscalls(build, out)
    sbs.log("== pacing")
    report += pacing(build, out)

    if not args.skip_sweep:
        sbs.log("== loss, drops and pacing per rate")
        report += ["### Loss, receive-buffer drops and pacing per rate (1472 B, 3 s)", "",
                   "| case | rate asked | loss | RcvbufErrors | received / asked | sender / asked | receiver CPU s |",
                   "|---|---:|---:|---:|---:|---:|---:|"]
        cases = [("two agents", []), ("two agents, --recv-buffer 4194304", ["--recv-buffer", "4194304"]),
                 ("one agent", ["--one-agent"])]
        for case, extra in cases:
            for rate in (1e6, 10e6, 50e6, 100e6, 200e6, 400e6):
                if case != "two agents" and rate < 50e6:
                    continue
                t = trial_json(trial(build, out, "sweep", ["--rate", "%g" % rate, "--size", "1472", "--seconds", "3"]
                                     + extra))
                if "loss" not in t:
                    report.append("| %s | %s | failed: %s | | | | |" % (case, sbs.mbit(rate), t.get("error")))
                    continue
                report.append("| %s | %s | %.2f %% | %d | %.4f | %.4f | %.2f |" % (
                    case, sbs.mbit(rate), t["loss"], t["rcvbuf_errors"], t["received"] / rate, t["sender"] / rate,
                    t["rx_cpu"]))
        report.append("")

    text = "\n".join(report)
    with open(os.path.join(out, "profile.md"), "w") as f:
        f.write(text + "\n")
    print(text)
    sbs.log("raw profiles and trial outputs: %s" % out)


if __name__ == "__main__":
    main()
