#!/usr/bin/env python3
"""The device in a box: boots the emulated device (scripts/device/image.sh)
under qemu-system-mips and checks it from both sides.

In the guest, our /init (tests/device/init.cpp) runs ethdbg, the MoCA tools
against quord and quorhwtst against the chip simulator, and prints what they
did on the serial console; this driver judges those lines. Then it drives
the guest's vxagent from the host with vxctl (info, a validated TCP test, a
paced UDP test) through the forwarded port, checks the agent's banner on the
console, types "poweroff" and checks the clean power-off.

Run it in a private network namespace (scripts/in-ns.sh --net): the
forwarded port 51234 and vxctl's clock-sync port 6789 are then private.

usage: device_test.py IMAGEDIR VXCTL [LOG]
Prints one line per check and ends with "device: N passed, M failed".
"""
import codecs
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
for d in ("kmod", "hwconsole", os.path.join("support", "py")):
    sys.path.insert(0, os.path.join(HERE, "..", d))
import check_log  # noqa: E402
from hwcon import SCAN_ALL  # noqa: E402

SRC = os.path.abspath(os.path.join(HERE, "..", ".."))
AGENT = "127.0.0.1"
# Generous: full-system emulation on a loaded two-core machine.
BOOT_TIMEOUT = float(os.environ.get("VX_DEVICE_BOOT_TIMEOUT", "900"))
CMD_TIMEOUT = 300
OFF_TIMEOUT = 180

# What each in-guest step must print: (stdout, stderr, exit status). quord
# runs with its defaults and serves en0, the guest's one network card.
SWITCH = [0xc4, 0xff, 0x77, 0x77, 0x60, 0x80, 0x80, 0xc0, 0xca, 0xc0, 0x00, 0x0f, 0x00]
STEPS = {
    "quorcfg-list": ("en0\n", "", 0),
    "quorcfg-get": ("turbomode = 0\nmocapassword = 99999999988888888\nlof = 1150\n"
                    "tlpmin = 20\ntlpmax = 64\n", "", 0),
    "quorcfg-set": ("turbomode = 1\nlof = 1200\n", "", 0),
    "quorcfg-reread": ("turbomode = 1\nlof = 1200\n", "", 0),
    "quorcfg-nodaemon": ("Can't open device! err=-1.\n", "", 1),
    "quorrst-hold": ("Holding device in reset...done\n", "", 0),
    "quorrst-release": ("Releasing device from reset...done\n", "", 0),
    "quorrst-mocareset": (" Issuing MoCA Reset with nodemask:0x0005 and seconds:2\n"
                          " MRCode:                      2(MRCODE_SUCCESS_NW)\n"
                          " IssuedNodemask:        0x0005\n"
                          " TopLastResetStatus:          0\n \n"
                          "   NodeId: 00   LastResetStatus: 0   LastResponseCode: 1\n"
                          "   NodeId: 02   LastResetStatus: 0   LastResponseCode: 1\n", "", 1),
    "quormem-write": ("00000100 ... 12345678\n", "", 0),
    "quormem-read": ("00000100 ... 12345678 00000000 00000000 00000000 \n00000110 ... 00000000 \n", "", 0),
    "quorfwupd-load": ("", "", 0),
    "quorfwupd-missing": ("", "Can't read firmware image /tmp/nofile.bin: No such file or directory\n", 1),
    # pcnet32 answers for the card: not the MoCA driver.
    "hw-netif": ("bsp_setIface: quorIface = en0 \n", "", 0),
    "hw-netif-scan": ("", "Could not find driver: quor_pci\n", 1),
    "hw-iface": ("bsp_setIface: quorIface = /tmp/hwsim/vemo \n", "", 0),
    "hw-scan": (SCAN_ALL, "", 0),
    "hw-rv": ("read TQ4420 -> 0x0c1004f8 = 0x00a10010\n", "", 0),
    "hw-wbg": ("write TQ3310 -> 0x00000003 = 0xdeadbeef\n", "", 0),
    "hw-rbg": ("read TQ3310 -> 0x00000003 = 0xdeadbeef\nread TQ3310 -> 0x00000004 = 0x00000000\n", "", 0),
    "hw-cms": ("configuring Mindspeed Cross Point Switch (default)\n"
               "--> bsp_cfgMindspeedSwitch() - programmed to default\n", "", 0),
    "hw-dms": ("dump Mindspeed Cross Point Switch\n" +
               "".join("0x%02x = 0x%02x\n" % (i, v) for i, v in enumerate(SWITCH)) + "\n", "", 0),
}
BANNER = [r"Product \.{17} Vexil", r"Build time \.{14} [A-Z][a-z]{2} [ 0-9]\d \d{4} - \d\d:\d\d:\d\d",
          r"Build for platform \.{6} Linux", r"Using compiler \.{10} GCC \[\d+\.\d+\]",
          r"Trace level \.{13} disabled", r"Link-Manager: start"]

