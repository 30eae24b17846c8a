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
CURRENT = {"lof": 1150, "mocaversion": 0x20, "tlpmin": 20, "tlpmax": 60}
DEFAULT = {"lof": 0, "mocaversion": 0x20, "tlpmin": 10, "tlpmax": 90, "mocapassword": "defaultpass1"}
NAMES = ["MRCODE_LIB_ERROR", "MRCODE_SUCCESS_PART", "MRCODE_SUCCESS_NW", "MRCODE_FAIL_CLEAN",
         "MRCODE_FAIL_UNKNOWN1", "MRCODE_FAIL_UNKNOWN2", "MRCODE_FAIL_TIMEOUT",
         "MRCODE_FAIL_NO_NODES"]


def mr_reply(code, issued, top, status, response):
    return qt.pack(code, issued, top, *status, *response)


def run(d, *args, refuse=None):
    d.static[0] = qt.pack_static(CURRENT)
    d.static[1] = qt.pack_static(DEFAULT)
    d.refuse = refuse or {}
    d.clear()
    open(qt.LED_LOG, "w").close()
    return vxtest.run("quorrst", *args)


def expect(r, d, what, out, err, status, cmds):
    eq(r.stdout, out, what + ": stdout")
    eq(r.stderr, err, what + ": stderr")
    eq(r.returncode, status, what + ": exit status")
    eq([hex(c) for c in d.cmds()], [hex(c) for c in cmds], what + ": requests")


