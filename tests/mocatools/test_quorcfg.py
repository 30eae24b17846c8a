"""quorcfg end to end: the real program against the daemon stand-in over
the real socket, in private mount and network namespaces."""
import quortest as qt
import vxtest
from quortest import CMD
from vxtest import check, eq

# Print format of each parameter, in id order.
FORMATS = [
    ("mocaversion", "0x%02x"), ("testmode", "%d"), ("testparam1", "0x%08x"),
    ("testparam2", "0x%08x"), ("testparam3", "0x%08x"), ("testparam4", "0x%08x"),
    ("turbomode", "%d"), ("miipauseprilevel", "%d"), ("miispeed", "%1d"),
    ("policingmode", "%d"), ("pqosclassifymode", "%d"), ("retxpriority", "0x%1x"),
    ("txpriorityper", "0x%1x"), ("failovermode", "%d"), ("handoffmode", "%d"),
    ("initialrole", "%d"), ("lmomode", "%d"), ("mocapassword", "%s"), ("preferrednc", "%d"),
    ("securitymode", "%d"), ("networksearch", "%d"), ("freqplan", "%d"),
    ("channelmask", "0x%08x"), ("lof", "%d"), ("primchnoffset", "0x%08x"),
    ("secchnoffset", "0x%08x"), ("beacontxpower", "%d"), ("taboomask", "0x%06x"),
    ("taboooffset", "%d"), ("tlpmin", "%d"), ("tlpmax", "%d"), ("encwordlennper", "%d"),
    ("encwordlenvlper", "%d"), ("featureflags", "%d"), ("maxtxpower", "%d"),
    ("phymargin", "%d"), ("phymarginnper", "%d"), ("phymarginvlper", "%d"),
    ("tpcmode", "%d"), ("tpcphyrate50", "%d"), ("tpcphyratenper", "%d"),
    ("tpcphyratevlper", "%d"), ("mocaseqnummr", "%d"),
]
NAMES = [n for n, _ in FORMATS]

CURRENT = {
    "mocaversion": 0x11, "testmode": 3, "turbomode": 1, "testparam1": 0xDEADBEEF,
    "testparam2": 2, "testparam3": 3, "testparam4": 0x80000000, "miipauseprilevel": -1,
    "miispeed": 2, "policingmode": 1, "pqosclassifymode": 0, "retxpriority": 0xC,
    "txpriorityper": 5, "failovermode": 0, "handoffmode": 1, "initialrole": 2,
    "lmomode": 240, "mocapassword": "99999999988888888", "preferrednc": 1,
    "securitymode": 0, "networksearch": 1, "freqplan": 6, "channelmask": 0x15554000,
    "lof": 1150, "primchnoffset": 0x2, "secchnoffset": 0x10, "beacontxpower": 10,
    "taboomask": 0xABCD, "taboooffset": 3, "tlpmin": 20, "tlpmax": 60,
    "encwordlennper": 7, "encwordlenvlper": 8, "featureflags": 0xFFFFFFFF, "maxtxpower": 9,
    "phymargin": 0x7FFFFFFF, "phymarginnper": 12, "phymarginvlper": 13, "tpcmode": 1,
    "tpcphyrate50": 200, "tpcphyratenper": 300, "tpcphyratevlper": 400, "mocaseqnummr": 77,
}
DEFAULT = dict(CURRENT, mocaversion=0x20, testmode=0, turbomode=0, mocapassword="default-pass1",
               lof=0, tlpmin=10, tlpmax=90)


def line(name, cfg):
    fmt = dict(FORMATS)[name]
    v = cfg[name]
    if fmt != "%s" and "x" not in fmt and v >= 0x80000000:
        v -= 1 << 32
    return f"{name} = {fmt % v}\n"


def stored(cfg):
    """cfg as it reads back from a record (words unsigned)."""
    return qt.unpack_static(qt.pack_static(cfg))


def lines(names, cfg):
    return "".join(line(n, cfg) for n in names)


