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

# Values preset in the simulator's current configuration (the rest are its
# defaults), chosen to exercise every print format.
PRESET = {
    "mocaversion": 0x11, "testmode": 3, "turbomode": 1, "testparam1": 0xDEADBEEF,
    "testparam4": 0x80000000, "miipauseprilevel": -1, "retxpriority": 0xC, "lmomode": 240,
    "initialrole": 2, "freqplan": 6, "taboomask": 0xABCD, "featureflags": 0xFFFFFFFF,
    "phymargin": 0x7FFFFFFF, "tpcmode": 0xFFFFFFFE, "mocaseqnummr": 77,
}
PRESET_FLAGS = [a for k, v in PRESET.items() for a in ("--set", f"{k}={v}")]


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
SAPM_GET, SAPM_SET = CMD["getsapm"], CMD["setsapm"]
RLAPM_GET, RLAPM_SET = CMD["getrlapm"], CMD["setrlapm"]


def run(sim, *args):
    sim.mark()
    r = vxtest.run("quorcfg", *args)
    sim.take()
    return r


def expect(r, sim, what, out, status, cmds, err=None):
    eq(r.stdout, out, what + ": stdout")
    eq(r.returncode, status, what + ": exit status")
    if err is not None:
        eq(r.stderr, err, what + ": stderr")
    eq([hex(c) for c in sim.cmds()], [hex(c) for c in cmds], what + ": requests")


