"""A small reader of iperf3's JSON report (iperf3 -J), written for iperf3's
own layout the way tools that check or plot iperf3 results read it. The
tests read vxctl's --json reports with it (and iperf3's, to show it is
iperf3's layout it reads); vxctl's own figures are read from their keys."""


def summary(j):
    """The whole test: protocol, streams, totals and (UDP) loss and jitter,
    each stream's end figures, and the intervals' sums."""
    start, end = j["start"], j["end"]
    ts = start["test_start"]
    s = {
        "protocol": ts["protocol"],
        "num_streams": ts["num_streams"],
        "reverse": bool(ts["reverse"]),
        "bytes_sent": end["sum_sent"]["bytes"],
        "bytes_received": end["sum_received"]["bytes"],
        "sender_bps": end["sum_sent"]["bits_per_second"],
        "receiver_bps": end["sum_received"]["bits_per_second"],
        "seconds": end["sum_received"]["seconds"],
        "sockets": [c["socket"] for c in start["connected"]],
    }
    if ts["protocol"] == "UDP":
        u = end.get("sum", end["sum_received"])
        s.update(packets=u["packets"], lost_packets=u["lost_packets"], lost_percent=u["lost_percent"],
                 jitter_ms=u["jitter_ms"])
    s["streams"] = []
    for st in end["streams"]:
        if "udp" in st:
            u = st["udp"]
            s["streams"].append({"socket": u["socket"], "bytes": u["bytes"], "bps": u["bits_per_second"],
                                 "packets": u["packets"], "lost_packets": u["lost_packets"],
                                 "out_of_order": u.get("out_of_order", 0), "jitter_ms": u["jitter_ms"]})
        else:
            s["streams"].append({"socket": st["receiver"]["socket"], "bytes_sent": st["sender"]["bytes"],
                                 "bytes": st["receiver"]["bytes"], "bps": st["receiver"]["bits_per_second"],
                                 "sender_bps": st["sender"]["bits_per_second"]})
    s["intervals"] = [{"start": iv["sum"]["start"], "end": iv["sum"]["end"], "bytes": iv["sum"]["bytes"],
                       "bps": iv["sum"]["bits_per_second"], "streams": len(iv["streams"]),
                       "lost_packets": iv["sum"].get("lost_packets"), "packets": iv["sum"].get("packets")}
                      for iv in j["intervals"]]
    return s