def help_text(prog):
    def opt(col, desc):
        return f"{col:<30} {desc}\n"
    helps = [
        "Gets/sets MoCA version (0x11 or 0x20)", "Gets/sets test mode (0-12)",
        "Gets/sets test parameter 1", "Gets/sets test parameter 2", "Gets/sets test parameter 3",
        "Gets/sets test parameter 4", "Gets/sets turbo mode (0-1)",
        "Gets/sets MII pause priority level(-1,0-4)", "Gets/sets MII speed (1-4)",
        "Gets/sets policing mode (0-1)", "Gets/sets PQoS classification mode(0-1)",
        "Gets/sets retransmission priority(0-15)", "Gets/sets transmission priority PER(0-15)",
        "Gets/sets failover mode (0-1)", "Gets/sets handoff mode (0-1)",
        "Gets/sets initial role(0-2)", "Gets/sets LMO mode (0-1)",
        "Gets/sets MoCA password(length <=17)", "Gets/sets preferred NC mode (0-1)",
        "Gets/sets security mode (0-1)", "Gets/sets network search mode (0-1)",
        "Gets/sets frequency plan (0-5)", "Gets/sets channel mask",
        "Gets/sets last operating frequency", "Gets/sets primary channel offset mask",
        "Gets/sets secondary channel offset mask", "Gets/sets beacon TX power (0-10)",
        "Gets/sets taboo mask", "Gets/sets taboo offset",
        "Gets/sets Min Time of Listening Phase (0-95)",
        "Gets/sets Max Time of Listening Phase (0-95)",
        "Gets/sets encoding word length for NPER", "Gets/sets encoding word length for VLPER",
        "Gets/sets PHY feature enable flags", "Gets/sets maximum TX power (0-10)",
        "Gets/sets PHY margin for 50MHz channel", "Gets/sets PHY margin for 100MHz NPER",
        "Gets/sets PHY margin for 100MHz VLPER", "Gets/sets TPC mode",
        "Gets/sets TPC target PHY rate for 50MHz", "Gets/sets TPC target PHY rate for 100MHz NPER",
        "Gets/sets TPC target PHY rate for 100MHz VLPER", "Gets/sets MoCA Reset sequence number",
    ]
    text = f"Usage: {prog} [OPTION]...\n\nOptions:\n"
    text += opt("-i <iface>", "Selects Quor interface to use")
    text += opt("-L", "Lists all Quor interfaces")
    text += opt("-g, --get", "Gets the Quor configuration")
    text += opt("-s, --set", "Sets the Quor configuration")
    text += opt("-a, --all", "Specifies all parameters (for read only)")
    for name, desc in zip(NAMES, helps):
        tag = "[=VALE]" if name == "txpriorityper" else "[=VALUE]"
        text += opt(f"    --{name}{tag}", desc)
    text += opt("    --restore", "Restores to the default configuration")
    text += opt("-?, --help", "Displays this help page")
    return text + "\nNote: Must use quorrst for changes to take effect.\n\n"


PROG = vxtest.prog("quorcfg")[-1]
HELP = help_text(PROG)
GET, SET = CMD["getstatic"], CMD["setstatic"]


def run(d, *args, current=CURRENT):
    d.static[0] = qt.pack_static(current)
    d.clear()
    return vxtest.run("quorcfg", *args)


def expect(r, d, what, out, status, cmds, err=None):
    eq(r.stdout, out, what + ": stdout")
    eq(r.returncode, status, what + ": exit status")
    if err is not None:
        eq(r.stderr, err, what + ": stderr")
    eq([hex(c) for c in d.cmds()], [hex(c) for c in cmds], what + ": requests")


