"""quormem end to end: dumps, writes and transaction scripts by the real
program against the daemon stand-in over the real socket, in private mount
and network namespaces."""
import os

import quortest as qt
import vxtest
from quortest import CMD
from vxtest import check, eq

PROG = vxtest.prog("quormem")[-1]
HELP = (f"Usage: {PROG} [OPTION]...\n\nOptions:\n"
        "-i <iface>                 Selects Quor interface to use\n"
        "-L                         Lists all Quor interfaces\n"
        "-f, --file                 Writes memory from a script file\n"
        "-r, --read                 Read memory\n"
        "-w, --write                Write memory\n"
        "-o, --offset=VALUE         Offset for read/write\n"
        "-l, --length=VALUE         Length in bytes to read\n"
        "-v, --value=VALUE          Value to write\n"
        "-?, --help                 Displays this help page\n\n")
READ, WRITE = CMD["readmem"], CMD["writemem"]
SCRIPT = qt.SCRATCH + "/script.txt"


def run(d, *args, refuse=None):
    d.refuse = refuse or {}
    d.clear()
    return vxtest.run("quormem", *args, timeout=120)


def expect(r, d, what, out, status, cmds=None, err=""):
    eq(r.stdout, out, what + ": stdout")
    if err is not None:
        eq(r.stderr, err, what + ": stderr")
    eq(r.returncode, status, what + ": exit status")
    if cmds is not None:
        eq([hex(c) for c in d.cmds()], [hex(c) for c in cmds], what + ": requests")


def write_script(text):
    with open(SCRIPT, "w") as f:
        f.write(text)


