"""quorfwupd end to end: firmware images loaded by the real program into
the daemon stand-in over the real socket, in private mount and network
namespaces."""
import os

import quortest as qt
import vxtest
from quortest import CMD
from vxtest import check, eq

HELP = ("Usage: quorfwupd [OPTION]...\n\nOptions:\n"
        "-i <iface>                 Selects Quor interface to use\n"
        "-L                         Lists all Quor interfaces\n"
        "-f, --file=FILENAME        SOC firmware image to update\n")
FW, RESET = CMD["firmware"], CMD["reset"]


def image(name, size):
    path = os.path.join(qt.SCRATCH, name)
    with open(path, "wb") as f:
        f.write(bytes((i * 13 + 5) & 0xFF for i in range(size)))
    return path


def run(sim, *args):
    sim.mark()
    r = vxtest.run("quorfwupd", *args)
    sim.take()
    return r


def expect(r, sim, what, err, status, cmds):
    eq(r.stdout, "", what + ": stdout")
    if err is not None:
        eq(r.stderr, err, what + ": stderr")
    eq(r.returncode, status, what + ": exit status")
    eq([hex(c) for c in sim.cmds()], [hex(c) for c in cmds], what + ": requests")


def main():
    qt.setup_namespace()
    received = qt.SCRATCH + "/received.bin"
    sim = qt.Sim("moca0", "--firmware", received)
    sim1 = qt.Sim("moca1")

    # Good transfers: chunk sizes, content, then one reset.
    for size, chunks in ((10000, [4096, 4096, 1808]), (4096, [4096]), (1, [1]),
                         (8193, [4096, 4096, 1])):
        path = image(f"fw{size}.bin", size)
        sim = qt.restart(sim, "--firmware", received)
        r = run(sim, "-f", path)
        what = f"{size}-byte image"
        expect(r, sim, what, "", 0, [FW] * len(chunks) + [RESET])
        eq([len(q.payload) for q in sim.requests[:-1]], chunks, what + ": chunks")
        with open(path, "rb") as f, open(received, "rb") as g:
            check(f.read() == g.read(), what + ": the daemon received the image in order")
        eq((sim.requests[-1].words, len(sim.requests[-1].payload)), ([0], 4),
           what + ": reset with immediate 0")

    r = run(sim, "-f", image("empty.bin", 0))
    expect(r, sim, "empty image: only the reset", "", 0, [RESET])

    r = run(sim1, "-i", "moca1", "-f", image("fw.bin", 100))
    expect(r, sim1, "-i moca1", "", 0, [FW, RESET])

    # Unreadable images: reported, nothing sent.
    missing = qt.SCRATCH + "/missing.bin"
    r = run(sim, "-f", missing)
    expect(r, sim, "missing image",
           f"Can't read firmware image {missing}: No such file or directory\n", 1, [])
    r = run(sim, "-f", qt.SCRATCH)
    expect(r, sim, "directory as image",
           f"Can't read firmware image {qt.SCRATCH}: Is a directory\n", 1, [])

    # Refusals: a failed transfer sends no reset; a failed reset is reported.
    path = image("fw10000.bin", 10000)
    sim = qt.restart(sim, "--refuse", f"{FW}=7")
    r = run(sim, "-f", path)
    expect(r, sim, "chunks refused", "Firmware transfer failed, err=7\n", 1, [FW] * 3)
    # One refused chunk fails the run wherever it stands, even when the last
    # chunk is taken; the rest of the image still goes out, no reset follows.
    for nth in (1, 2, 3):
        sim = qt.restart(sim, "--refuse", f"{FW}@{nth}=7")
        r = run(sim, "-f", path)
        expect(r, sim, f"chunk {nth} of 3 refused", "Firmware transfer failed, err=7\n", 1, [FW] * 3)
    sim = qt.restart(sim, "--refuse", f"{FW}@2=7", "--refuse", f"{FW}@3=9")
    r = run(sim, "-f", path)
    expect(r, sim, "the first refusal is the one reported", "Firmware transfer failed, err=7\n", 1, [FW] * 3)
    sim = qt.restart(sim, "--malformed", f"{FW}=short")
    r = run(sim, "-f", path)
    expect(r, sim, "garbled chunk reply stops the transfer",
           "Firmware transfer failed, err=-1\n", 1, [FW])
    sim = qt.restart(sim, "--refuse", f"{RESET}=2")
    r = run(sim, "-f", path)
    expect(r, sim, "reset refused", "Device reset failed, err=2\n", 1, [FW] * 3 + [RESET])

    # Usage.
    for args in ([], ["-?"], ["-x"], ["-f"], ["--file=" + path], ["-i", "moca0"]):
        r = run(sim, *args)
        expect(r, sim, "usage " + " ".join(args), None, 1, [])
        check(r.stderr.endswith(HELP), "usage %s: help on stderr: %r" % (args, r.stderr))
    r = run(sim, "-i", "moca4", "-f", path)
    eq((r.stdout, r.returncode, sim.cmds()), ("Can't open device! err=-1.\n", 1, []),
       "no daemon for -i")
    r = run(sim, "-L")
    eq((r.stdout, r.returncode, sim.cmds()), ("moca0\nmoca1\n", 0, []), "-L")
    sim.stop()
    sim1.stop()
    vxtest.finish()


main()