def main():
    qt.setup_namespace()
    d = qt.Daemon("moca0", CURRENT, DEFAULT)
    d1 = qt.Daemon("moca1", dict(CURRENT, lof=999), DEFAULT)

    # Get mode: what is printed and which requests go out.
    get_cases = [
        ("no options: all 43", [], lines(NAMES, CURRENT)),
        ("-g -a", ["-g", "-a"], lines(NAMES, CURRENT)),
        ("tlpmin and tlpmax without values", ["--tlpmin", "--tlpmax"],
         lines(["tlpmin", "tlpmax"], CURRENT)),
        ("printed in id order, not option order", ["--mocaseqnummr", "--lof", "--mocaversion"],
         lines(["mocaversion", "lof", "mocaseqnummr"], CURRENT)),
        ("value in get mode is checked, then ignored", ["--mocaversion=0x20"],
         lines(["mocaversion"], CURRENT)),
        ("a value given apart is no value", ["--testmode", "5"], lines(["testmode"], CURRENT)),
    ]
    for what, args, out in get_cases:
        r = run(d, *args)
        expect(r, d, what, out, 0, [GET], err="")
        check(d.requests and d.requests[0].words == [0], what + ": current selector")

    # -i picks the interface; the first with a daemon is the default.
    r = run(d1, "-i", "moca1", "--lof", current=dict(CURRENT, lof=999))
    expect(r, d1, "-i moca1", "lof = 999\n", 0, [GET])
    r = run(d, "-i", "moca7")
    eq((r.stdout, r.returncode), ("Can't open device! err=-1.\n", 1), "-i without daemon")
    r = vxtest.run("quorcfg", "-L")
    eq((r.stdout, r.returncode), ("moca0\nmoca1\n", 0), "-L lists the interfaces")

    # Usage errors: help on stdout, status 1, nothing sent.
    bad = [
        ["-?"], ["--help"], ["-x"], ["-i"], ["--restore=1"], ["--bogus"],
        ["--mocapassword=12345678901"], ["--mocapassword=123456789012345678"],
        ["--mocaversion=18"], ["--mocaversion=0"], ["--testmode=16"], ["--testmode=-1"],
        ["--turbomode=2"], ["--miipauseprilevel=-2"], ["--miipauseprilevel=5"],
        ["--miispeed=0"], ["--miispeed=5"], ["--retxpriority=16"], ["--initialrole=3"],
        ["--lmomode=241"], ["--freqplan=7"], ["--beacontxpower=11"], ["--maxtxpower=11"],
        ["--phymargin=0x80000000"], ["--phymarginvlper=-1"],
        ["--testparam1=abc"], ["--testparam1=12z"], ["--testparam1="], ["--lof=0x80000000"],
        ["--channelmask=0x100000000"], ["-s", "--turbomode=x"],
    ]
    for args in bad:
        r = run(d, *args)
        expect(r, d, "usage " + " ".join(args), HELP, 1, [])
    for first, second in (("-g", "-s"), ("-s", "-g"), ("-a", "-s")):
        r = run(d, first, second)
        expect(r, d, f"{first} {second}", "Error: specified more than one instruction\n", 1, [])

    # Values at the edges of their checks are taken.
    edges = [("mocaversion", "32", 32), ("mocaversion", "0x11", 17), ("testmode", "15", 15),
             ("miipauseprilevel", "-1", 0xFFFFFFFF), ("miipauseprilevel", "4", 4),
             ("miispeed", "1", 1), ("lmomode", "0360", 240), ("freqplan", "6", 6),
             ("phymargin", "2147483647", 0x7FFFFFFF), ("lof", "-5", 0xFFFFFFFB),
             ("testparam2", "-1", 0xFFFFFFFF), ("beacontxpower", "0", 0)]
    for name, text, value in edges:
        base = dict(CURRENT, **{name: 2})
        r = run(d, "-s", f"--{name}={text}", current=base)
        want = dict(base, **{name: value})
        expect(r, d, f"-s --{name}={text}", lines([name], want), 0, [GET, SET, GET])
        eq(d.current()[name], value, f"-s --{name}={text}: stored")

    # Set mode.
    r = run(d, "-s", "--testmode")
    expect(r, d, "-s --testmode without value sets 0", "testmode = 0\n", 0, [GET, SET, GET])
    eq(qt.unpack_static(d.requests[1].payload), stored(dict(CURRENT, testmode=0)),
       "-s --testmode: only testmode changes in the record sent")
    eq(len(d.requests[1].payload), 188, "set request carries the 188-byte record")

    r = run(d, "-s", "--mocapassword")
    expect(r, d, "-s --mocapassword without value", lines(["mocapassword"], CURRENT), 0,
           [GET, GET])
    r = run(d, "-s", "--mocapassword=99999999988888888")
    expect(r, d, "-s same password", lines(["mocapassword"], CURRENT), 0, [GET, GET])
    r = run(d, "-s", "--mocapassword=999999999888")  # a prefix of the old one
    expect(r, d, "-s shorter password", "mocapassword = 999999999888\n", 0, [GET, SET, GET])
    eq(d.static[0][68:88], b"999999999888".ljust(20, b"\0"), "shorter password: field zero-padded")

    r = run(d, "-s", "--turbomode=1")
    expect(r, d, "-s value already set: no write", "turbomode = 1\n", 0, [GET, GET])

    r = run(d, "-s", "--testparam1=0x1234", "--lof=-7", "--mocapassword=abcdefghijkl",
            "--taboomask=0xff")
    want = dict(CURRENT, testparam1=0x1234, lof=0xFFFFFFF9, mocapassword="abcdefghijkl",
                taboomask=0xFF)
    expect(r, d, "-s several values",
           lines(["testparam1", "mocapassword", "lof", "taboomask"], want), 0, [GET, SET, GET])
    eq(d.current(), stored(want), "-s several values: stored record")

    r = run(d, "-s", "--tlpmin=50", "--tlpmax=50")
    expect(r, d, "-s tlpmin == tlpmax", "tlpmin >= tlpmax\nquorcfg set failed\n", 1, [GET])
    r = run(d, "-s", "--tlpmin=61")
    expect(r, d, "-s tlpmin above stored tlpmax", "tlpmin >= tlpmax\nquorcfg set failed\n", 1,
           [GET])
    r = run(d, "-s", "--tlpmin=0", "--tlpmax=95")
    expect(r, d, "-s tlpmin < tlpmax", "tlpmin = 0\ntlpmax = 95\n", 0, [GET, SET, GET])

    # -s then -a: get mode is on too, so nothing is merged and the values
    # are printed by both walks.
    r = run(d, "-s", "-a", "--turbomode=0")
    expect(r, d, "-s -a", lines(NAMES, CURRENT) * 2, 0, [GET, GET])

    # Failures in set mode report "quorcfg set failed" with status 1.
    d.refuse = {SET: 7}
    r = run(d, "-s", "--turbomode=0")
    expect(r, d, "-s refused write", "quorcfg set failed\n", 1, [GET, SET])
    d.refuse = {}
    d.refuse_after = {GET: 1}
    r = run(d, "-s", "--turbomode=0")
    check(r.stdout.endswith("quorcfg set failed\n"), "-s failed read-back: " + r.stdout)
    eq(r.returncode, 1, "-s failed read-back: status")
    eq(d.cmds(), [GET, SET, GET], "-s failed read-back: requests")
    d.refuse_after = {}
    d.refuse = {GET: 3}
    r = run(d, "-s", "--turbomode=0")
    check(r.stdout.endswith("quorcfg set failed\n"), "-s failed first read: " + r.stdout)
    eq((r.returncode, d.cmds()), (1, [GET]), "-s failed first read")

    # A failed get.
    r = run(d, "--lof")
    check(r.stdout.endswith("Get quor configuration failed\n"), "get refused: " + r.stdout)
    check("lof =" not in r.stdout, "get refused: nothing printed")
    eq((r.returncode, d.cmds()), (1, [GET]), "get refused")
    d.refuse = {}

    # Restore: defaults of the static, SAPM and RLAPM tables written back.
    r = run(d, "--restore", "--turbomode=1")
    expect(r, d, "--restore", "", 0,
           [GET, SET, CMD["getsapm"], CMD["setsapm"], CMD["getrlapm"], CMD["setrlapm"]])
    eq([q.words for q in d.requests[0::2]], [[1], [1], [1]], "--restore reads the defaults")
    eq(d.current(), stored(DEFAULT), "--restore: static defaults")
    eq([len(q.payload) for q in d.requests[1::2]], [188, 8192, 1352], "--restore: set sizes")
    # The SAPM table crosses the channel's 8192-byte limit both ways: the
    # record holds the 8188 table bytes after the reply's first word.
    check(d.requests[3].payload == bytes(i & 0xFF for i in range(8188)) + bytes(4),
          "--restore: SAPM table sent back as read")
    check(d.requests[5].payload == bytes((i * 7) & 0xFF for i in range(1352)),
          "--restore: RLAPM table sent back as read")

    for refused, sent in ((GET, [GET]),
                          (CMD["getsapm"], [GET, SET, CMD["getsapm"]]),
                          (CMD["getrlapm"], [GET, SET, CMD["getsapm"], CMD["setsapm"],
                                             CMD["getrlapm"]])):
        d.refuse = {refused: 9}
        r = run(d, "--restore")
        eq((r.returncode, d.cmds()), (1, sent), f"--restore with 0x{refused:x} refused")
    d.refuse = {CMD["setsapm"]: 9}
    r = run(d, "--restore")
    eq((r.returncode, len(d.cmds())), (0, 6), "--restore: refused sets are not failures")
    d.refuse = {}

    d.close()
    d1.close()
    r = vxtest.run("quorcfg")
    eq((r.stdout, r.returncode), ("Can't open device! err=-1.\n", 1), "no daemon")
    vxtest.finish()


main()
