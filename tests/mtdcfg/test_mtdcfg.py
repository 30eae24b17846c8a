"""mtdcfg end to end: the real binary against a regular file standing in for
the flash partition, inside a private mount namespace.

/dev and /tmp are private tmpfs mounts (with /dev/null and /dev/zero bound
back), "/dev/mtd-moca-config" is a regular file, /tmp/moca is a tmpfs, and a
test `mtd` first in PATH erases by filling the partition with 0xff bytes.
The real `dd` copies; a few cases put a misbehaving `dd` in front of it.
"""
import os
import shutil
import struct
import subprocess

import vxtest
from vxtest import check, eq

MTD = "/dev/mtd-moca-config"
ARCHIVE = "/tmp/moca/config-to-save.tar.gz"
PART_SIZE = 65536
PROG = os.path.join(vxtest.BIN, "mtdcfg")

SCRATCH = "/tmp/vxt"
TOOLS = SCRATCH + "/bin"
MTD_LOG = SCRATCH + "/mtd.log"
REAL_DD = shutil.which("dd")
BASE_PATH = os.environ.get("PATH", "/usr/bin:/bin")


def word_format():
    """struct format of the length word: the target's byte order, taken
    from the program's ELF header (the device build is big-endian)."""
    with open(PROG, "rb") as f:
        ident = f.read(6)
    return ">I" if ident[5] == 2 else "<I"


WORD = word_format()


def setup_namespace():
    vxtest.private_tmp()
    os.makedirs(SCRATCH + "/olddev")
    vxtest.bind("/dev", SCRATCH + "/olddev")
    vxtest.mount_tmpfs("/dev")
    for node in ("null", "zero"):
        open("/dev/" + node, "w").close()
        vxtest.bind(SCRATCH + "/olddev/" + node, "/dev/" + node)
    subprocess.run(["umount", "-l", SCRATCH + "/olddev"], check=True)
    vxtest.mount_tmpfs("/tmp/moca")
    os.makedirs(TOOLS)
    tool("mtd", f"""#!/bin/sh
# mtd erase DEV: erases the partition, i.e. fills it with 0xff bytes.
echo "mtd $*" >> {MTD_LOG}
[ "$1" = erase ] || exit 1
[ -z "$MTD_FAIL" ] || exit 1
head -c {PART_SIZE} /dev/zero | tr '\\000' '\\377' > "$2"
""")
    # Replacement dd programs, each in its own folder put before TOOLS.
    dd_variant("dd-fail", "#!/bin/sh\necho 'dd: write error' >&2\nexit 1\n")
    # Copies, then a bit flips in the copied data, as a bad flash cell would.
    dd_variant("dd-corrupt", f"""#!/bin/sh
{REAL_DD} "$@" || exit
printf X | {REAL_DD} of={MTD} bs=1 seek=20 conv=notrunc 2>/dev/null
""")
    # Claims success after copying only 10 bytes.
    dd_variant("dd-short", f"""#!/bin/bash
args=("${{@/#count=*/count=10}}")
{REAL_DD} "${{args[@]}}"
""")


def tool(name, text, folder=TOOLS):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def dd_variant(folder, text):
    os.makedirs(os.path.join(SCRATCH, folder))
    tool("dd", text, os.path.join(SCRATCH, folder))


def mtdcfg(*args, dd=None, env=None):
    path = TOOLS + ":" + BASE_PATH
    if dd:
        path = os.path.join(SCRATCH, dd) + ":" + path
    e = {"PATH": path}
    e.update(env or {})
    return vxtest.run("mtdcfg", *args, env=e)


def reset(partition=b"\xff" * PART_SIZE, archive=None):
    """Fresh partition contents (None: no partition), archive, mtd log."""
    for p in (MTD, ARCHIVE, MTD_LOG):
        if os.path.exists(p):
            os.unlink(p)
    open(MTD_LOG, "w").close()
    if partition is not None:
        with open(MTD, "wb") as f:
            f.write(partition)
    if archive is not None:
        with open(ARCHIVE, "wb") as f:
            f.write(archive)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def mtd_log():
    return read(MTD_LOG).decode()


def archive_bytes(n):
    return bytes((i * 7 + 3) & 0xFF for i in range(n))


