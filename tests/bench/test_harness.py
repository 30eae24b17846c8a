#!/usr/bin/env python3
"""The benchmark harness still reads what vxctl prints.

`make bench` is not part of the suite (its figures need a quiet machine),
so a change of vxctl's report could break it unseen. This runs the
harness's own trials, short and slow enough for a busy machine, and checks
that each gives a complete, sound record: a UDP trial (datagrams sent and
received, loss, validation), a TCP trial, and the command round trip it
reads from `vxctl info --json`.
"""
import json
import os
import subprocess
import sys
import tempfile

import vxtest
from vxtest import BUILD, SRC, check, eq, finish

SBS = os.path.join(SRC, "bench", "sidebyside.py")


def trial(*args):
    r = subprocess.run([sys.executable, SBS, BUILD, "trial", "--seconds", "1"] + list(args),
                       capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, "trial %s: exit %d\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    check(lines, "trial %s: a record\n%s%s" % (" ".join(args), r.stdout, r.stderr))
    return json.loads(lines[-1]) if lines else {}


t = trial("--rate", "10e6", "--size", "1472")
eq(t.get("ok"), True, "UDP trial ok: %s" % t.get("error"))
check(t.get("sent", 0) > 500, "UDP trial: datagrams sent (%s)" % t.get("sent"))
eq(t.get("datagrams", 0) + round(t.get("loss", 100) * t.get("sent", 0) / 100), t.get("sent"),
   "UDP trial: received and lost add up to sent")
eq(t.get("invalid"), 0, "UDP trial: no validation failure")
check(t.get("received", 0) > 0 and t.get("sender", 0) > 0, "UDP trial: both rates")

t = trial("--kind", "tcp", "--rate", "50e6")
eq(t.get("ok"), True, "TCP trial ok: %s" % t.get("error"))
check(t.get("bytes", 0) > 1000000, "TCP trial: bytes received (%s)" % t.get("bytes"))
eq(t.get("invalid"), 0, "TCP trial: no validation failure")

# The round trip row reads the last line of `vxctl info --json` (an agent of its own here).
agent = subprocess.Popen(vxtest.prog("vxagent"), cwd=tempfile.mkdtemp(prefix="bench-harness."),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    info = None
    for _ in range(50):
        r = vxtest.run("vxctl", "info", "127.0.0.1", "--count", "5", "--json", timeout=30)
        if r.returncode == 0:
            info = json.loads(r.stdout.strip().splitlines()[-1])
            break
    check(info is not None, "vxctl info --json answered")
    if isinstance(info, list):
        info = info[0]
    check(isinstance(info, dict) and isinstance(info.get("roundTrip"), float), "info: roundTrip: %s" % info)
finally:
    agent.terminate()
    agent.wait()
finish()
