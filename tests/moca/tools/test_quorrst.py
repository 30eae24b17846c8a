"""quorrst end to end: the real program against the daemon stand-in over
the real socket, in private mount and network namespaces, with a stand-in
"/sbin/led-moca" that records its calls."""
import quortest as qt
import vxtest
from quortest import CMD
from vxtest import check, eq

PROG = vxtest.prog("quorrst")[-1]
HELP = (f"\nUsage: {PROG} [OPTION]...\n\nOptions:\n"
        "-i <iface>                 Select which interface to use\n"
        "-L                         List all quor interfaces\n"
        "-h, --hold                 Holds device in reset\n"
        "-r, --release              Releases device from reset\n"
        "    --restore              Restores to default configuration\n"
        "-m, --nodemask             Do MoCA Reset: select target nodes\n"
        "-s, --seconds              Do MoCA Reset: set time in seconds\n"
        "-?, --help                 Displays this help page\n\n")
GET, SET, MR = CMD["getstatic"], CMD["setstatic"], CMD["mocareset"]
STOP, START, RESET = CMD["stop"], CMD["start"], CMD["reset"]
NAMES = ["MRCODE_LIB_ERROR", "MRCODE_SUCCESS_PART", "MRCODE_SUCCESS_NW", "MRCODE_FAIL_CLEAN",
         "MRCODE_FAIL_UNKNOWN1", "MRCODE_FAIL_UNKNOWN2", "MRCODE_FAIL_TIMEOUT",
         "MRCODE_FAIL_NO_NODES"]


def mr_reply(code, issued, top, status, response):
    """--reply option: the 35 words of a MoCA reset reply."""
    ws = [code, issued, top, *status, *response]
    return ["--reply", f"{MR}=" + ",".join(str(w) for w in ws)]


def run(sim, *args):
    sim.mark()
    open(qt.LED_LOG, "w").close()
    r = vxtest.run("quorrst", *args)
    sim.take()
    return r


def expect(r, sim, what, out, err, status, cmds):
    eq(r.stdout, out, what + ": stdout")
    if err is not None:
        eq(r.stderr, err, what + ": stderr")
    eq(r.returncode, status, what + ": exit status")
    eq([hex(c) for c in sim.cmds()], [hex(c) for c in cmds], what + ": requests")