passed, failed = 0, 0


def verdict(ok, what, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("ok:", what)
    else:
        failed += 1
        print("FAIL:", what + (("\n  " + detail.replace("\n", "\n  ")) if detail else ""))
    sys.stdout.flush()


class Console:
    """The guest's serial console: everything qemu prints, kept and logged."""

    def __init__(self, proc, log_path):
        self.proc = proc
        self.text = ""
        self.cond = threading.Condition()
        self.log = open(log_path, "w", encoding="utf-8", errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            data = self.proc.stdout.read1(4096)
            if not data:
                break
            chunk = data.decode("utf-8", "replace").replace("\r", "")
            self.log.write(chunk)
            self.log.flush()
            with self.cond:
                self.text += chunk
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, pattern, timeout):
        """Waits until the console shows the regex (multi-line); returns the
        match or None after the timeout or the end of qemu."""
        rx = re.compile(pattern, re.M)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                m = rx.search(self.text)
                if m or not self.reader.is_alive():
                    return m
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(min(left, 1.0))

    def count(self, pattern):
        with self.cond:
            return len(re.findall(pattern, self.text, re.M))

    def wait_for_count(self, pattern, n, timeout):
        """Waits until the regex has matched at least n times."""
        end = time.monotonic() + timeout
        with self.cond:
            while len(re.findall(pattern, self.text, re.M)) < n and self.reader.is_alive():
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 1.0))
            return len(re.findall(pattern, self.text, re.M)) >= n

    def type(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()


def guest_steps(text):
    """{name: (argv, stdout, stderr, status)} from the init's step lines."""
    steps = {}
    for line in text.split("\n"):
        m = re.match(r"device-test: (run|out|err|exit) ([\w-]+): ?(.*)$", line)
        if not m:
            continue
        kind, name, rest = m.groups()
        s = steps.setdefault(name, ["", "", "", None])
        if kind == "run":
            s[0] = rest
        elif kind == "exit":
            s[3] = int(rest) if rest.isdigit() else rest
        else:
            s[1 if kind == "out" else 2] += codecs.decode(rest, "unicode_escape")
    return steps


def check_guest(text):
    check_problems = check_log.check(text)
    verdict(not check_problems, "ethdbg in the MIPS kernel: loaded with the test registers, "
            "1/0/2/\"1\\n\" switch both registers, kernel log lines, unloaded, no Oops",
            "\n".join(check_problems))
    steps = guest_steps(text)
    verdict(re.search(r"^device-test: quord ready on /tmp/quor\.sock\.en0$", text, re.M) is not None,
            "quord serves en0 in the guest")
    for name, (out, err, status) in STEPS.items():
        got = steps.get(name)
        want = (out, err, status)
        verdict(got is not None and tuple(got[1:]) == want, f"guest: {name} ({got[0] if got else 'not run'})",
                f"got:  {tuple(got[1:]) if got else None!r}\nwant: {want!r}")
    verdict(re.search(r"^device-test: quord stopped: exit 0$", text, re.M) is not None,
            "quord ends on SIGTERM")


def vxctl(console, binary, *args):
    """Runs vxctl against the guest's agent once the agent serves again.

    The agent listens only between controllers: after a session it first
    ends its flows, then listens again. On a real network a connection in
    that gap is refused, and vxctl retries it; through user-mode networking
    the emulator accepts it on the host and closes it when the guest
    refuses. So wait for the last session's clock sync to end, then retry
    while the link closes before anything was exchanged."""
    console.wait_for_count(r"^Clk-Sync: End$", console.count(r"^Link-Manager: Connected\."), CMD_TIMEOUT)
    for attempt in range(20):
        r = subprocess.run([binary, *args], capture_output=True, text=True, timeout=CMD_TIMEOUT)
        if not (r.returncode == 1 and not r.stdout and "the agent closed the connection" in r.stderr):
            break
        time.sleep(1)
    if attempt:
        print(f"  (vxctl {args[0]}: connected at attempt {attempt + 1})")
    return r.returncode, r.stdout, r.stderr


def check_agent(console, binary):
    lines = console.text.split("\n")
    starts = [i for i, l in enumerate(lines) if re.fullmatch(BANNER[0], l)]
    got = lines[starts[0]:starts[0] + len(BANNER)] if starts else []
    verdict(len(got) == len(BANNER) and all(re.fullmatch(p, l) for p, l in zip(BANNER, got)),
            "vxagent banner on the console", f"got: {got!r}")

    rc, out, err = vxctl(console, binary, "info", AGENT, "--timeout", "60")
    want = [f"agent {AGENT}:51234", "  Product            Vexil", "  Build For          Linux",
            "  Trace Level        disabled"]
    verdict(rc == 0 and all(w in out.split("\n") for w in want) and "  clock offset " in out,
            "vxctl info from the host", f"status {rc}\n{out}{err}")

    rc, out, err = vxctl(console, binary, "tcp", AGENT, AGENT, "--bytes", "4M", "--timeout", "120")
    verdict(rc == 0 and "  received    4000000 bytes\n" in out and "  validation  ok " in out,
            "vxctl tcp: 4 MB over the guest's TCP, validated", f"status {rc}\n{out}{err}")

    rc, out, err = vxctl(console, binary, "udp", AGENT, AGENT, "--rate", "1M", "--time", "3", "--timeout", "120")
    m = re.search(r"^  datagrams +sent (\d+), received (\d+)", out, re.M)
    # 1 Mbit/s of 1472-byte datagrams for 3 s: about 255 (unpaced, thousands);
    # a starved emulator sends fewer. Loss is reported, not a failure.
    verdict(rc == 0 and m is not None and 50 <= int(m.group(1)) <= 400 and int(m.group(2)) > 0
            and ", paced at 1.0 Mbit/s\n" in out and "  validation  ok " in out,
            "vxctl udp --rate 1M: paced, received and validated", f"status {rc}\n{out}{err}")


def check_sockopts(console, binary):
    """Every socket option the agent sets, through the MIPS kernel's own
    option numbers and sizes (user-mode emulation translates them)."""
    rc, out, err = vxctl(console, binary, "run", os.path.join(HERE, "sockopts.json"), "--agent", f"main={AGENT}")
    results = [l for l in out.split("\n") if l.startswith("{")]
    bad = [l for l in results if '"status":"E_OK"' not in l]
    verdict(rc == 0 and len(results) == 16 and not bad,
            "socket options in the guest: buffers, checksum, TOS, multicast TTL/interface/join/drop, "
            "TCP no-delay and segment size", f"status {rc}\n" + "\n".join(bad or results) + err)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    image, binary = sys.argv[1], sys.argv[2]
    log_path = sys.argv[3] if len(sys.argv) > 3 else os.path.join(image, "serial.log")
    proc = subprocess.Popen([os.path.join(SRC, "scripts", "device", "boot.sh"), image],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=dict(os.environ, VX_DEVICE_PORT="51234"))
    console = Console(proc, log_path)
    print(f"booting the device (serial log: {log_path})")
    try:
        up = console.wait_for(r"^device-test: type poweroff", BOOT_TIMEOUT)
        verdict(up is not None, "the device boots its kernel and runs the in-guest checks")
        m = re.search(r"^device-test: start (\S+) (\S+) (\S+)$", console.text, re.M)
        verdict(m is not None and m.group(1) == "Linux" and m.group(2).startswith("6.1.") and m.group(3) == "mips",
                "the guest runs Linux 6.1 on mips", m.group(0) if m else "no start line")
        verdict(re.search(r"^device-test: net en0 10\.0\.2\.15/24", console.text, re.M) is not None and
                re.search(r"^device-test: net .* failed", console.text, re.M) is None,
                "the card renamed en0 and configured by the init")
        if up is not None:
            check_guest(console.text)
            ready = console.wait_for(r"^Link-Manager: start$", CMD_TIMEOUT)
            verdict(ready is not None, "vxagent starts in the guest")
            if ready is not None:
                check_agent(console, binary)
                check_sockopts(console, binary)
        console.type("poweroff")
        try:
            rc = proc.wait(OFF_TIMEOUT)
        except subprocess.TimeoutExpired:
            rc = None
        console.reader.join(10)
        text = console.text
        verdict(rc == 0 and re.search(r"^device-test: agent stopped: signal 15$", text, re.M) is not None and
                re.search(r"^device-test: power off$", text, re.M) is not None and "reboot: Power down" in text,
                "clean power-off ends qemu", f"qemu status {rc}; console tail:\n" + "\n".join(text.split("\n")[-15:]))
        trouble = [l for l in text.split("\n") if check_log.BAD.search(l)]
        verdict(not trouble, "no Oops, BUG or panic on the console", "\n".join(trouble[:5]))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    print(f"device: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
