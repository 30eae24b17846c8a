#!/usr/bin/env python3
"""The man pages of vxctl and vxwire (docs/man): groff renders them without
a warning, they have the usual sections, every subcommand, option and
option value the programs' --help shows is in its page, and every option
a page names is one the program takes."""
import os
import re
import subprocess

import vxtest
from vxtest import check, eq

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "EXIT STATUS", "EXAMPLES", "SEE ALSO"]


def helps(prog):
    """The --help texts of prog and of each of its subcommands, and the
    subcommand names."""
    top = vxtest.run(prog, "--help")
    eq(top.returncode, 0, prog + " --help")
    subs = re.findall(r"^  (\w+) ", top.stdout.split("Subcommands:")[1], re.M)
    check(len(subs) >= 2, "%s --help lists its subcommands: %r" % (prog, subs))
    texts = [top.stdout]
    for s in subs:
        r = vxtest.run(prog, s, "--help")
        eq(r.returncode, 0, "%s %s --help" % (prog, s))
        texts.append(r.stdout)
    return texts, subs


def options(text):
    """Options (--x, -x) in the Options: part of one help text, and the
    values of {a,b,...} choices."""
    part = text.split("Options:")[1] if "Options:" in text else ""
    opts = set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", part))
    values = {v for group in re.findall(r"\{([\w,]+)\}", part) for v in group.split(",")}
    return opts, values


for prog in ("vxctl", "vxwire"):
    page = os.path.join(vxtest.SRC, "docs", "man", prog + ".1")
    src = open(page).read()
    eq([s for s in SECTIONS if ".SH " + s not in src.replace('"', "")], [], prog + ".1 has the usual sections")

    r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page], capture_output=True, text=True)
    eq((r.returncode, r.stderr), (0, ""), prog + ".1 renders without warnings")

    # Rendered on one long line per paragraph, without overstriking.
    r = subprocess.run(["groff", "-man", "-Tascii", "-rLL=1000n", "-P-cbou", page], capture_output=True, text=True)
    text = r.stdout
    check(text.startswith(prog.upper() + "(1)"), prog + ".1 renders")

    texts, subs = helps(prog)
    for s in subs:
        check(re.search(r"\b%s\b" % s, text), "%s.1 describes the subcommand %s" % (prog, s))
    taken = set()
    for t in texts:
        opts, values = options(t)
        taken |= opts
        for o in sorted(opts):
            check(re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(o), text), "%s.1 describes %s" % (prog, o))
        for v in sorted(values):
            check(re.search(r"\b%s\b" % v, text), "%s.1 names the value %s" % (prog, v))
    named = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", text))
    eq(sorted(named - taken), [], "options %s.1 names that %s does not take" % (prog, prog))

vxtest.finish()