def stored(archive):
    """Partition contents after a good save of ARCHIVE."""
    return struct.pack(WORD, len(archive)) + b"\xff" * 12 + archive


SAVE_LINES = ("File len: {n}\n"
              f"EXECUTE Command: mtd erase {MTD}\n"
              f"EXECUTE Command: dd if={ARCHIVE} of={MTD} bs=1 seek=16 count={{n}}\n")
OUTPUT_LINES = ("File Len: 0x{n:x} = {n}\n"
                f"EXECUTE Command: dd if={MTD} of={ARCHIVE} bs=1 skip=16 count={{n}}\n")


def test_help():
    usage = ("usage:\n"
             f"{PROG}  save_config_file\n"
             f"\t  Save configuration files into flash partition {MTD}\n"
             f"{PROG}  output_config_file\n"
             f"\t  Output configuration files into directory {ARCHIVE}\n")
    reset(archive=b"abc")
    for args in ([], ["save_config_file", "output_config_file"], ["save"],
                 ["save_config_fil"], ["output_config_fil"], ["restore"], [""]):
        r = mtdcfg(*args)
        eq(r.stdout, usage, f"help for {args}")
        eq(r.returncode, 1, f"exit status of help for {args}")
    eq(mtd_log(), "", "help runs no utility")
    eq(read(MTD), b"\xff" * PART_SIZE, "help leaves the partition alone")


def test_round_trip():
    archive = archive_bytes(1000)
    reset(archive=archive)
    r = mtdcfg("save_config_file")
    eq(r.stdout, SAVE_LINES.format(n=1000), "save output")
    eq(r.returncode, 0, "save exit status")
    eq(mtd_log(), f"mtd erase {MTD}\n", "save erases the partition once")
    part = read(MTD)
    eq(part[:4], struct.pack(WORD, 1000), "length word in the target's byte order")
    eq(part[4:16], b"\xff" * 12, "header bytes 4..15 left erased")
    eq(part[16:1016], archive, "archive bytes from offset 16")

    os.unlink(ARCHIVE)
    r = mtdcfg("output_config_file")
    eq(r.stdout, OUTPUT_LINES.format(n=1000), "output output")
    eq(r.returncode, 0, "output exit status")
    eq(read(ARCHIVE), archive, "restored archive equals the saved one")
    eq(read(MTD), part, "output leaves the partition as it was")


def test_prefix_matching():
    archive = archive_bytes(50)
    reset(archive=archive)
    r = mtdcfg("save_config_file_and_more")
    eq((r.stdout, r.returncode), (SAVE_LINES.format(n=50), 0), "longer word selects save")
    eq(read(MTD)[:66], stored(archive), "longer word saved the archive")
    os.unlink(ARCHIVE)
    r = mtdcfg("output_config_filesXYZ")
    eq((r.stdout, r.returncode), (OUTPUT_LINES.format(n=50), 0), "longer word selects output")
    eq(read(ARCHIVE), archive, "longer word restored the archive")


