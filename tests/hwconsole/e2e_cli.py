"""quorhwtst command-line mode against the simulated driver and chips."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hwcon  # noqa: E402
import vxtest  # noqa: E402
from hwcon import expect, run  # noqa: E402

hwcon.setup()
LOG = hwcon.SCRATCH + "/requests.log"


def logged(*args, **kw):
    """Runs the console with a request log; returns (result, logged lines)."""
    if os.path.exists(LOG):
        os.unlink(LOG)
    r = run(*args, log=LOG, **kw)
    with open(LOG) as f:
        return r, f.read().splitlines()


# --- options, usage and -iface ------------------------------------------------
usage = hwcon.usage()
expect("no option", run(), usage, rc=1)
expect("-h", run("-h"), usage, rc=1)
expect("unknown option", run("-x", "1"), " Argument '-x' unknown.\n" + usage, rc=1)
expect("-iface without a value", run("-sd", "-iface"), usage, rc=1)
expect("-iface name of 255 characters", run("-iface", "/" + "a" * 254), usage, rc=1)
vxtest.eq(hwcon.iface(), hwcon.NODE, "a refused name is not stored")

name254 = "/" + "b" * 253
expect("-iface name of 254 characters", run("-iface", name254),
       "bsp_setIface: quorIface = %s \n" % name254)
vxtest.eq(hwcon.iface(), name254, "the long name is stored")
expect("-iface stores the node", run("-iface", hwcon.NODE),
       "bsp_setIface: quorIface = %s \n" % hwcon.NODE)
vxtest.eq(hwcon.iface(), hwcon.NODE, "stored without a line end")
expect("-iface with more arguments opens the device and shows the usage",
       run("-iface", hwcon.NODE, "-rv"), "bsp_setIface: quorIface = %s \n" % hwcon.NODE + usage)

hwcon.set_iface(hwcon.SCRATCH + "/missing")
expect("device that cannot be opened", run("-sd"), "", rc=1,
       err="Could not open %s/missing: No such file or directory\n" % hwcon.SCRATCH)
hwcon.set_iface(hwcon.NODE)

# --- TQ4420 memory and registers ---------------------------------------------
r, reqs = logged("-rv", "0x0c1004f8")
expect("-rv chip identity", r, "read TQ4420 -> 0x0c1004f8 = 0x00a10010\n")
vxtest.eq(reqs, ["read 0x0c1004f8 4"], "-rv sends exactly one read request")

r, reqs = logged("-wv", "0x0c480000", "0x11223344")
expect("-wv", r, "write TQ4420 -> 0x0c480000 = 0x11223344\n")
vxtest.eq(reqs, ["write 0x0c480000 8"], "-wv sends one write of address and data word")
expect("-wv decimal values", run("-wv", "205783044", "4294967295"),
       "write TQ4420 -> 0x0c440004 = 0xffffffff\n")
expect("-rv 5 bytes reads two words", run("-rv", "0x0c480000", "5"),
       "read TQ4420 -> 0x0c480000 = 0x11223344\nread TQ4420 -> 0x0c480004 = 0x00000000\n")
expect("-rv failing request", run("-rv", "0x0c480000", faults="read:0x0c480000"),
       "ioctl call failed: command = 100004 \n", rc=1)
expect("-wv failing request", run("-wv", "0x0c480000", "1", faults="write:0x0c480000"),
       "write TQ4420 -> 0x0c480000 = 0x00000001\nioctl call failed: command = 100005 \n", rc=1)

# --- TQ3310 over the three-wire GPIO interface and over SerDes ----------------
expect("-wbg", run("-wbg", "3", "0xdeadbeef"), "write TQ3310 -> 0x00000003 = 0xdeadbeef\n")
expect("-wbg second register", run("-wbg", "4", "5"), "write TQ3310 -> 0x00000004 = 0x00000005\n")
r, reqs = logged("-rbg", "3", "2")
expect("-rbg 3 2 reads two registers", r,
       "read TQ3310 -> 0x00000003 = 0xdeadbeef\nread TQ3310 -> 0x00000004 = 0x00000005\n")
gpio = {"0x0c100418", "0x0c10041c", "0x0c100420", "0x0c100424", "0x0c100428"}
vxtest.eq(len(reqs), 2 * 294, "-rbg: one waveform of GPIO requests per register")
vxtest.check(all(line.split()[1] in gpio for line in reqs), "-rbg uses only GPIO requests")

expect("-wbs", run("-wbs", "0x300", "0x77"), "write TQ3310 -> 0x00000300 = 0x00000077\n")
expect("-rbs", run("-rbs", "0x300"), "read TQ3310 -> 0x00000300 = 0x00000077\n")
expect("the same register over GPIO", run("-rbg", "0x300"), "read TQ3310 -> 0x00000300 = 0x00000077\n")
expect("-rbs identity", run("-rbs", "0", "1"), "read TQ3310 -> 0x00000000 = 0x33100002\n")
nodata = ">>>Brantle SerDes Read ERROR - SerDes Status = 0x00000000\n" * 256 + \
    ">>>Brantle SerDes Read ERROR - No Data in FIFO\n"
expect("-rbs with the link down", run("-rbs", "0x300", faults="serdes-down"),
       nodata + "read TQ3310 -> 0x00000300 = 0x00000000\n")

# --- SerDes PHYs ----------------------------------------------------------------
expect("-wvsp", run("-wvsp", "0x10", "0x1beef"), "write TQ4420 SerDes Phy Reg -> 0x00000010 = 0x0001beef\n")
expect("-rvsp", run("-rvsp", "0x10", "2"),
       "read TQ4420 SerDes Phy Reg -> 0x00000010 = 0x0000beef\n"
       "read TQ4420 SerDes Phy Reg -> 0x00000011 = 0x00000000\n")
expect("-rbsp selects the PHY register", run("-rbsp", "0x4c012"),
       "read TQ3310 SerDes Phy Reg -> 0x0004c012 = 0x00000000\n")
expect("-wbsp writes the selected register", run("-wbsp", "0x4c012", "0xabcd"),
       "write TQ3310 SerDes Phy Reg -> 0x0004c012 = 0x0000abcd\n")
expect("-rbsp reads it back", run("-rbsp", "0x4c012"),
       "read TQ3310 SerDes Phy Reg -> 0x0004c012 = 0x0000abcd\n")

# --- cross-point switch over I2C ----------------------------------------------
expect("-cms", run("-cms"),
       "configuring Mindspeed Cross Point Switch (default)\n"
       "--> bsp_cfgMindspeedSwitch() - programmed to default\n")
table = [0xc4, 0xff, 0x77, 0x77, 0x60, 0x80, 0x80, 0xc0, 0xca, 0xc0, 0x00, 0x0f, 0x00]


def dump(values):
    return "dump Mindspeed Cross Point Switch\n" + \
        "".join("0x%02x = 0x%02x\n" % (i, v) for i, v in enumerate(values)) + "\n"


expect("-dms shows the default table", run("-dms"), dump(table))
expect("-wms", run("-wms", "0", "0x55"), "write MCPS reg -> 0x00 = 0x55\n")
expect("-wms prints the values as given", run("-wms", "12", "0x1a5"), "write MCPS reg -> 0x0c = 0x1a5\n")
expect("-dms after -wms", run("-dms"), dump([0x55] + table[1:12] + [0xa5]))

# --- device scan -----------------------------------------------------------------
expect("-sd all present", run("-sd"), hwcon.SCAN_ALL)
scan_head = ("--> checking for TQ4420 device ...\n--> TQ4420 device detected, Rev=0x00a1\n"
             "--> checking for TQ3310 over PTSIO ...\n")
expect("-sd without the TQ3310", run("-sd", faults="no-tq3310"),
       scan_head + ">>> ERROR - can not read TQ3310 device over GPIO.\n"
       ">>> ERROR - TQ4420 SerDes not locked.\n")
expect("-sd with the SerDes link down", run("-sd", faults="serdes-down"),
       scan_head + "--> TQ3310 over PTSIO detected, Rev=0x0002\n>>> ERROR - TQ4420 SerDes not locked.\n")
run("-wbg", "11", "0")
expect("-sd with the TQ3310 SerDes side unlocked", run("-sd"),
       scan_head + "--> TQ3310 over PTSIO detected, Rev=0x0002\n"
       "--> TQ4420 SerDes locked. addr=0x0c15c410 data=0x00000001\n"
       ">>> ERROR - TQ3310 SerDes not locked.\n")
run("-wbg", "11", "0x40")
expect("-sd when the identity read fails", run("-sd", faults="read:0x0c1004f8"),
       "--> checking for TQ4420 device ...\nioctl call failed: command = 100004 \n"
       ">>> ERROR - can not read TQ4420 device\n", rc=1)

# --- initialisation status ---------------------------------------------------------
report = ("  init_statusAddr       : 0x%08x \n  init_statusWd         : 0x%08x \n"
          "  init_exceptionWd      : 0x%08x \n  init_dataWd           : 0x%08x (%i)\n"
          "  rfcal_statusWd        : 0x%08x \n  rfcal_dataWd          : 0x%08x (%i)\n")
expect("-is after power-on", run("-is"),
       ">> Device Initialization Successful\n" +
       report % (0x0c0ff000, 0x10000000, 0, 0x2a, 42, 1, 0x12c, 300))
run("-wv", "0x0c0ff000", "0x00001000")
run("-wv", "0x0c100034", "0x5")
run("-wv", "0x0c100404", "1")
expect("-is suspended, SoC and CCPU in reset", run("-is"),
       ">> SoC held in Reset.  Reset Word = 0x00000005\n>> Embedded CCPU held in Reset\n"
       ">> Device Initialization ---> Suspended\n   Device is in an off-line testmode\n" +
       report % (0x0c0ff000, 0x1000, 0, 0x2a, 42, 1, 0x12c, 300))
run("-wv", "0x0c0ff000", "0x10000000")
run("-wv", "0x0c0ff004", "0xffffffff")
expect("-is with an exception", run("-is"),
       ">> SoC held in Reset.  Reset Word = 0x00000005\n>> Embedded CCPU held in Reset\n"
       ">> Device Initialization ---> Failure\n" +
       report % (0x0c0ff000, 0x10000000, 0xffffffff, 0x2a, 42, 1, 0x12c, 300))
run("-wv", "0x0c10088c", "0x0d000000")
run("-wv", "0x0c100034", "0")
run("-wv", "0x0c100404", "0")
expect("-is with no status block", run("-is"),
       ">> Invalid init_statusAddr 0x0d000000\n   Device Initializaiton not run\n"
       ">> Device Initialization ---> Failure\n" + report % (0x0d000000, 0, 0, 0, 0, 0, 0, 0))

# --- interface I/O test ---------------------------------------------------------------
expect("-tio passing", run("-tio"), hwcon.tio_output())
bad = 0x0c480010
want = (bad * 3 & 0xffffffff) >> 4
expect("-tio with a corrupted word", run("-tio", faults="corrupt:0x%x" % bad),
       hwcon.tio_output(".\n\n>>> TQ4420 memory I/O failure, addr:0x%08x read:0x%08x expected:0x%08x\n"
                        % (bad, want ^ 1, want) + ".\n" * 3), rc=1)

# --- exit status: one rule for every command ---------------------------------
# A failed driver request (the console prints "ioctl call failed: ...") makes
# any command exit with 1, whatever it printed around it; so does a -tio that
# found a difference. What a command only reports (a chip that does not
# answer, an unlocked link) exits with 0: see the runs above.
# (arguments, faults, what stdout starts with)
hwcon.new_node()  # chips after power-on
RFAIL, WFAIL = "ioctl call failed: command = 100004 \n", "ioctl call failed: command = 100005 \n"
GPIO_SET, GPIO_DRIVE = "write:0x0c100424", "write:0x0c10041c"
failing = [
    (["-rbg", "3"], GPIO_SET, WFAIL),
    (["-wbg", "3", "1"], GPIO_SET, "write TQ3310 -> 0x00000003 = 0x00000001\n" + WFAIL),
    (["-rbs", "0x300"], "write:0x0c15fc00", WFAIL),
    (["-wbs", "0x300", "1"], "write:0x0c15ec00", "write TQ3310 -> 0x00000300 = 0x00000001\n" + WFAIL),
    (["-rvsp", "0x10"], "read:0x0c101404", RFAIL),
    (["-wvsp", "0x10", "1"], "write:0x0c101404", "write TQ4420 SerDes Phy Reg -> 0x00000010 = 0x00000001\n" + WFAIL),
    (["-rbsp", "0x10"], GPIO_SET, WFAIL),
    (["-wbsp", "0x10", "1"], GPIO_SET, "write TQ3310 SerDes Phy Reg -> 0x00000010 = 0x00000001\n" + WFAIL),
    (["-is"], "read:0x0c100034", RFAIL + ">> Device Initialization Successful\n"),
    (["-is"], "read:0x0c0ff008", RFAIL + ">> Device Initialization Successful\n" +
     (report % (0x0c0ff000, 0x10000000, 0, 0, 0, 1, 0x12c, 300))),
    (["-sd"], "read:0x0c15c410", scan_head + "--> TQ3310 over PTSIO detected, Rev=0x0002\n" + RFAIL +
     ">>> ERROR - TQ4420 SerDes not locked.\n"),
    (["-sd"], "read:0x0c100428", scan_head + RFAIL),
    (["-tio"], "write:0x0c100404", "--> Halting MIPs\n" + WFAIL + "--> Testing I/O to TQ4420:\n"),
    (["-cms"], "write:0x0c100418", "configuring Mindspeed Cross Point Switch (default)\n" + WFAIL),
    (["-dms"], "read:0x0c100428", "dump Mindspeed Cross Point Switch\n" + RFAIL),
    (["-wms", "0", "1"], GPIO_DRIVE, "write MCPS reg -> 0x00 = 0x01\n" + WFAIL),
]
for args, faults, head in failing:
    what = "%s with %s" % (" ".join(args), faults)
    r = run(*args, faults=faults)
    vxtest.check(r.stdout.startswith(head), "%s: stdout starts with %r:\n%s" % (what, head, r.stdout[:600]))
    vxtest.check(RFAIL in r.stdout or WFAIL in r.stdout, what + ": the failed request is reported")
    vxtest.eq((r.returncode, r.stderr), (1, ""), what + ": exit status 1, nothing on stderr")
vxtest.check(run("-tio", faults="write:0x0c100404").stdout.endswith(">>> Test Failed\n\n"),
             "-tio with a failed request fails the test")

vxtest.finish()
