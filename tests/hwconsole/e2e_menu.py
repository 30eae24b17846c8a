"""quorhwtst interactive mode driven through standard input, against the
simulated driver and chips."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hwcon  # noqa: E402
import vxtest  # noqa: E402

hwcon.setup()
S = hwcon.SCRATCH

COMMON = "0|menu >> Repeat this menu\n"
TAIL = "help >>>> List all commands\nq|Q >>>>> Quit\n\n"
UP = "99|up >>> Return to the last menu\n"
ROOT = ("\n ===== Corvane BSP Console - Main Menu ====\n1) Device Connection\n2) Device Access Utilities\n"
        "3) Control Access Utilities\n4) Tests\n\n" + COMMON + TAIL)
SUB1 = ("\n === Device Connection Menu - Submenu 1 ===\n1) List available connections\n"
        "2) Select active connection\n\n" + COMMON + UP + TAIL)
SUB2 = ("\n === Device Access Menu - Submenu 2 ===\n1) read register\n2) write register\n3) dump\n4) fill\n"
        "5) dev2file\n6) file2dev\n7) runAVM\n\n" + COMMON + UP + TAIL)
SUB3 = "\n === Device Control Menu - Submenu 3 ===\n1) halt CCPU\n\n" + COMMON + UP + TAIL
SUB4 = ("\n === Device Test Menu - Submenu 4 ===\n1) get initialization status\n2) test device interfaces\n\n"
        + COMMON + UP + TAIL)
HELP = ("\nList of available commands:\r\n"
        "list                          List available connections\n"
        "select <device>               Select active connection\n"
        "peek <addr>                   read memory or register\n"
        "poke <addr> <data>            write memory or register\n"
        "dump <addr> <count>           read memory block or registers\n"
        "fill <addr> <count> <value>   fill memory block or registers\n"
        "dev2file <file name> <addr> <count> copy device memory to file\n"
        "file2dev <file name>          load device memory from file\n"
        "runAVM <file name>            run AVM script\n"
        "halt                          halt CCPU\n"
        "initStatus                    get initialization status\n"
        "testIO <Iterations>           test device interfaces\n")


def connections(active=0, found=0b11111, revs=(0xa1, 2, 2), halted=False):
    mark = [">>>>>" if i == active else "     " for i in range(5)]
    st = ["connected" if found & (1 << i) else " " * 9 for i in range(5)]
    return ("\n======== List of Available Connections  ========\n"
            "connID       connType        status     devRev\n"
            "  0 %s       TQ4420       %s   0x%04x %s\n" % (mark[0], st[0], revs[0],
                                                           "<--- MIPS HALTED" if halted else "") +
            "  1 %s   TQ3310_V_GPIO    %s   0x%04x\n" % (mark[1], st[1], revs[1]) +
            "  2 %s  TQ3310_V_SERDES   %s   0x%04x\n" % (mark[2], st[2], revs[2]) +
            "  3 %s   SERDES_TQ4420    %s   --NA--\n" % (mark[3], st[3]) +
            "  4 %s   SERDES_TQ3310    %s   --NA--\n" % (mark[4], st[4]))


def start(scan=hwcon.SCAN_ALL, **kw):
    return ("\n\n=============== quorhwtst - Console ================\n"
            "--> Device driver %s successfully opened\n" % hwcon.NODE + scan + connections(**kw) + ROOT)


def session(what, lines, want, faults=None):
    r = hwcon.run("-menu", stdin="".join(line + "\n" for line in lines), faults=faults, timeout=120)
    hwcon.expect(what, r, want)
    return r


def write(name, text):
    with open(name, "w") as f:
        f.write(text)


def read(name):
    with open(name) as f:
        return f.read()


P = "> "
report = ("  init_statusAddr       : 0x0c0ff000 \n  init_statusWd         : 0x10000000 \n"
          "  init_exceptionWd      : 0x00000000 \n  init_dataWd           : 0x0000002a (42)\n"
          "  rfcal_statusWd        : 0x00000001 \n  rfcal_dataWd          : 0x0000012c (300)\n")

# --- a full session with every chip present ----------------------------------
write(S + "/load.txt", "# address, value\n0x0C480200, 0xFFFFFFFF\n0x0C480204, 0x80000000\nnot a pair\n"
      "0x0C480208, 12345\n")
script = S + "/script.avm"
write(script,
      "// transaction script: address data mask transaction\n"
      "0c480300 000000ff 00000000 00000000\n"
      "0c480300 0000ff00 000000ff 00000001\n"
      "fc480300 0000ffff 00000000 00000002\n"
      "0c480300 00001234 0000f000 00000002\n"
      "short\n"
      "this line will not parse\n"
      "0c480300 00000001 00000000 00000005\n"
      "0c480300 00010000 00000000 00000006\n"
      "0c480300 0000ffff 00000000 00000003\n"
      "0c480300 0000ffff 00000000 00000007\n"
      "0c480304 00000001 00000000 00000007\n"
      "0c480300 00000000 00000000 00000004\n"
      "0c480300 00000000 00000000 00000000")  # no line end: not processed
invalid = S + "/invalid.avm"
write(invalid, "0c480300 00000000 00000000 00000008\n0c480300 00000000 00000000 00000000\n")

lines = [
    "42", "2",
    "peek 0c1004f8",
    "poke 0c480000", "12345678",
    "peek zz",
    "peek 0c1004f8" + " " * 120 + "help",  # cut at 127 characters, the rest dropped
    "1", "0c480000",
    "dump 0 5",
    "fill 0c480100 3 abcd",
    "dump 0c480100 4",
    'dev2file "%s/my file" 0c480100 3' % S,
    "file2dev %s/load.txt" % S,
    "dev2file [%s/back.txt] 0c480200 3" % S,
    "dev2file", "%s/prompted.txt" % S, "0c480100", "1",
    "dev2file /nonexistent/dir/x 0 1",
    "file2dev %s/missing.txt" % S,
    "runAVM " + script,
    "runAVM " + invalid,
    "peek 0c480300",
    "runAVM %s/missing.avm" % S,
    "# a comment", "/ another",
    "",
    "0",
    "99", "99",
    "help",
    "1",
    "select 9", "select 1",
    "list",
    "up", "3",
    "1",
    "list",
    "99", "4",
    "initStatus",
    "2", "0",
    "testIO 3",
    "q",
    "peek 0",  # after q: never run
]
want = (start() + P + "Error: not a valid entry\r\n" + P + SUB2 +
        P + "> 0x0c1004f8  0x00a10010\n" +
        P + "Enter data value (hex, example 0f0f0f0f): \n> 0x0c480000  0x12345678\n" +
        P + "Error: invalid argument: zz\n" +
        P + "> 0x0c1004f8  0x00a10010\n" +
        P + "Enter address: \n> 0x0c480000  0x12345678\n" +
        P + "\n> addr:0x00000000 data:" + "  0x00000000" * 4 + "\n> addr:0x00000010 data:  0x00000000\n" +
        P +
        P + "\n> addr:0x0c480100 data:  0x0000abcd  0x0000abcd  0x0000abcd  0x00000000\n" +
        P + "--> dump_AV complete addrCount=3\n" +
        P + "--> fillFromFile() complete lineCount=5 addrCount=3\n" +
        P + "--> dump_AV complete addrCount=3\n" +
        P + "Enter file name: \nEnter start address: \nEnter block length in DWORDS(hex, example 20): \n"
        "--> dump_AV complete addrCount=1\n" +
        P + '>>> dumpToFile() Failed to open file for write.  File name = "/nonexistent/dir/x"\n' +
        P + '>>> fillFromFile() Failed to open file for read.  File name = "%s/missing.txt"\n' % S +
        P + "\nProcess transaction file: %s\n" % script +
        "0005 DATA_MIS 0x02 @ 0x0c480300 read 0x0000ffff exp 0x00001234 mask 0x0000f000\n"
        "Failed to parse line 7!\n"
        "0008 DATA_MIS 0x05 @ 0x0c480300 read 0x0000ffff exp 0x00000001 mask 0x00000000\n"
        "0009 DATA_MIS 0x06 @ 0x0c480300 read 0x0000ffff exp 0x00010000 mask 0x00000000\n"
        "0012 DATA_MIS 0x07 @ 0x0c480304 read 0x00000000 exp 0x00000001 mask 0x00000000\n"
        "0013 DATA_MIS 0x04 @ 0x0c480300 read 0x0000ffff exp 0x00000000 mask 0x00000000\n"
        "\nScript process complete:\n    file_name: %s\n    num lines: 13\n num commands: 10\n\n" % script +
        P + "\nProcess transaction file: %s\n" % invalid +
        "0001 addr:0x0c480300 data:0x00000000 mask:0x00000000 trans:0x00000008\n"
        "Invalid Transaction at line 1!\n" +
        P + "> 0x0c480300  0x0000ffff\n" +
        P + "Couldn't open script file: %s/missing.avm\n" % S +
        P + P + P + "Error: user input was NULL\n" +
        P + SUB2 +
        P + ROOT + P + "Error: already at the top level\r\n" +
        P + HELP +
        P + SUB1 +
        P + "  Invalid connection ID 9 - Not Connected\n" + P + "  Connection ID 1 - Selected\n" +
        P + connections(active=1) +
        P + ROOT + P + SUB3 +
        P + "--> Switching connection to TQ4420\n--> Holding CCPU in reset\n" +
        P + connections(halted=True) +
        P + ROOT + P + SUB4 +
        P + ">> Embedded CCPU held in Reset\n>> Device Initialization Successful\n" + report +
        P + "Enter iterations: \n" + hwcon.tio_output() +
        P + hwcon.tio_output(iterations=3) +
        P)
session("full session", lines, want)
vxtest.eq(read(S + "/my file"),
          "0x0C480100, 0x0000ABCD\n0x0C480104, 0x0000ABCD\n0x0C480108, 0x0000ABCD\n", "dev2file contents")
vxtest.eq(read(S + "/back.txt"),
          "0x0C480200, 0xFFFFFFFF\n0x0C480204, 0x80000000\n0x0C480208, 0x00003039\n",
          "file2dev then dev2file keeps every value")
vxtest.eq(read(S + "/prompted.txt"), "0x0C480100, 0x0000ABCD\n", "dev2file with prompted arguments")

# --- the initialisation report and the I/O test keep the user's connection ------
hwcon.new_node()
session("initStatus and testIO keep the selected connection",
        ["select 1", "initStatus", "testIO 1", "list", "peek 0"],
        start() + P + "  Connection ID 1 - Selected\n" +
        P + ">> Device Initialization Successful\n" + report +
        P + hwcon.tio_output() +
        P + connections(active=1) +
        P + "> 0x00000000  0x33100002\n" + P)

# --- failures: TQ3310 absent, failing requests, end of input ---------------------
hwcon.new_node()
write(S + "/one.txt", "0x0C480050, 1\n")
write(S + "/rd.avm", "0c480040 00000000 00000000 00000002\n")
write(S + "/wr.avm", "0c480050 00000001 00000000 00000000\n")
nochip = ("--> checking for TQ4420 device ...\n--> TQ4420 device detected, Rev=0x00a1\n"
          "--> checking for TQ3310 over PTSIO ...\n>>> ERROR - can not read TQ3310 device over GPIO.\n"
          ">>> ERROR - TQ4420 SerDes not locked.\n")
rfail = "ioctl call failed: command = 100004 \n"
wfail = "ioctl call failed: command = 100005 \n"
lines = [
    "1", "select 2", "select 3", "list", "select 0", "99", "2",
    "peek 0c480040",
    "poke 0c480050 1",
    "dump 0c480038 4",
    "fill 0c48004c 2 5",
    "dev2file %s/f.txt 0c48003c 2" % S,
    "file2dev %s/one.txt" % S,
    "runAVM %s/rd.avm" % S,
    "runAVM %s/wr.avm" % S,
    "poke 0c480000",  # its data prompt meets the end of input
]
want = (start(scan=nochip, found=0b01001, revs=(0xa1, 0, 0)) + P + SUB1 +
        P + "  Invalid connection ID 2 - Not Connected\n" +
        P + "  Connection ID 3 - Selected\n" +
        P + connections(active=3, found=0b01001, revs=(0xa1, 0, 0)) +
        P + "  Connection ID 0 - Selected\n" +
        P + ROOT + P + SUB2 +
        P + rfail + ">>> peek:bsp_readReg failed\n" +
        P + wfail + ">>> poke:bsp_writeReg failed\n" +
        P + "\n> addr:0x0c480038 data:  0x00000000  0x00000000" + rfail + ">>> dump:bsp_readReg failed\n" +
        P + wfail + ">>> fill:bsp_writeReg failed\n" +
        P + rfail + ">>> dumpToFile:bsp_readReg failed on addr=0x0c480040\n" +
        P + wfail + ">>> fillFromFile:bsp_writeReg failed on addr <0xc480050>\n" +
        P + "\nProcess transaction file: %s/rd.avm\n" % S + rfail + ">>> peek:bsp_readReg failed at line 1\n" +
        P + "\nProcess transaction file: %s/wr.avm\n" % S + wfail + ">>> poke:bsp_writeReg failed at line 1!\n" +
        P + "Enter data value (hex, example 0f0f0f0f): \nError reading line from user\n" + P)
session("failures and end of input", lines, want, faults="no-tq3310,read:0x0c480040,write:0x0c480050")
vxtest.eq(read(S + "/f.txt"), "0x0C48003C, 0x00000000\n", "dev2file keeps the lines read before the failure")

vxtest.finish()