def test_no_archive():
    pattern = bytes(range(256)) * (PART_SIZE // 256)
    reset(partition=pattern)
    r = mtdcfg("save_config_file")
    eq((r.stdout, r.returncode), ("Seems no file to save!\n", 0), "save without archive")
    eq(mtd_log(), "", "no erase without an archive")
    eq(read(MTD), pattern, "partition untouched without an archive")

    reset(partition=pattern, archive=b"")
    r = mtdcfg("save_config_file")
    eq((r.stdout, r.returncode), ("Seems no file to save!\n", 0), "save of an empty archive")
    eq(read(MTD), pattern, "partition untouched for an empty archive")


def test_erased_partition():
    reset()
    r = mtdcfg("output_config_file")
    eq(r.stdout, "File Len: 0xffffffff = -1\nSeems no file to read!\n", "output of erased flash")
    eq(r.returncode, 0, "erased flash is not a failure")
    check(not os.path.exists(ARCHIVE), "no archive written from erased flash")


def test_missing_or_short_partition():
    # Save stops at the open; output goes on to read the length word, which
    # fails too.
    for cmd, out in (("save_config_file", f"Open mtd {MTD} error!\n"),
                     ("output_config_file", f"Open mtd {MTD} error!\nRead mtd {MTD} error!\n")):
        reset(partition=None, archive=b"abc")
        r = mtdcfg(cmd)
        eq((r.stdout, r.returncode), (out, 1), f"{cmd} without partition")
        eq(mtd_log(), "", f"{cmd} without partition runs nothing")
        eq(read(ARCHIVE), b"abc", f"{cmd} without partition leaves the archive alone")
    for content in (b"", b"\x00\x01\x02"):
        reset(partition=content)
        r = mtdcfg("output_config_file")
        eq((r.stdout, r.returncode), (f"Read mtd {MTD} error!\n", 1),
           f"output from a {len(content)}-byte partition")


def test_failed_save_leaves_no_header():
    """A copy that fails or does not read back leaves an erased partition:
    the old archive is gone, but nothing claims bytes that are not there."""
    old = archive_bytes(300)
    new = bytes(reversed(archive_bytes(700)))
    for dd in ("dd-fail", "dd-corrupt"):
        reset(partition=stored(old) + b"\xff" * (PART_SIZE - 316), archive=new)
        r = mtdcfg("save_config_file", dd=dd)
        eq(r.stdout, SAVE_LINES.format(n=700) + f"Copy to mtd {MTD} failed!\n", f"save with {dd}")
        eq(r.returncode, 1, f"save with {dd} fails")
        eq(read(MTD)[:16], b"\xff" * 16, f"header stays erased after {dd}")
        r = mtdcfg("output_config_file")
        eq(r.stdout, "File Len: 0xffffffff = -1\nSeems no file to read!\n",
           f"after {dd} the partition holds no archive")


def test_failed_erase_keeps_old_archive():
    old = archive_bytes(300)
    image = stored(old) + b"\xff" * (PART_SIZE - 316)
    reset(partition=image, archive=archive_bytes(10))
    r = mtdcfg("save_config_file", env={"MTD_FAIL": "1"})
    eq(r.stdout, f"File len: 10\nEXECUTE Command: mtd erase {MTD}\nErase mtd {MTD} failed!\n",
       "save with a failing erase")
    eq(r.returncode, 1, "failing erase fails the save")
    eq(read(MTD), image, "failing erase: no copy over the old archive")


def test_failed_output():
    archive = archive_bytes(400)
    image = stored(archive) + b"\xff" * (PART_SIZE - 416)
    for dd in ("dd-fail", "dd-short"):
        reset(partition=image, archive=b"stale")
        r = mtdcfg("output_config_file", dd=dd)
        eq(r.stdout, OUTPUT_LINES.format(n=400) + f"Copy from mtd {MTD} failed!\n",
           f"output with {dd}")
        eq(r.returncode, 1, f"output with {dd} fails")
        check(not os.path.exists(ARCHIVE), f"no partial archive left after {dd}")


def test_length_bounds():
    """The length word must fit the partition behind the 16-byte header."""
    fits = PART_SIZE - 16
    body = archive_bytes(fits)
    for word, ok in ((fits, True), (fits + 1, False), (0x80000000, False), (0xfffffffe, False)):
        reset(partition=struct.pack(WORD, word) + b"\xff" * 12 + body)
        r = mtdcfg("output_config_file")
        signed = word - (1 << 32) if word >= 0x80000000 else word
        head = f"File Len: 0x{word:x} = {signed}\n"
        if ok:
            eq(r.stdout, OUTPUT_LINES.format(n=word), f"length {word:#x} accepted")
            eq(r.returncode, 0, f"length {word:#x} exit status")
            eq(read(ARCHIVE), body, f"length {word:#x} restored")
        else:
            eq(r.stdout, head + f"Bad length in mtd {MTD}!\n", f"length {word:#x} refused")
            eq(r.returncode, 1, f"length {word:#x} exit status")
            check(not os.path.exists(ARCHIVE), f"length {word:#x} copies nothing")


def main():
    setup_namespace()
    for name, fn in list(globals().items()):
        if name.startswith("test_") and callable(fn):
            print("--", name)
            fn()
    vxtest.finish()


if __name__ == "__main__":
    main()
