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


def run(d, *args, refuse=None, refuse_after=None):
    d.refuse = refuse or {}
    d.refuse_after = refuse_after or {}
    d.clear()
    return vxtest.run("quorfwupd", *args)


def expect(r, d, what, err, status, cmds):
    eq(r.stdout, "", what + ": stdout")
    if err is not None:
        eq(r.stderr, err, what + ": stderr")
    eq(r.returncode, status, what + ": exit status")
    eq([hex(c) for c in d.cmds()], [hex(c) for c in cmds], what + ": requests")


def main():
    qt.setup_namespace()
    d = qt.Daemon("moca0")
    d1 = qt.Daemon("moca1")

    # Good transfers: chunk sizes, content, then one reset.
    for size, chunks in ((10000, [4096, 4096, 1808]), (4096, [4096]), (1, [1]),
                         (8193, [4096, 4096, 1])):
        path = image(f"fw{size}.bin", size)
        r = run(d, "-f", path)
        what = f"{size}-byte image"
        expect(r, d, what, "", 0, [FW] * len(chunks) + [RESET])
        eq([len(q.payload) for q in d.requests[:-1]], chunks, what + ": chunks")
        with open(path, "rb") as f:
            check(b"".join(q.payload for q in d.requests[:-1]) == f.read(),
                  what + ": chunks carry the image in order")
        eq((d.requests[-1].words, len(d.requests[-1].payload)), ([0], 4),
           what + ": reset with immediate 0")

    r = run(d, "-f", image("empty.bin", 0))
    expect(r, d, "empty image: only the reset", "", 0, [RESET])

    r = run(d1, "-i", "moca1", "-f", image("fw.bin", 100))
    expect(r, d1, "-i moca1", "", 0, [FW, RESET])

    # Unreadable images: reported, nothing sent.
    missing = qt.SCRATCH + "/missing.bin"
    r = run(d, "-f", missing)
    expect(r, d, "missing image",
           f"Can't read firmware image {missing}: No such file or directory\n", 1, [])
    r = run(d, "-f", qt.SCRATCH)
    expect(r, d, "directory as image",
           f"Can't read firmware image {qt.SCRATCH}: Is a directory\n", 1, [])

    # Refusals: a failed transfer sends no reset; a failed reset is reported.
    path = image("fw10000.bin", 10000)
    r = run(d, "-f", path, refuse={FW: 7})
    expect(r, d, "every chunk refused", "Firmware transfer failed, err=7\n", 1, [FW] * 3)
    r = run(d, "-f", path, refuse={FW: 7}, refuse_after={FW: 2})
    expect(r, d, "last chunk refused", "Firmware transfer failed, err=7\n", 1, [FW] * 3)
    r = run(d, "-f", path, refuse={RESET: 2})
    expect(r, d, "reset refused", "Device reset failed, err=2\n", 1, [FW] * 3 + [RESET])

    # Usage.
    for args in ([], ["-?"], ["-x"], ["-f"], ["--file=" + path], ["-i", "moca0"]):
        r = run(d, *args)
        expect(r, d, "usage " + " ".join(args), None, 1, [])
        check(r.stderr.endswith(HELP), "usage %s: help on stderr: %r" % (args, r.stderr))
    r = run(d, "-i", "moca4", "-f", path)
    eq((r.stdout, r.returncode, d.cmds()), ("Can't open device! err=-1.\n", 1, []),
       "no daemon for -i")
    r = vxtest.run("quorfwupd", "-L")
    eq((r.stdout, r.returncode), ("moca0\nmoca1\n", 0), "-L")
    d.close()
    d1.close()
    vxtest.finish()


main()
