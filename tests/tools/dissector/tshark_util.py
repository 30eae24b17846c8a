"""Runs tshark with the vxlink dissector on a capture file."""
import shutil
import subprocess


def have_tshark():
    return shutil.which("tshark") is not None and shutil.which("dumpcap") is not None


def _tshark(lua, pcap, *args):
    r = subprocess.run(["tshark", "-n", "-X", "lua_script:" + lua, "-r", pcap] + list(args),
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError("tshark failed (%d): %s" % (r.returncode, r.stderr))
    return r.stdout


def tshark_verbose(lua, pcap, flt=None):
    """The full packet details (-V) of every frame, or of those matching flt."""
    return _tshark(lua, pcap, "-V", *(["-Y", flt] if flt else []))


def tshark_fields(lua, pcap, fields, flt=None):
    """One row per frame: the values of the given fields (occurrences joined by ',')."""
    args = ["-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,"]
    for f in fields:
        args += ["-e", f]
    if flt:
        args += ["-Y", flt]
    out = _tshark(lua, pcap, *args)
    return [line.split("\t") for line in out.splitlines()]


def count_items(lua, pcap, flt):
    """Number of frames matching a display filter."""
    return len(_tshark(lua, pcap, "-Y", flt, "-T", "fields", "-e", "frame.number").split())


def grep(text, word, context=3):
    lines = text.splitlines()
    out = []
    for i, line in enumerate(lines):
        if word in line:
            out += lines[max(0, i - context):i + context + 1] + ["--"]
    return "\n".join(out[:60])


def frames(lua, pcap, fields, flt="vxlink || vxclk"):
    """One dict per frame matching flt: field -> list of its values (as text)."""
    rows = tshark_fields_sep(lua, pcap, fields, flt)
    out = []
    for row in rows:
        row += [""] * (len(fields) - len(row))
        out.append({f: [v for v in cell.split("|") if v != ""] for f, cell in zip(fields, row)})
    return out


def tshark_fields_sep(lua, pcap, fields, flt=None, sep="|"):
    args = ["-T", "fields", "-E", "occurrence=a", "-E", "aggregator=" + sep]
    for f in fields:
        args += ["-e", f]
    if flt:
        args += ["-Y", flt]
    return [line.split("\t") for line in _tshark(lua, pcap, *args).splitlines()]