def dumps(d):
    base = 0x100
    for i in range(8):
        d.mem[base + 4 * i] = 0x11111111 * (i + 1)
    d.mem[0] = 0xCAFEF00D
    w = [0x11111111 * (i + 1) for i in range(8)]
    tail18 = qt.pack(w[4])[:2].hex()
    cases = [
        ("-r alone: 4 bytes at 0", ["-r"], "00000000 ... cafef00d \n", [(0, 4)]),
        ("length 20 at 0x100", ["-r", "-o", "0x100", "-l", "20"],
         f"00000100 ... {w[0]:08x} {w[1]:08x} {w[2]:08x} {w[3]:08x} \n"
         f"00000110 ... {w[4]:08x} \n", [(0x100, 20)]),
        ("length 18: two trailing bytes", ["--read", "--offset=100", "--length=18"],
         f"00000100 ... {w[0]:08x} {w[1]:08x} {w[2]:08x} {w[3]:08x} \n"
         f"00000110 ... {tail18}\n", [(0x100, 20)]),
        ("length 16: full line, then the line end", ["-r", "-o", "100", "-l", "16"],
         f"00000100 ... {w[0]:08x} {w[1]:08x} {w[2]:08x} {w[3]:08x} \n\n", [(0x100, 16)]),
        ("length 7", ["-r", "-o", "104", "-l", "7"],
         f"00000104 ... {w[1]:08x} {qt.pack(w[2])[:3].hex()}\n", [(0x104, 8)]),
    ]
    for what, args, out, reads in cases:
        r = run(d, *args)
        expect(r, d, what, out, 0, [READ] * len(reads))
        eq([(q.words[0], q.out_len) for q in d.requests], reads, what + ": address, capacity")

    # A dump longer than one request.
    r = run(d, "-r", "-o", "0", "-l", "8200")
    lines = r.stdout.split("\n")
    eq((r.returncode, len(lines)), (0, 8200 // 16 + 2), "8200 bytes: lines")
    eq(lines[16], "00000100 ... " + " ".join(f"{x:08x}" for x in w[:4]) + " ",
       "8200 bytes: line for 0x100")
    eq(lines[-2], "00002000 ... 00000000 00000000 ", "8200 bytes: last words")
    eq([(q.words[0], q.out_len) for q in d.requests], [(0, 8192), (8192, 8)],
       "8200 bytes: two reads")

    r = run(d, "-r", refuse={READ: 5})
    expect(r, d, "refused read", "\nQuorLib_ReadMem Failed!\n", 1, [READ])


def writes(d):
    r = run(d, "-w", "-o", "0x20", "-v", "deadbeef")
    expect(r, d, "write", "00000020 ... deadbeef\n", 0, [WRITE])
    eq(d.requests[0].words, [0x20, 0xDEADBEEF], "write: address and value")
    eq(d.mem[0x20], 0xDEADBEEF, "write: stored")
    r = run(d, "--write", "--offset=0x1000")
    expect(r, d, "write without value", "00001000 ... 00000000\n", 0, [WRITE])
    r = run(d, "-w", "-v", "1", refuse={WRITE: 9})
    expect(r, d, "refused write", "Bad Entry!\n", 1, [WRITE])


def usage(d):
    word_msg = "\nMem offset must be word indexed (0x4, 0x8, 0xC, 0x10...)\n"
    cases = [
        (["-?"], HELP), (["--help"], HELP), (["-x"], HELP), (["-o"], HELP),
        ([], HELP),  # no action
        (["-r", "-l", "-1"], HELP), (["-r", "-l", "1048577"], HELP),
        (["-r", "-l", "0x10"], HELP), (["-r", "-o", "zz"], HELP), (["-w", "-v", "1g"], HELP),
        (["-r", "-o", "0x102"], word_msg), (["-w", "--offset=2"], word_msg),
        (["-r", "-w"], "Error: specified more than one instruction\n"),
        (["-w", "-r"], "Error: specified more than one instruction\n"),
    ]
    for args, out in cases:
        r = run(d, *args)
        # getopt names a bad option on stderr itself.
        expect(r, d, "usage " + " ".join(args), out, 1, [], err=None)
    r = run(d, "-i", "moca5", "-r")
    expect(r, d, "no daemon for -i", "Can't open device! err=-1.\n", 1)


def scripts(d):
    d.mem.clear()
    base = 0x100000
    d.mem.update({base + 4: 0x1234, base + 8: 0xABC, base + 0xC: 0x12FF, base + 0x14: 6,
                  base + 0x18: 4, base + 0x1C: 1})
    write_script(
        "// masked writes, compares and polls\n"    # 1 skipped
        "00000000 00000055 00000000 00000000\n"     # 2 write, no read
        "\n"                                        # 3 skipped
        "4 aa ff00 1 ....................\n"        # 4 masked write
        "00000008 00000abc 00000000 00000002\n"     # 5 compare: match
        "0000000c 0000ffff 000000ff 00000004\n"     # 6 compare: mismatch
        "00000010 00000000 00000000 00000003\n"     # 7 read only
        "not a transaction line\n"                  # 8 parse failure
        "00000014 00000005 00000000 00000005\n"     # 9 5: mismatch
        "00000014 00000007 00000000 00000005\n"     # 10 5: fine
        "00000018 00000005 00000000 00000006\n"     # 11 6: mismatch
        "00000018 00000003 00000000 00000006\n"     # 12 6: fine
        "f000001c 00000001 00000000 00000007\n"     # 13 poll: matches at once
        "00000020 00000001 00000000 00000007\n"     # 14 poll: never matches
        "0 0 0 8 ........................\n"        # 15 invalid: ends the script
        "00000000 00000077 00000000 00000000\n")    # 16 not run
    r = run(d, "-f", SCRIPT)
    out = (f"\nProcess transaction file: {SCRIPT}\n"
           "0006 DATA_MIS 0x04 @ 0x0000000c read 0x000012ff exp 0x0000ffff mask 0x000000ff\n"
           "Failed to parse line 8!\n"
           "0009 DATA_MIS 0x05 @ 0x00000014 read 0x00000006 exp 0x00000005 mask 0x00000000\n"
           "0011 DATA_MIS 0x06 @ 0x00000018 read 0x00000004 exp 0x00000005 mask 0x00000000\n"
           "0014 DATA_MIS 0x07 @ 0x00000020 read 0x00000000 exp 0x00000001 mask 0x00000000\n"
           "0015 addr:0x00000000 data:0x00000000 mask:0x00000000 trans:0x00000008\n"
           "Invalid Transaction at line 15!\n"
           f"\nScript process complete:\n    file_name: {SCRIPT}\n    num lines: 15\n"
           " num commands: 12\n\n")
    expect(r, d, "script", out, 0)
    reqs = [(q.command, q.words[0]) for q in d.requests]
    want = ([(WRITE, base), (READ, base + 4), (WRITE, base + 4)]
            + [(READ, base + a) for a in (8, 0xC, 0x10, 0x14, 0x14, 0x18, 0x18, 0x1C)]
            + [(READ, base + 0x20)] * 5001 + [(READ, base)])
    eq(len(reqs), len(want), "script: number of requests")
    check(reqs == want, "script: requests in order")
    eq(d.requests[0].words, [base, 0x55], "script: code 0 with zero mask writes data")
    eq(d.requests[2].words, [base + 4, 0x12AA], "script: code 1 keeps the masked bits")
    check(all(q.out_len == 4 for q in d.requests if q.command == READ), "script: word reads")
    eq(d.mem[base], 0x55, "script: line 16 not run")

    # A poll that matches after some tries; the last line lacks its line end.
    d.mem[base + 0x40] = 0
    reads = []

    def flip(addr):
        reads.append(addr)
        if len(reads) == 30:
            d.mem[base + 0x40] = 0x80
    d.on_read = flip
    write_script("00000040 00000080 00000000 00000007\n"
                 "00000044 00000001 00000000 00000000")
    r = run(d, "--file=" + SCRIPT)
    d.on_read = None
    expect(r, d, "poll until it matches",
           f"\nProcess transaction file: {SCRIPT}\n"
           f"\nScript process complete:\n    file_name: {SCRIPT}\n    num lines: 1\n"
           " num commands: 1\n\n", 0, [READ] * 30)
    check(base + 0x44 not in d.mem, "last line without a line end is not run")

    # Failures: a refused read ends the script, a refused write does not.
    write_script("00000008 00000abc 00000000 00000002\n"
                 "00000000 00000001 00000000 00000000\n"
                 "00000008 00000abc 00000000 00000002\n")
    r = run(d, "-f", SCRIPT, refuse={WRITE: 3})
    expect(r, d, "script with a refused write",
           f"\nProcess transaction file: {SCRIPT}\nQuorLib_WriteMem Failed at line 2!\n"
           f"\nScript process complete:\n    file_name: {SCRIPT}\n    num lines: 3\n"
           " num commands: 3\n\n", 1, [READ, WRITE, READ])
    r = run(d, "-f", SCRIPT, refuse={READ: 3})
    expect(r, d, "script with a refused read",
           f"\nProcess transaction file: {SCRIPT}\nQuorLib_ReadMem Failed at line 1!\n"
           f"\nScript process complete:\n    file_name: {SCRIPT}\n    num lines: 1\n"
           " num commands: 1\n\n", 1, [READ])
    r = run(d, "-f", qt.SCRATCH + "/missing.txt")
    expect(r, d, "missing script",
           f"Couldn't open script file: {qt.SCRATCH}/missing.txt\n", 1, [])

    # Lines longer than one read are taken in 254-character pieces.
    write_script("0" * 250 + "8 55 0 0" + "\n" + "00000000 00000066 00000000 00000000\n")
    r = run(d, "-f", SCRIPT)
    eq(r.returncode, 0, "long line: status")
    check("num lines: 3\n" in r.stdout, "long line: counted as two reads: " + r.stdout)
    eq(d.mem[base], 0x66, "long line: following line runs")


def main():
    qt.setup_namespace()
    d = qt.Daemon("moca0")
    dumps(d)
    writes(d)
    usage(d)
    scripts(d)
    d.close()
    vxtest.finish()


main()
