#!/usr/bin/env python3
"""Writes the seed corpora (corpus/<target>/NN.bin) from the wire vectors of
the codec tests. Run it after changing the list; the files are checked in."""
import os

def S(tag, content):
    return bytes([tag]) + len(content).to_bytes(4, "big") + content

def h(text):
    return bytes.fromhex(text)

common = h("86 00 00 00 00 8A 00 00 00 01 8C 00 00 00 00 85 00 00 00 00"
           "88 00 00 00 00 00 00 00 00 88 00 00 00 00 00 00 00 00")
send_fields = h("80 8D 00 00 00 01 01 00 00 00 07 8C 00 00 00 02 41 42 86 00 00 00 64")

cmd = [
    h("09 00 00 00 04 89 01 82 03"),
    h("06 00 00 00 0B 89 01 8E C0 A8 01 02 13 89 89 01"),
    S(6, h("89 01 80 89 00")),
    S(2, h("89 01 8D 00 00 00 02 03 00 00 00 00 07 00 00 00 00")),
    S(1, h("89 01 8D 00 00 00 02 86 00 00 00 07 84 00 09")),
    S(17, h("89 01 84 00 05")),
    S(0x15, h("89 01")),
    S(18, h("89 01 8D 00 00 00 02") + h("08 00 00 00 0F 86 00 0F 42 40 86 00 01 E8 48 86 00 00 03 E8")
      + S(6, h("86 00 00 00 10 86 00 01 5F 90 88 00 00 00 01 00 00 00 02"))),
    S(11, h("89 01") + send_fields + h("86 00 00 00 00 80")),
    S(11, h("89 01") + send_fields + h("86 00 00 00 02 8D 00 00 00 01 02 00 00 00 0F 86 00 00 00 00 86 00 00 00 00 85 00 00 00 01")),
    S(13, h("89 01 8D 00 00 00 01") + S(2, h("86 00 00 03 E8 82 02 86 00 00 00 10")) + h("89 00 84 00 05")),
    S(16, h("89 01 8D 00 00 00 03") + S(3, h("86 00 01 00 00")) + S(7, h("8E 0A 00 00 01 00 00 8E E0 00 00 01 00 00")) + S(42, b"")),
    S(5, h("89 01 82 02 8C 00 00 00 03 78 79 7A")),
    S(19, h("89 01 86 00 00 00 03 8D 00 00 00 03") + S(17, h("89 01 86 00 00 00 05")) + S(0x15, h("89 01"))
      + S(19, h("89 01 86 00 00 00 02 8D 00 00 00 01 09 00 00 00 04 89 01 82 03"))),
    S(12, h("89 01 86 00 00 05 78 86 00 00 00 09")),
    S(4, h("89 01")),
    # Fields past the end of their structure take their absent values.
    S(9, b""),
    S(18, h("89 01 8D 00 00 00 01") + S(8, h("86 00 0F 42 40"))),
    S(11, h("89 01 80 8D 00 00 00 01") + S(2, h("86 00 00 00 64 82 02 86 00 00 00 10")) + h("86 00 00 00 64")),
    S(13, h("89 01 8D 00 00 00 01") + S(2, h("86 00 00 03 E8"))),
    # A list that claims an item its structure does not hold.
    S(1, h("89 01 8D 00 00 00 02 84 00 01")),
]
res = [
    S(17, common),
    S(6, common + h("84 13 89")),
    S(10, common + h("86 FF FF FF FF 80")),
    S(13, common + h("89 00 86 00 00 00 03 80 8D 00 00 00 02") + S(2, h("89 00 8C 00 00 00 03 78 79 7A")) + S(7, b"")),
    S(15, common + h("89 01 86 00 00 00 00 8E 7F 00 00 01 04 D2 8D 00 00 00 01") + S(1, h("8C 00 00 00 02 41 42"))),
    S(3, common + h("8D 00 00 00 02 8C 00 00 00 01 61 8C 00 00 00 01 62")),
    S(1, common + h("8D 00 00 00 02 84 00 04 84 00 05")),
    S(2, common + h("8D 00 00 00 01") + S(1, h("86 00 00 C0 00"))),
    S(7, h("86 00 00 00 02 8A 00 00 00 41 8C 00 00 00 03 61 62 63 85 00 00 00 6F 88 00 00 00 01 00 00 00 02 88 FF FF FF FF FF FF FF FE")),
    S(17, h("86 00 00 00 03 8A 00 00 00 11")),
    S(13, common + h("89 00 86 00 00 00 00 80 8D 00 00 00 01") + S(2, h("89 01"))),
]
cfgval = [
    h("08 00 00 00 0F 86 00 0F 42 40 86 00 01 E8 48 86 00 00 03 E8"),
    h("02 00 00 00 07 82 02 86 00 00 00 10"),
    S(7, h("84 00 10")),
    S(1, h("86 00 00 00 05 86 00 00 00 06")),
    h("0C 00 00 00 00"),
    S(3, h("86 00 00 00 01 86 00 00 00 02 86 00 00 00 03 86 00 00 00 04 86 00 00 00 05")),
    S(6, h("86 00 00 00 10 86 00 01 5F 90 88 00 00 00 01 00 00 00 02")),
    h("90"),
    S(8, h("86 00 00 00 01")),
    S(6, h("86 00 00 00 01 86 00 00 00 02")),
]
def lm(announced, sid, payload, extra=b""):
    return S(1, h("86") + announced.to_bytes(4, "big") + h("86") + sid.to_bytes(4, "big")
             + h("8C") + len(payload).to_bytes(4, "big") + payload + extra)
lmmsg = [
    lm(0xFFFFFFFF, 0xFFFFFFFF, b""),
    lm(3, 3, cmd[0]),
    lm(0xFFFFFFFF, 3, res[1]),
    lm(1, 2, b"A", h("86 00 00 00 09")),
    S(1, h("84 00 01 86 00 00 00 02 8C 00 00 00 00")),
    S(2, h("86 00 00 00 01")),
    lm(0xFFFFFFFF, 0x80000001, cmd[13]),
    S(1, h("86 00 00 00 01")),
]

here = os.path.dirname(os.path.abspath(__file__))
for name, seeds in (("cmd", cmd), ("res", res), ("cfgval", cfgval), ("lmmsg", lmmsg)):
    d = os.path.join(here, "corpus", name)
    os.makedirs(d, exist_ok=True)
    for f in os.listdir(d):
        os.remove(os.path.join(d, f))
    for i, s in enumerate(seeds):
        with open(os.path.join(d, f"{i:02d}.bin"), "wb") as f:
            f.write(s)