def main():
    qt.setup_namespace()
    sim = qt.Sim("moca0", *PRESET_FLAGS)
    sim1 = qt.Sim("moca1", "--set", "lof=999")
    current = sim.static(0)
    default = sim.static(1)
    eq(current["tpcmode"], 0xFFFFFFFE, "simulator took the presets")

    # Get mode: what is printed and which requests go out.
    get_cases = [
        ("no options: all 43", [], lines(NAMES, current)),
        ("-g -a", ["-g", "-a"], lines(NAMES, current)),
        ("tlpmin and tlpmax without values", ["--tlpmin", "--tlpmax"],
         lines(["tlpmin", "tlpmax"], current)),
        ("printed in id order, not option order", ["--mocaseqnummr", "--lof", "--mocaversion"],
         lines(["mocaversion", "lof", "mocaseqnummr"], current)),
        ("value in get mode is checked, then ignored", ["--mocaversion=0x20"],
         lines(["mocaversion"], current)),
        ("a value given apart is no value", ["--testmode", "5"], lines(["testmode"], current)),
    ]
    for what, args, out in get_cases:
        r = run(sim, *args)
        expect(r, sim, what, out, 0, [GET], err="")
        check(sim.requests and sim.requests[0].words == [0] and sim.requests[0].out_len == 192,
              what + ": current selector, 192-byte reply offered")

    # -i picks the interface; the first with a daemon is the default.
    r = run(sim1, "-i", "moca1", "--lof")
    expect(r, sim1, "-i moca1", "lof = 999\n", 0, [GET])
    r = run(sim, "-i", "moca7")
    expect(r, sim, "-i without daemon", "Can't open device! err=-1.\n", 1, [])
    r = run(sim, "-L")
    expect(r, sim, "-L lists the interfaces", "moca0\nmoca1\n", 0, [])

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
        r = run(sim, *args)
        expect(r, sim, "usage " + " ".join(args), HELP, 1, [])
    for first, second in (("-g", "-s"), ("-s", "-g"), ("-a", "-s")):
        r = run(sim, first, second)
        expect(r, sim, f"{first} {second}", "Error: specified more than one instruction\n", 1,
               [])

    # Set mode, each case on a fresh simulator:
    # (what, args, printed names, changed fields or None for no write).
    set_cases = [
        ("-s --testmode without value sets 0", ["-s", "--testmode"], ["testmode"],
         {"testmode": 0}),
        ("-s --mocapassword without value", ["-s", "--mocapassword"], ["mocapassword"], None),
        ("-s the same password", ["-s", "--mocapassword=99999999988888888"], ["mocapassword"],
         None),
        ("-s a password that is a prefix of the old", ["-s", "--mocapassword=999999999888"],
         ["mocapassword"], {"mocapassword": "999999999888"}),
        ("-s value already set: no write", ["-s", "--turbomode=1"], ["turbomode"], None),
        ("-s several values", ["-s", "--testparam1=0x1234", "--lof=-7",
                               "--mocapassword=abcdefghijkl", "--taboomask=0xff"],
         ["testparam1", "mocapassword", "lof", "taboomask"],
         {"testparam1": 0x1234, "lof": 0xFFFFFFF9, "mocapassword": "abcdefghijkl",
          "taboomask": 0xFF}),
        ("-s tlpmin < tlpmax", ["-s", "--tlpmin=0", "--tlpmax=95"], ["tlpmin", "tlpmax"],
         {"tlpmin": 0, "tlpmax": 95}),
        ("-s nothing selected", ["-s"], [], None),
    ]
    # Values at the edges of their checks are taken.
    for name, text, value in (
            ("mocaversion", "32", 32), ("mocaversion", "0x11", 17), ("testmode", "15", 15),
            ("miipauseprilevel", "-1", 0xFFFFFFFF), ("miipauseprilevel", "4", 4),
            ("miispeed", "1", 1), ("lmomode", "0360", 240), ("freqplan", "6", 6),
            ("phymargin", "2147483647", 0x7FFFFFFF), ("lof", "-5", 0xFFFFFFFB),
            ("testparam2", "-1", 0xFFFFFFFF), ("beacontxpower", "0", 0)):
        set_cases.append((f"-s --{name}={text}", ["-s", f"--{name}={text}"], [name],
                          {name: value}))
    for what, args, names, changes in set_cases:
        # The changed fields start at 2, so every new value differs.
        words = [k for k in (changes or {}) if k != "mocapassword"]
        base = dict(current, **{k: 2 for k in words})
        flags = [a for k in words for a in ("--set", f"{k}=2")]
        sim = qt.restart(sim, *PRESET_FLAGS, *flags)
        r = run(sim, *args)
        want = dict(base, **(changes or {}))
        expect(r, sim, what, lines(names, want), 0, [GET, SET, GET] if changes else [GET, GET])
        eq(stored(sim.static(0)), stored(want), what + ": stored record")
        if changes:
            eq(len(sim.requests[1].payload), 188, what + ": the 188-byte record is sent")
    eq(sim.static(0)["mocapassword"], "99999999988888888", "password unchanged")

    r = run(sim, "-s", "--mocapassword=abcdefghijklmnopq", "--testmode=4")
    eq(sim.requests[1].payload[68:88], b"abcdefghijklmnopq".ljust(20, b"\0"),
       "17-character password, zero-padded field")
    r = run(sim, "-s", "--mocapassword=short-passwd")
    eq(sim.requests[1].payload[68:88], b"short-passwd".ljust(20, b"\0"),
       "a shorter password clears the rest of the field")

    sim = qt.restart(sim, *PRESET_FLAGS)
    for what, args in (("-s tlpmin == tlpmax", ["-s", "--tlpmin=50", "--tlpmax=50"]),
                       ("-s tlpmin above the stored tlpmax", ["-s", "--tlpmin=65"]),
                       ("-s --tlpmin without value, tlpmax 0", ["-s", "--tlpmax=0"])):
        r = run(sim, *args)
        expect(r, sim, what, "tlpmin >= tlpmax\nquorcfg set failed\n", 1, [GET])

    # -s then -a: get mode is on too, so nothing is merged and the values
    # are printed by both walks.
    r = run(sim, "-s", "-a", "--turbomode=0")
    expect(r, sim, "-s -a", lines(NAMES, current) * 2, 0, [GET, GET])

    # Failures in set mode report "quorcfg set failed" with status 1.
    sim = qt.restart(sim, *PRESET_FLAGS, "--refuse", f"{SET}=7")
    r = run(sim, "-s", "--turbomode=0")
    expect(r, sim, "-s refused write", "quorcfg set failed\n", 1, [GET, SET])
    sim = qt.restart(sim, *PRESET_FLAGS, "--refuse", f"{GET}=3")
    r = run(sim, "-s", "--turbomode=0")
    check(r.stdout.endswith("quorcfg set failed\n"), "-s failed first read: " + r.stdout)
    eq((r.returncode, sim.cmds()), (1, [GET]), "-s failed first read")
    r = run(sim, "--lof")
    check(r.stdout.endswith("Get quor configuration failed\n"), "get refused: " + r.stdout)
    check("lof =" not in r.stdout, "get refused: nothing printed")
    eq((r.returncode, sim.cmds()), (1, [GET]), "get refused")
    sim = qt.restart(sim, *PRESET_FLAGS, "--malformed", f"{GET}=seq")
    r = run(sim, "-g")
    check(r.stdout.endswith("Get quor configuration failed\n"), "stale reply: " + r.stdout)
    eq(r.returncode, 1, "stale reply: status")

    # Restore: defaults of the static, SAPM and RLAPM tables written back,
    # whatever else is given.
    sim = qt.restart(sim, *PRESET_FLAGS)
    r = run(sim, "--restore", "--turbomode=1", "-s")
    expect(r, sim, "--restore", "", 0, [GET, SET, SAPM_GET, SAPM_SET, RLAPM_GET, RLAPM_SET])
    eq([q.words for q in sim.requests[0::2]], [[1], [1], [1]], "--restore reads the defaults")
    eq(stored(sim.static(0)), stored(default), "--restore: static defaults stored")
    eq([len(q.payload) for q in sim.requests[1::2]], [188, 8192, 1352], "--restore: set sizes")
    # The SAPM table is cut to the channel's 8192-byte payload on the way back.
    sapm = sim.requests[3].words
    eq((sapm[0], sapm[2046]), (0x40000000, 0x40000000 + 2046),
       "--restore: SAPM table sent back as read")
    eq(sim.requests[5].words[:2] + sim.requests[5].words[-1:], [0x30000000, 0x30000001,
                                                                0x30000000 + 337],
       "--restore: RLAPM table sent back as read")

    for refused, sent in ((f"{GET}:1", [GET]),
                          (f"{SAPM_GET}", [GET, SET, SAPM_GET]),
                          (f"{RLAPM_GET}", [GET, SET, SAPM_GET, SAPM_SET, RLAPM_GET])):
        sim = qt.restart(sim, "--refuse", f"{refused}=9")
        r = run(sim, "--restore")
        eq((r.returncode, sim.cmds()), (1, sent), f"--restore with {refused} refused")
    sim = qt.restart(sim, "--refuse", f"{SAPM_SET}=9", "--refuse", f"{SET}=9")
    r = run(sim, "--restore")
    eq((r.returncode, len(sim.cmds())), (0, 6), "--restore: refused sets are not failures")

    sim.stop()
    sim1.stop()
    r = vxtest.run("quorcfg")
    eq((r.stdout, r.returncode), ("Can't open device! err=-1.\n", 1), "no daemon")
    vxtest.finish()


main()
