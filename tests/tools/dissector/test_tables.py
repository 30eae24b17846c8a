#!/usr/bin/env python3
"""The dissector's generated block holds what vxwire's record tables give,
and `vxwire dump-tables lua FILE` writes it in place of a stale one."""
import difflib
import os
import tempfile

from vxtest import SRC, check, eq, finish, run

LUA = os.path.join(SRC, "tools", "dissector", "vxlink.lua")
BEGIN, END = "-- BEGIN vxwire tables", "-- END vxwire tables\n"


def block(text):
    b, e = text.find(BEGIN), text.find(END)
    return text[b:e + len(END)] if 0 <= b < e else None


p = run("vxwire", "dump-tables", "lua")
eq(p.returncode, 0, "tables printed")
check(p.stdout.startswith(BEGIN) and p.stdout.endswith(END), "the printed tables are one marked block")
with open(LUA) as f:
    source = f.read()
current = block(source)
check(current is not None, "the dissector holds a marked tables block")
if current is not None and current != p.stdout:
    diff = "".join(difflib.unified_diff(current.splitlines(True), p.stdout.splitlines(True), "vxlink.lua", "vxwire"))
    check(False, "the dissector's tables are out of date; `cmake --build build --target dissector-tables` "
          "rewrites them:\n" + diff[:3000])

with tempfile.TemporaryDirectory() as tmp:
    copy = os.path.join(tmp, "vxlink.lua")
    stale = source.replace(current or "", BEGIN + "\nlocal WIRE = {}\n" + END)
    with open(copy, "w") as f:
        f.write(stale)
    r = run("vxwire", "dump-tables", "lua", copy)
    with open(copy) as f:
        rewritten = f.read()
    eq(r.returncode, 0, "a stale block is rewritten")
    check(rewritten == source.replace(current or "", p.stdout), "with the tables, the rest of the file kept")
    with open(copy, "w") as f:
        f.write("-- no tables here\n")
    r = run("vxwire", "dump-tables", "lua", copy)
    eq(r.returncode, 2, "a file without the block is refused")
    check("no block between" in r.stderr, "and the refusal says why: " + r.stderr)
finish()