def main():
    qt.setup_namespace()
    d = qt.Daemon("moca0", CURRENT, DEFAULT)

    # Device actions: (what, args, refused command, stdout, stderr, status, requests).
    reset_err = "Starting device reset.\nThis may take a minute or so..."
    actions = [
        ("full reset", [], None, "", reset_err + "done\n", 0, [CMD["reset"]]),
        ("full reset refused", [], {CMD["reset"]: 4}, "", reset_err + "failed (err=4)\n", 1,
         [CMD["reset"]]),
        ("hold", ["-h"], None, "Holding device in reset...done\n", "", 0, [CMD["stop"]]),
        ("hold and release: hold wins", ["--release", "--hold"], None,
         "Holding device in reset...done\n", "", 0, [CMD["stop"]]),
        ("hold refused", ["-h"], {CMD["stop"]: 3}, "Holding device in reset...failed (err=3)\n",
         "", 1, [CMD["stop"]]),
        ("release", ["-r"], None, "Releasing device from reset...done\n", "", 0,
         [CMD["start"]]),
        ("release refused", ["--release"], {CMD["start"]: 12},
         "Releasing device from reset...failed (err=12)\n", "", 1, [CMD["start"]]),
        ("restore", ["--restore"], None, "Restoring default configuration...done\n", "", 0,
         [GET, SET]),
        ("restore, write refused", ["--restore"], {SET: 8},
         "Restoring default configuration...failed (err=8)\n", "", 1, [GET, SET]),
        ("hold before restore", ["--restore", "-h"], None, "Holding device in reset...done\n",
         "", 0, [CMD["stop"]]),
    ]
    for what, args, refuse, out, err, status, cmds in actions:
        r = run(d, *args, refuse=refuse)
        expect(r, d, what, out, err, status, cmds)
        check(all(q.words == [0] and len(q.payload) == 4 for q in d.requests
                  if q.command in (CMD["stop"], CMD["start"])), what + ": immediate 0")
        eq(qt.led_calls(), ["ready 0"] if not args else [], what + ": led-moca calls")

    r = run(d, "--restore")
    eq(d.requests[0].words, [1], "restore reads the default configuration")
    eq(d.current(), qt.unpack_static(qt.pack_static(DEFAULT)), "restore stores the defaults")

    # The default read refused: nothing written, the failure reported.
    r = run(d, "--restore", refuse={GET: 5})
    check(r.stdout.startswith("Restoring default configuration..."), "restore refused: " + r.stdout)
    check(r.stdout.endswith("failed (err=5)\n"), "restore refused: " + r.stdout)
    eq((r.returncode, d.cmds()), (1, [GET]), "restore refused: status, requests")

    # MoCA reset: the request and the issue line.
    status = [255] * 16
    response = [255] * 16
    status[0], response[0] = 0, 7
    status[5] = 2            # one value given is enough for a line
    response[15] = 0
    d.mocareset_reply = mr_reply(3, 0x8021, 4, status, response)
    node_lines = ("   NodeId: 00   LastResetStatus: 0   LastResponseCode: 7\n"
                  "   NodeId: 05   LastResetStatus: 2   LastResponseCode: 255\n"
                  "   NodeId: 15   LastResetStatus: 255   LastResponseCode: 0\n")
    report3 = (" MRCode:                      3(MRCODE_FAIL_CLEAN)\n"
               " IssuedNodemask:        0x8021\n"
               " TopLastResetStatus:          4\n \n" + node_lines)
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
        r = run(d, *args)
        what = "MoCA reset " + " ".join(args)
        expect(r, d, what, issue + report3, "", 0, [GET, MR])
        eq(d.requests[0].words, [0], what + ": reads the current configuration")
        eq(d.requests[1].words, [1150, mask, secs], what + ": request words")
        eq(qt.led_calls(), [], what + ": no led-moca")

    # MR codes: name, node report and exit status.
    for code, status_want in ((0, 0), (1, 1), (2, 1), (3, 0), (4, 4), (5, 5), (6, 6), (7, 7),
                              (9, 9)):
        d.mocareset_reply = mr_reply(code, 0x3, 1, status, response)
        r = run(d, "-m", "3")
        name = NAMES[code] if code < len(NAMES) else "!bad-mr-code!"
        out = (" Issuing MoCA Reset with nodemask:0x0003 and seconds:0\n"
               f" MRCode:                      {code}({name})\n"
               " IssuedNodemask:        0x0003\n")
        if code in (1, 2, 3):
            out += " TopLastResetStatus:          1\n \n" + node_lines
        expect(r, d, f"MR code {code}", out, "", status_want, [GET, MR])

    # Failures around the MoCA reset.
    r = run(d, "-s", "1", refuse={MR: 6})
    expect(r, d, "MoCA reset refused",
           " Issuing MoCA Reset with nodemask:0xffffffff and seconds:1\n",
           "Library call failed with return 6.\n", 6, [GET, MR])
    r = run(d, "-s", "1", refuse={MR: 256})
    expect(r, d, "MoCA reset refused with a status that is 0 mod 256",
           " Issuing MoCA Reset with nodemask:0xffffffff and seconds:1\n",
           "Library call failed with return 256.\n", 1, [GET, MR])
    r = run(d, "-m", "1", refuse={GET: 2})
    check(r.stdout.endswith("Failed to retrieve static configuration\n"),
          "MoCA reset without configuration: " + r.stdout)
    eq((r.returncode, d.cmds()), (1, [GET]), "MoCA reset without configuration")

    # Values that do not fit the device's 32-bit long.
    for args in (["-m", "0x80000000"], ["-m", "99999999999"], ["-s", "-2147483649"],
                 ["-m", "0xffffffff", "-s", "1"], ["--seconds=4294967296", "-h"]):
        r = run(d, *args)
        expect(r, d, "overflow " + " ".join(args), "Error in parameters.", "", 1, [])

    # Usage errors.
    for args in (["-?"], ["--help"], ["-x"], ["-m"], ["--seconds"], ["-i"], ["--hold=1"]):
        r = run(d, *args)
        eq((r.stdout, r.returncode, d.cmds()), (HELP, 1, []), "usage " + " ".join(args))

    r = vxtest.run("quorrst", "-i", "moca3", "-h")
    eq((r.stdout, r.returncode), ("Can't open device! err=-1.\n", 1), "no daemon for -i")
    r = vxtest.run("quorrst", "-L")
    eq((r.stdout, r.returncode), ("moca0\n", 0), "-L")
    d.close()
    vxtest.finish()


main()
