#!/usr/bin/env python3
"""The install rules and packages of one build, as a user meets them.

test_packaging.py host CMAKE CPACK
test_packaging.py device CMAKE CPACK CC CXX

host (plain host build): `cmake --install` gives the device programs,
libquor, the host tools and the simulators, nothing else; cpack gives the
packages vexil-tools and vexil-sim with exactly their files; both install
with dpkg (in this private mount namespace, over overlays of /usr, /var and
/etc, so the machine is untouched): vxctl and vxwire run from PATH, man
finds their pages, tshark loads the dissector without being told where it
is, hwsim-console preloads the installed simulator; both remove cleanly.

device (MIPS build): the device component is exactly the seven programs,
libquor and its headers, all MIPS32 big-endian; the headers compile as C
and link against the installed library; the full install adds only the
simulators; cpack gives one package, vexil-device (Architecture mips),
with exactly the device files, stripped.
"""
import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import vxtest
from vxtest import check, eq

MODE, CMAKE, CPACK = sys.argv[1:4]
BUILD = vxtest.BUILD
VERSION = "1.0.0-1"

PROGRAMS = ["vxagent", "quorcfg", "quorrst", "quormem", "quorfwupd", "quorhwtst", "mtdcfg"]
DEVICE = {"usr/sbin/" + p for p in PROGRAMS} | {
    "usr/lib/libquor.a", "usr/include/QuorLib.h", "usr/include/QuorApiLio.h"}
SIM = {"usr/bin/quord", "usr/lib/vexil/libhwsim.so"}


def sh(*argv, env=None, cwd=None, timeout=300):
    e = dict(os.environ)
    if env:
        e.update(env)
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, env=e, cwd=cwd,
                          timeout=timeout)


def ok(r, what):
    check(r.returncode == 0, "%s: exit %d\n%s%s" % (what, r.returncode, r.stdout[-2000:], r.stderr[-2000:]))
    return r.returncode == 0


def tree(root):
    """Every file and symlink under root, as paths relative to it."""
    out = set()
    for d, _, files in os.walk(root):
        for f in files:
            out.add(os.path.relpath(os.path.join(d, f), root))
    return out


def install(stage, *extra):
    shutil.rmtree(stage, ignore_errors=True)
    ok(sh(CMAKE, "--install", BUILD, "--prefix", "/usr", *extra, env={"DESTDIR": stage}),
       "cmake --install %s" % " ".join(extra))
    return tree(stage)


