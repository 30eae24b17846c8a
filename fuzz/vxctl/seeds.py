#!/usr/bin/env python3
"""Writes the seeds of the controller's receive path (corpus/ctlrecv/*.bin:
the piece size the stream arrives in, then the stream): results of several
types in link messages, receive results in the agent's exact layout (which
the controller reads in place) and near misses of it, and broken streams.
Run it after changing the list; the files are checked in."""
import os

def S(tag, content):
    return bytes([tag]) + len(content).to_bytes(4, "big") + content

def h(text):
    return bytes.fromhex(text)

def msg(sid, payload):
    return S(1, h("86 FF FF FF FF") + b"\x86" + sid.to_bytes(4, "big") + b"\x8C" + len(payload).to_bytes(4, "big") + payload)

common = h("86 00 00 00 01 8A 00 00 00 01 8C 00 00 00 00 85 00 00 00 00"
           "88 00 06 5E 00 00 00 00 01 88 00 06 5E 00 00 00 00 02")
fetch = S(15, common + h("89 00 86 00 00 05 C0 80 8D 00 00 00 02")
          + S(2, h("89 01 8C 00 00 00 00")) + S(1, h("8C 00 00 00 0C 00 00 00 07 00 06 5E 00 00 00 00 01")))
timed_out = S(15, common + h("89 01 86 00 00 00 00 80 8D 00 00 00 00"))
recv_addr = S(13, common + h("89 00 86 00 00 00 03 8E 0A 00 00 01 13 89 8D 00 00 00 01") + S(1, h("8C 00 00 00 03 61 62 63")))
extra_field = S(15, common + h("89 00 86 00 00 00 00 80 8D 00 00 00 00 80"))
short_part = S(15, common + h("89 00 86 00 00 00 00 80 8D 00 00 00 01") + S(2, h("89 01 8C 00 00 00 05 61")))

get_time = S(20, common)
bind = S(6, common + h("84 13 89"))
refused = S(7, h("86 00 00 00 00 8A 00 00 00 0E 8C 00 00 00 04 6E 6F 70 65 85 00 00 00 6F"
                 "88 00 00 00 00 00 00 00 00 88 00 00 00 00 00 00 00 00"))
announced = S(1, h("86 80 00 00 01 86 00 00 00 02 8C") + len(get_time).to_bytes(4, "big") + get_time)

streams = [
    msg(3, fetch) + msg(3, timed_out) + msg(3, recv_addr),
    msg(0, get_time) + msg(0, bind) + announced + msg(2, refused),
    msg(3, extra_field) + msg(3, fetch),
    msg(3, short_part) + msg(3, fetch),
    msg(3, fetch[:-1] + b"\x00"),
    msg(3, fetch) + h("02 00 00 00 00"),  # another version: broken for good
    msg(3, fetch) + h("01 7F FF FF FF"),  # too long: broken
]

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "ctlrecv")
os.makedirs(out, exist_ok=True)
for i, s in enumerate(streams):
    for piece in (255, 6):
        with open(os.path.join(out, "%02d-%d.bin" % (i, piece + 1)), "wb") as f:
            f.write(bytes([piece]) + s)
