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


def run(sim, *args):
    sim.mark()
    r = vxtest.run("quormem", *args, timeout=120)
    sim.take()
    return r


def expect(r, sim, what, out, status, cmds=None, err=""):
    eq(r.stdout, out, what + ": stdout")
    if err is not None:
        eq(r.stderr, err, what + ": stderr")
    eq(r.returncode, status, what + ": exit status")
    if cmds is not None:
        eq([hex(c) for c in sim.cmds()], [hex(c) for c in cmds], what + ": requests")


def mem_flags(mem):
    return [a for k, v in mem.items() for a in ("--mem", f"0x{k:x}=0x{v:x}")]


def peek(sim, addr):
    status, reply = sim.query(READ, qt.pack(addr), 4)
    return qt.words(reply)[0]


def write_script(text):
    with open(SCRIPT, "w") as f:
        f.write(text)


def dumps(sim):
    w = [0x11111111 * (i + 1) for i in range(8)]
    mem = {0x100 + 4 * i: w[i] for i in range(8)}
    mem[0] = 0xCAFEF00D
    sim = qt.restart(sim, *mem_flags(mem))
    cases = [
        ("-r alone: 4 bytes at 0", ["-r"], "00000000 ... cafef00d \n", [(0, 4)]),
        ("length 20 at 0x100", ["-r", "-o", "0x100", "-l", "20"],
         f"00000100 ... {w[0]:08x} {w[1]:08x} {w[2]:08x} {w[3]:08x} \n"
         f"00000110 ... {w[4]:08x} \n", [(0x100, 20)]),
        ("length 18: two trailing bytes", ["--read", "--offset=100", "--length=18"],
         f"00000100 ... {w[0]:08x} {w[1]:08x} {w[2]:08x} {w[3]:08x} \n"
         f"00000110 ... {qt.pack(w[4])[:2].hex()}\n", [(0x100, 20)]),
        ("length 16: full line, then the line end", ["-r", "-o", "100", "-l", "16"],
         f"00000100 ... {w[0]:08x} {w[1]:08x} {w[2]:08x} {w[3]:08x} \n\n", [(0x100, 16)]),
        ("length 7", ["-r", "-o", "104", "-l", "7"],
         f"00000104 ... {w[1]:08x} {qt.pack(w[2])[:3].hex()}\n", [(0x104, 8)]),
    ]
    for what, args, out, reads in cases:
        r = run(sim, *args)
        expect(r, sim, what, out, 0, [READ] * len(reads))
        eq([(q.words[0], q.out_len) for q in sim.requests], reads, what + ": address, capacity")

    # A dump longer than one request.
    r = run(sim, "-r", "-o", "0", "-l", "8200")
    lines = r.stdout.split("\n")
    eq((r.returncode, len(lines)), (0, 8200 // 16 + 2), "8200 bytes: lines")
    eq(lines[16], "00000100 ... " + " ".join(f"{x:08x}" for x in w[:4]) + " ",
       "8200 bytes: line for 0x100")
    eq(lines[-2], "00002000 ... 00000000 00000000 ", "8200 bytes: last words")
    eq([(q.words[0], q.out_len) for q in sim.requests], [(0, 8192), (8192, 8)],
       "8200 bytes: two reads")

    sim = qt.restart(sim, "--refuse", f"{READ}=5")
    r = run(sim, "-r")
    expect(r, sim, "refused read", "\nQuorLib_ReadMem Failed!\n", 1, [READ])
    sim = qt.restart(sim, "--malformed", f"{READ}=length")
    r = run(sim, "-r", "-l", "8")
    expect(r, sim, "garbled read reply", "\nQuorLib_ReadMem Failed!\n", 1, [READ])
    return sim


def writes(sim):
    sim = qt.restart(sim)
    r = run(sim, "-w", "-o", "0x20", "-v", "deadbeef")
    expect(r, sim, "write", "00000020 ... deadbeef\n", 0, [WRITE])
    eq(sim.requests[0].words, [0x20, 0xDEADBEEF], "write: address and value")
    eq(peek(sim, 0x20), 0xDEADBEEF, "write: stored")
    r = run(sim, "--write", "--offset=0x1000")
    expect(r, sim, "write without value", "00001000 ... 00000000\n", 0, [WRITE])
    sim = qt.restart(sim, "--refuse", f"{WRITE}=9")
    r = run(sim, "-w", "-v", "1")
    expect(r, sim, "refused write", "Bad Entry!\n", 1, [WRITE])
    return sim


def usage(sim):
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
        r = run(sim, *args)
        # getopt names a bad option on stderr itself.
        expect(r, sim, "usage " + " ".join(args), out, 1, [], err=None)
    r = run(sim, "-i", "moca5", "-r")
    expect(r, sim, "no daemon for -i", "Can't open device! err=-1.\n", 1)
    r = run(sim, "-L")
    expect(r, sim, "-L", "moca0\n", 0, [])


def scripts(sim):
    base = 0x100000
    sim = qt.restart(sim, *mem_flags({base + 4: 0x1234, base + 8: 0xABC, base + 0xC: 0x12FF,
                                      base + 0x14: 6, base + 0x18: 4, base + 0x1C: 1}))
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
    r = run(sim, "-f", SCRIPT)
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
    expect(r, sim, "script", out, 0)
    reqs = [(q.command, q.words[0]) for q in sim.requests]
    want = ([(WRITE, base), (READ, base + 4), (WRITE, base + 4)]
            + [(READ, base + a) for a in (8, 0xC, 0x10, 0x14, 0x14, 0x18, 0x18, 0x1C)]
            + [(READ, base + 0x20)] * 5001 + [(READ, base)])
    eq(len(reqs), len(want), "script: number of requests")
    check(reqs == want, "script: requests in order")
    eq(sim.requests[0].words, [base, 0x55], "script: code 0 with zero mask writes data")
    eq(sim.requests[2].words, [base + 4, 0x12AA], "script: code 1 keeps the masked bits")
    check(all(q.out_len == 4 for q in sim.requests if q.command == READ), "script: word reads")
    eq(peek(sim, base), 0x55, "script: line 16 not run")

    # The last line lacks its line end: read, counted nowhere, not run.
    write_script("00000040 00000000 00000000 00000007\n"
                 "00000044 00000001 00000000 00000000")
    r = run(sim, "--file=" + SCRIPT)
    expect(r, sim, "last line without a line end",
           f"\nProcess transaction file: {SCRIPT}\n"
           f"\nScript process complete:\n    file_name: {SCRIPT}\n    num lines: 1\n"
           " num commands: 1\n\n", 0, [READ])

    # Lines longer than one read are taken in 254-character pieces.
    write_script("0" * 250 + "8 55 0 0" + "\n" + "00000000 00000066 00000000 00000000\n")
    r = run(sim, "-f", SCRIPT)
    eq(r.returncode, 0, "long line: status")
    check("num lines: 3\n" in r.stdout, "long line: counted as two reads: " + r.stdout)
    eq(peek(sim, base), 0x66, "long line: following line runs")

    # Failures: a refused read ends the script, a refused write does not.
    write_script("00000008 00000abc 00000000 00000002\n"
                 "00000000 00000001 00000000 00000000\n"
                 "00000008 00000abc 00000000 00000002\n")
    sim = qt.restart(sim, "--mem", f"{base + 8}=0xabc", "--refuse", f"{WRITE}=3")
    r = run(sim, "-f", SCRIPT)
    expect(r, sim, "script with a refused write",
           f"\nProcess transaction file: {SCRIPT}\nQuorLib_WriteMem Failed at line 2!\n"
           f"\nScript process complete:\n    file_name: {SCRIPT}\n    num lines: 3\n"
           " num commands: 3\n\n", 1, [READ, WRITE, READ])
    sim = qt.restart(sim, "--refuse", f"{READ}=3")
    r = run(sim, "-f", SCRIPT)
    expect(r, sim, "script with a refused read",
           f"\nProcess transaction file: {SCRIPT}\nQuorLib_ReadMem Failed at line 1!\n"
           f"\nScript process complete:\n    file_name: {SCRIPT}\n    num lines: 1\n"
           " num commands: 1\n\n", 1, [READ])
    r = run(sim, "-f", qt.SCRATCH + "/missing.txt")
    expect(r, sim, "missing script",
           f"Couldn't open script file: {qt.SCRATCH}/missing.txt\n", 1, [])
    return sim


def main():
    qt.setup_namespace()
    sim = qt.Sim("moca0")
    sim = dumps(sim)
    sim = writes(sim)
    usage(sim)
    sim = scripts(sim)
    sim.stop()
    vxtest.finish()


main()