def packages(out):
    """Runs cpack into out; returns {package name: .deb path}."""
    ok(sh(CPACK, "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out, timeout=600), "cpack")
    debs = {}
    for p in sorted(glob.glob(os.path.join(out, "*.deb"))):
        debs[os.path.basename(p).split("_")[0]] = p
    return debs


def deb_files(deb):
    """The files (not directories) dpkg-deb -c lists, without the leading ./"""
    r = sh("dpkg-deb", "-c", deb)
    ok(r, "dpkg-deb -c " + deb)
    return {line.split(None, 5)[5].split(" -> ")[0].removeprefix("./")
            for line in r.stdout.splitlines() if not line.startswith("d")}


def deb_field(deb, name):
    return sh("dpkg-deb", "-f", deb, name).stdout.strip()


def check_deb(deb, name, arch, want):
    eq(os.path.basename(deb), "%s_%s_%s.deb" % (name, VERSION, arch), name + " file name")
    eq(deb_files(deb), want, name + " lists exactly its files")
    eq(deb_field(deb, "Package"), name, name + " Package")
    eq(deb_field(deb, "Architecture"), arch, name + " Architecture")
    check(re.search(r"\blibc6\b", deb_field(deb, "Depends")), name + " depends on the C library: "
          + deb_field(deb, "Depends"))


# ---- ELF headers --------------------------------------------------------------

def elf_header(data):
    """(class, data encoding, machine, type) of an ELF image, or None."""
    if data[:4] != b"\x7fELF" or len(data) < 20:
        return None
    big = data[5] == 2
    e_type, e_machine = struct.unpack((">" if big else "<") + "HH", data[16:20])
    return data[4], data[5], e_machine, e_type


def section_names(data):
    """Names of the sections of a 32-bit big-endian ELF image."""
    shoff, = struct.unpack(">I", data[32:36])
    shentsize, shnum, shstrndx = struct.unpack(">HHH", data[46:52])

    def sh_at(i):
        return struct.unpack(">IIIIII", data[shoff + i * shentsize:shoff + i * shentsize + 24])

    strtab = sh_at(shstrndx)
    names = data[strtab[4]:strtab[4] + strtab[5]]
    return {names[s[0]:names.index(b"\0", s[0])].decode() for s in map(sh_at, range(shnum))}


def ar_members(data):
    """(name, bytes) of each member of a System V ar archive."""
    out, pos = [], 8
    while pos + 60 <= len(data):
        name, size = data[pos:pos + 16].decode().strip(), int(data[pos + 48:pos + 58])
        out.append((name, data[pos + 60:pos + 60 + size]))
        pos += 60 + size + (size & 1)
    return out


MIPS_BE = (1, 2, 8)  # ELFCLASS32, ELFDATA2MSB, EM_MIPS


def check_mips(path, what, types=(2, 3)):
    data = open(path, "rb").read()
    h = elf_header(data)
    check(h is not None and h[:3] == MIPS_BE and h[3] in types,
          "%s is a MIPS32 big-endian ELF (class, data, machine, type = %r)" % (what, h))
    return data


def check_mips_archive(path, what):
    data = open(path, "rb").read()
    check(data[:8] == b"!<arch>\n", what + " is an ar archive")
    objs = [(n, m) for n, m in ar_members(data) if n.endswith(".o/") or n.endswith(".o")]
    check(len(objs) > 0, what + " has objects")
    for n, m in objs:
        h = elf_header(m)
        check(h is not None and h[:3] == MIPS_BE and h[3] == 1, "%s(%s) is a MIPS32 big-endian object" % (what, n))


# ---- device build --------------------------------------------------------------

def device(tmp):
    stage = os.path.join(tmp, "staging")
    got = install(stage, "--component", "device")
    eq(got, DEVICE, "device component: the seven programs, libquor and its headers")
    for p in PROGRAMS:
        path = os.path.join(stage, "usr/sbin", p)
        check_mips(path, p)
        check(os.stat(path).st_mode & 0o777 == 0o755, p + " is installed rwxr-xr-x")
    check_mips_archive(os.path.join(stage, "usr/lib/libquor.a"), "libquor.a")

    # The installed headers are complete and C: a C program built against the
    # staged tree alone compiles and links.
    cc, cxx = sys.argv[4:6]
    src = os.path.join(tmp, "use.c")
    with open(src, "w") as f:
        f.write("#include <QuorLib.h>\n"
                "int main(void) { QuorIf q; return QuorLib_OpenByName(&q, \"moca0\") == 0 ? 0 : 1; }\n")
    obj = os.path.join(tmp, "use.o")
    inc, lib = os.path.join(stage, "usr/include"), os.path.join(stage, "usr/lib")
    if ok(sh(cc, "-std=c99", "-Wall", "-Werror", "-I", inc, "-c", src, "-o", obj), "the headers compile as C"):
        exe = os.path.join(tmp, "use")
        if ok(sh(cxx, obj, "-L", lib, "-lquor", "-o", exe), "a C program links against libquor.a"):
            check_mips(exe, "the linked program")

    # Everything the build installs: the device tree and the simulators.
    full = install(os.path.join(tmp, "full"))
    eq(full, DEVICE | SIM, "full install of the device build: the device tree and the simulators")
    check_mips(os.path.join(tmp, "full/usr/bin/quord"), "quord")
    check_mips(os.path.join(tmp, "full/usr/lib/vexil/libhwsim.so"), "libhwsim.so", types=(3,))

    debs = packages(os.path.join(tmp, "pkg"))
    eq(sorted(debs), ["vexil-device"], "the device build makes one package")
    if "vexil-device" not in debs:
        return
    check_deb(debs["vexil-device"], "vexil-device", "mips", DEVICE)
    x = os.path.join(tmp, "x")
    ok(sh("dpkg-deb", "-x", debs["vexil-device"], x), "dpkg-deb -x")
    for p in PROGRAMS:
        data = check_mips(os.path.join(x, "usr/sbin", p), "packaged " + p)
        names = section_names(data)
        check(".symtab" not in names and ".debug_info" not in names, "packaged %s is stripped" % p)


# ---- host build ----------------------------------------------------------------

def plugin_dir():
    """Where this machine's Wireshark loads global Lua plugins from."""
    out = sh("tshark", "-G", "folders").stdout
    m = re.search(r"^Global Lua Plugins:\s*(\S+)", out, re.M)
    return m.group(1) if m else None


def pcap_of_link_message(path, sid):
    """A capture of one TCP segment to port 51234 carrying one link message
    (a close-socket command on socket id sid)."""
    def st(tag, body):
        return bytes([tag]) + struct.pack(">I", len(body)) + body

    command = st(9, b"\x89\x01" + b"\x82\x03")
    link = st(1, b"\x86" + struct.pack(">I", 0xFFFFFFFF) + b"\x86" + struct.pack(">I", sid)
              + b"\x8c" + struct.pack(">I", len(command)) + command)
    tcp = struct.pack(">HHIIBBHHH", 40000, 51234, 1, 1, 5 << 4, 0x18, 65535, 0, 0) + link
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 1, 0, 64, 6, 0,
                     bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1])) + tcp
    frame = b"\0" * 12 + b"\x08\x00" + ip
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        f.write(struct.pack("<IIII", 1, 0, len(frame), len(frame)) + frame)


def overlay(scratch, d):
    """Makes d writable in this mount namespace only: an overlay whose upper
    layer lives in scratch."""
    n = d.strip("/").replace("/", "_")
    up, work = os.path.join(scratch, "up_" + n), os.path.join(scratch, "work_" + n)
    os.makedirs(up)
    os.makedirs(work)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=%s,upperdir=%s,workdir=%s" % (d, up, work), d], check=True)