def main():
    qt.setup_namespace()
    sim = qt.Sim("moca0")

    # Device actions: (what, args, simulator options, stdout, stderr, status, requests).
    reset_err = "Starting device reset.\nThis may take a minute or so..."
    actions = [
        ("full reset", [], [], "", reset_err + "done\n", 0, [RESET]),
        ("full reset refused", [], ["--refuse", f"{RESET}=4"], "",
         reset_err + "failed (err=4)\n", 1, [RESET]),
        ("hold", ["-h"], [], "Holding device in reset...done\n", "", 0, [STOP]),
        ("hold and release: hold wins", ["--release", "--hold"], [],
         "Holding device in reset...done\n", "", 0, [STOP]),
        ("hold refused", ["-h"], ["--refuse", f"{STOP}=3"],
         "Holding device in reset...failed (err=3)\n", "", 1, [STOP]),
        ("hold without reply", ["-h"], ["--malformed", f"{STOP}=magic"],
         "Holding device in reset...failed (err=-1)\n", "", 1, [STOP]),
        ("release", ["-r"], [], "Releasing device from reset...done\n", "", 0, [START]),
        ("release refused", ["--release"], ["--refuse", f"{START}=12"],
         "Releasing device from reset...failed (err=12)\n", "", 1, [START]),
        ("restore", ["--restore"], [], "Restoring default configuration...done\n", "", 0,
         [GET, SET]),
        ("restore, write refused", ["--restore"], ["--refuse", f"{SET}=8"],
         "Restoring default configuration...failed (err=8)\n", "", 1, [GET, SET]),
        ("hold before restore", ["--restore", "-h"], [], "Holding device in reset...done\n",
         "", 0, [STOP]),
    ]
    for what, args, flags, out, err, status, cmds in actions:
        sim = qt.restart(sim, *flags)
        r = run(sim, *args)
        expect(r, sim, what, out, err, status, cmds)
        check(all(q.words == [0] and len(q.payload) == 4 for q in sim.requests
                  if q.command in (STOP, START)), what + ": immediate 0")
        # The LED script runs once, before the reset request (0 requests logged then).
        eq(qt.led_calls(), ["ready 0"] if not args else [], what + ": led-moca calls")

    sim = qt.restart(sim, "--set", "turbomode=1", "--set", "lof=5")
    default = sim.static(1)
    r = run(sim, "--restore")
    eq(sim.requests[0].words, [1], "restore reads the default configuration")
    eq(sim.static(0), default, "restore stores the defaults")

    # The default read refused: nothing written, the failure reported.
    sim = qt.restart(sim, "--refuse", f"{GET}:1=5")
    r = run(sim, "--restore")
    check(r.stdout.startswith("Restoring default configuration..."), "restore refused: " + r.stdout)
    check(r.stdout.endswith("failed (err=5)\n"), "restore refused: " + r.stdout)
    eq((r.returncode, sim.cmds()), (1, [GET]), "restore refused: status, requests")

    # MoCA reset: the request and the issue line, with a reply of our own.
    status = [255] * 16
    response = [255] * 16
    status[0], response[0] = 0, 7
    status[5] = 2            # one value given is enough for a line
    response[15] = 0
    node_lines = ("   NodeId: 00   LastResetStatus: 0   LastResponseCode: 7\n"
                  "   NodeId: 05   LastResetStatus: 2   LastResponseCode: 255\n"
                  "   NodeId: 15   LastResetStatus: 255   LastResponseCode: 0\n")
    report3 = (" MRCode:                      3(MRCODE_FAIL_CLEAN)\n"
               " IssuedNodemask:        0x8021\n"
               " TopLastResetStatus:          4\n \n" + node_lines)
    sim = qt.restart(sim, "--set", "lof=1200", *mr_reply(3, 0x8021, 4, status, response))
    requests = [
        (["-s", "10"], 0xFFFFFFFF, 10,
         " Issuing MoCA Reset with nodemask:0xffffffff and seconds:10\n"),
        (["-m", "0x21"], 0x21, 0, " Issuing MoCA Reset with nodemask:0x0021 and seconds:0\n"),
        (["--nodemask=0x8021", "--seconds=030"], 0x8021, 24,
         " Issuing MoCA Reset with nodemask:0x8021 and seconds:24\n"),
        (["-m", "abc"], 0, 0, " Issuing MoCA Reset with nodemask:0x0000 and seconds:0\n"),
        (["-m", "-1", "-s", "-2"], 0xFFFFFFFF, 0xFFFFFFFE,
         " Issuing MoCA Reset with nodemask:0xffffffff and seconds:-2\n"),
    ]
    for args, mask, secs, issue in requests:
        r = run(sim, *args)
        what = "MoCA reset " + " ".join(args)
        expect(r, sim, what, issue + report3, "", 0, [GET, MR])
        eq(sim.requests[0].words, [0], what + ": reads the current configuration")
        eq(sim.requests[1].words, [1200, mask, secs], what + ": request words (lof first)")
        eq(sim.requests[1].out_len, 140, what + ": 140-byte reply offered")
        eq(qt.led_calls(), [], what + ": no led-moca")

    # MR codes: name, node report and exit status.
    for code, status_want in ((0, 0), (1, 1), (2, 1), (3, 0), (4, 4), (5, 5), (6, 6), (7, 7),
                              (9, 9)):
        sim = qt.restart(sim, *mr_reply(code, 0x3, 1, status, response))
        r = run(sim, "-m", "3")
        name = NAMES[code] if code < len(NAMES) else "!bad-mr-code!"
        out = (" Issuing MoCA Reset with nodemask:0x0003 and seconds:0\n"
               f" MRCode:                      {code}({name})\n"
               " IssuedNodemask:        0x0003\n")
        if code in (1, 2, 3):
            out += " TopLastResetStatus:          1\n \n" + node_lines
        expect(r, sim, f"MR code {code}", out, "", status_want, [GET, MR])

    # The simulator's own reply: the nodes of the mask that are in the network.
    sim = qt.restart(sim, "--mr-code", "2", "--nodes", "0x7")
    r = run(sim, "-m", "0x5", "-s", "2")
    expect(r, sim, "simulated network reset",
           " Issuing MoCA Reset with nodemask:0x0005 and seconds:2\n"
           " MRCode:                      2(MRCODE_SUCCESS_NW)\n"
           " IssuedNodemask:        0x0005\n"
           " TopLastResetStatus:          0\n \n"
           "   NodeId: 00   LastResetStatus: 0   LastResponseCode: 1\n"
           "   NodeId: 02   LastResetStatus: 0   LastResponseCode: 1\n", "", 1, [GET, MR])

    # Failures around the MoCA reset.
    for st, exit_status in ((6, 6), (256, 1)):
        sim = qt.restart(sim, "--refuse", f"{MR}={st}")
        r = run(sim, "-s", "1")
        expect(r, sim, f"MoCA reset refused with {st}",
               " Issuing MoCA Reset with nodemask:0xffffffff and seconds:1\n",
               f"Library call failed with return {st}.\n", exit_status, [GET, MR])
    sim = qt.restart(sim, "--refuse", f"{GET}=2")
    r = run(sim, "-m", "1")
    check(r.stdout.endswith("Failed to retrieve static configuration\n"),
          "MoCA reset without configuration: " + r.stdout)
    eq((r.returncode, sim.cmds()), (1, [GET]), "MoCA reset without configuration")

    # Values that do not fit the device's 32-bit long.
    for args in (["-m", "0x80000000"], ["-m", "99999999999"], ["-s", "-2147483649"],
                 ["-m", "0xffffffff", "-s", "1"], ["--seconds=4294967296", "-h"]):
        r = run(sim, *args)
        expect(r, sim, "overflow " + " ".join(args), "Error in parameters.", "", 1, [])

    # Usage errors.
    for args in (["-?"], ["--help"], ["-x"], ["-m"], ["--seconds"], ["-i"], ["--hold=1"]):
        r = run(sim, *args)
        expect(r, sim, "usage " + " ".join(args), HELP, None, 1, [])

    r = run(sim, "-i", "moca3", "-h")
    expect(r, sim, "no daemon for -i", "Can't open device! err=-1.\n", "", 1, [])
    r = run(sim, "-L")
    expect(r, sim, "-L", "moca0\n", "", 0, [])
    sim.stop()
    vxtest.finish()


main()
