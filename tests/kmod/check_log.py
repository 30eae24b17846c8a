#!/usr/bin/env python3
"""Judges the serial log of the ethdbg boot test (see init.sh).

qemu exits 0 even after a kernel panic, so the verdict comes from the log:
every step's register values, both log lines, a clean unload, and no Oops or
panic. The taint of an unsigned out-of-tree module is expected."""
import re
import sys

GE0, GE1 = 0xA5A5A5A5, 0x5A5A5A5A
ON, OFF = 0x30, 0


def regs(flow):
    return ((GE0 & ~0x30) | flow, (GE1 & ~0x30) | flow)


# step name -> register values logged by the read after that write
STEPS = [
    ("initial", (GE0, GE1)),
    ("1", regs(ON)),
    ("0", regs(OFF)),
    ("2", regs(OFF)),
    ("1nl", regs(ON)),
]
BAD = re.compile(r"Oops|BUG:|Kernel panic|general protection fault|Unable to handle kernel|"
                 r"kernel NULL pointer|WARNING: .*ethdbg")


def check(text):
    """The problems found in a serial log (an empty list when all is well)."""
    lines = text.replace("\r", "").split("\n")
    ours = [l.split("ethdbg-test: ", 1)[1] for l in lines if "ethdbg-test: " in l]
    problems = []

    def need(cond, what):
        if not cond:
            problems.append(what)

    need("loaded" in ours, "module did not load")
    entry = [l for l in ours if l.startswith("entry ")]
    need(bool(entry) and entry[0].split()[1] == "-rw-r--r--",
         f"/proc/eth_flow_control missing or not mode 0644: {entry}")
    for i, (name, (ge0, ge1)) in enumerate(STEPS):
        want = f"step {name} read=0 logged={i + 1} ATH_GE0_BASE:0x{ge0:x} ATH_GE1_BASE:0x{ge1:x}"
        got = [l.strip() for l in ours if l.startswith(f"step {name} ")]
        need(got == [want], f"step {name}: got {got}, want [{want!r}]")
        if name != "initial":
            need(f"write {name} status=0" in ours, f"write {name} failed")
    marks = [i for i, l in enumerate(lines) if l.endswith("ethdbg-test: dmesg begin")
             or l.endswith("ethdbg-test: dmesg end")]
    log = lines[marks[0]:marks[1]] if len(marks) == 2 else []
    need(bool(log), "kernel log was not printed")
    pair = any(re.search(r"(^|\] )ATH_GE0_BASE:0x[0-9a-f]+$", log[i]) and
               re.search(r"(^|\] )ATH_GE1_BASE:0x[0-9a-f]+$", log[i + 1])
               for i in range(len(log) - 1))
    need(pair, "kernel log lacks the two lines ATH_GE0_BASE:0x%x / ATH_GE1_BASE:0x%x")
    need("unloaded" in ours, "module did not unload")
    need("entry removed" in ours, "entry still present after unload")
    need("done" in ours, "/init did not finish")
    for l in lines:
        if BAD.search(l):
            problems.append(f"kernel trouble: {l.strip()}")
            break
    return problems


def main(path):
    with open(path, "rb") as f:
        problems = check(f.read().decode("utf-8", "replace"))
    if problems:
        for p in problems:
            print("FAIL:", p)
        print(f"kmod boot test: 0 passed, 1 failed ({len(problems)} problems)")
        return 1
    print("kmod boot test: module loaded, 5 steps with expected registers, unloaded, no Oops")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