def host(tmp):
    plugins = plugin_dir()
    if plugins is None:
        print("tshark not installed: skipped")
        sys.exit(77)
    rel_plugins = plugins.lstrip("/")
    tools = {"usr/bin/vxctl", "usr/bin/vxwire", "usr/share/man/man1/vxctl.1.gz",
             "usr/share/man/man1/vxwire.1.gz", rel_plugins + "/vxlink.lua"}
    sim = SIM | {"usr/bin/hwsim-console"}

    # make install: everything that ships or helps a user, nothing of the
    # tests, benchmarks or the host's kernel module.
    eq(install(os.path.join(tmp, "full")), DEVICE | tools | sim,
       "full install of the host build: device programs, libquor, tools, simulators")
    ko = sorted(glob.glob(os.path.join(BUILD, "kmod", "ethdbg.ko")))
    rel = sh(os.path.join(vxtest.SRC, "kmod", "headers-release.sh")).stdout.strip()
    want_ko = {"usr/lib/modules/%s/extra/ethdbg.ko" % rel} if ko and rel else set()
    eq(install(os.path.join(tmp, "kmod"), "--component", "kmod"), want_ko,
       "the kmod component: ethdbg.ko in the host kernel's module tree (when built)")

    debs = packages(os.path.join(tmp, "pkg"))
    eq(sorted(debs), ["vexil-sim", "vexil-tools"], "the host build makes the tools and the simulator packages")
    if sorted(debs) != ["vexil-sim", "vexil-tools"]:
        return
    arch = sh("dpkg", "--print-architecture").stdout.strip()
    check_deb(debs["vexil-tools"], "vexil-tools", arch, tools)
    check_deb(debs["vexil-sim"], "vexil-sim", arch, sim)

    # dpkg -i for real, into overlays of this namespace's /usr, /var and /etc.
    scratch = os.path.join(tmp, "layers")
    vxtest.mount_tmpfs(scratch)
    for d in ("/usr", "/var", "/etc"):
        overlay(scratch, d)
    # man finds the pages without its index; its update would take most of
    # the run.
    if os.path.exists("/var/lib/man-db/auto-update"):
        os.unlink("/var/lib/man-db/auto-update")
    if not ok(sh("dpkg", "-i", debs["vexil-tools"], debs["vexil-sim"]), "dpkg -i"):
        return
    path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    eq(shutil.which("vxctl", path=path), "/usr/bin/vxctl", "vxctl is on PATH")
    for prog, first in (("vxctl", "vxctl: controller for vxagent traffic-test agents"),
                        ("vxwire", "Decodes and encodes the tagged records of the controller link.")):
        r = sh(prog, "--help", env={"PATH": path})
        eq((r.returncode, r.stdout.splitlines()[:1]), (0, [first]), prog + " --help from the package")
    for page in ("vxctl", "vxwire"):
        eq(sh("man", "-w", page).stdout.strip(), "/usr/share/man/man1/%s.1.gz" % page, "man finds " + page)
        r = sh("man", "--warnings", page, env={"MANWIDTH": "80", "MANPAGER": "cat"})
        eq((r.returncode, r.stderr), (0, ""), "man %s renders without warnings" % page)

    listed = sh("tshark", "-G", "plugins").stdout
    check(re.search(r"^vxlink\.lua\s.*\s%s/vxlink\.lua$" % re.escape(plugins), listed, re.M),
          "tshark lists the packaged dissector:\n" + listed)
    cap = os.path.join(tmp, "one.pcap")
    pcap_of_link_message(cap, 0x2A)
    r = sh("tshark", "-n", "-r", cap, "-Y", "vxlink", "-T", "fields", "-e", "vxlink.sid", "-e", "vxlink.cmd")
    eq((r.returncode, r.stdout.split()), (0, ["0x0000002a", "9"]),
       "tshark decodes the control link with the packaged dissector alone\n" + r.stderr)

    # The installed console wrapper preloads the installed simulator into
    # the console it finds (the host build's here).
    r = sh("hwsim-console", "-wv", "0x0c480000", "9", timeout=120,
           env={"PATH": os.path.join(BUILD, "bin") + ":" + path, "HWSIM_NODE": os.path.join(tmp, "hwsim-node")})
    eq((r.returncode, r.stdout, r.stderr), (0, "write TQ4420 -> 0x0c480000 = 0x00000009\n", ""),
       "hwsim-console from the package")
    r = sh("quord", "--help", env={"PATH": path})
    eq((r.returncode, r.stdout.split(" ")[0]), (0, "Usage:"), "quord from the package")

    ok(sh("dpkg", "-r", "vexil-tools", "vexil-sim"), "dpkg -r")
    left = [f for f in tools | sim if os.path.lexists("/" + f)]
    eq(left, [], "removing the packages removes their files")


vxtest.private_tmp()
tmp = tempfile.mkdtemp(prefix="vx-pkg.")
{"host": host, "device": device}[MODE](tmp)
vxtest.finish()
