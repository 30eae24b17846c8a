/*
 * Renders a finished TestReport as iperf3-style JSON (reportJson) and as text (reportText). Both
 * walk the report's intervals in the same way. Each flow active in an interval yields a Row summed
 * from its FlowAccount bins, and the Rows are added into one Sum per group: a single group, or
 * with bidir a forward and a reverse group. The end section uses each flow's whole-test totals
 * from wholeRowOf instead of bins. The JSON adds "vexil" members for flows, clock checks, delay
 * samples and failures. The text adds a block per flow and a clock-sync line per agent.
 */
#include "report.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace ctl {

namespace {

using json = nlohmann::ordered_json;

// The cap passed to EvenSamples::take for each delay-sample flow.
constexpr size_t OWD_SAMPLES_MAX = 10000;  // per flow in end.vexil.owd_samples

// What one flow saw over a range of intervals.
struct Row {
  // A double, because TCP bytes come from receive spans spread fractionally over the bins.
  double bytes = 0;  // received
  uint64_t expected = 0, lost = 0, outOfOrder = 0, duplicates = 0;
  double sentBytes = 0, sentPackets = 0;
  double jitterMs = 0;
  DelayStats owd;
};

// A flow's figures over the whole test.
Row wholeRowOf(const FlowReport& f) {
  // Totals come from the FlowReport and its account, not from the bins. expected is the datagrams
  // sent, so loss matches the flow's own lost/sent figures. duplicates and sentPackets stay 0.
  Row r;
  r.bytes = double(f.bytesReceived);
  r.sentBytes = double(f.bytesSent);
  r.expected = f.datagramsSent;
  r.lost = f.lost();
  r.outOfOrder = f.account->outOfOrder();
  r.jitterMs = f.account->jitterMs();
  r.owd = f.account->owd();
  return r;
}

// Sums bins [from, to), clipped to the bins that exist. UDP bytes are the received datagrams, and
// TCP bytes are the spread receive spans. Jitter is a running estimate, not a sum, so the last
// bin's value is used.
Row rowOf(const FlowReport& f, size_t from, size_t to) {
  Row r;
  const auto& bins = f.account->bins();
  for (size_t i = from; i < to && i < bins.size(); ++i) {
    const Bin& b = bins[i];
    r.bytes += f.params.udp ? double(b.bytes) : b.recvSpanBytes;
    r.expected += b.expected;
    r.lost += b.lost;
    r.outOfOrder += b.outOfOrder;
    r.duplicates += b.duplicates;
    r.sentBytes += b.sentBytes;
    r.sentPackets += b.sentPackets;
    r.jitterMs = b.jitterMs;
    r.owd.merge(b.owd);
  }
  return r;
}

// A first send stamped a little before the test's start (the sender's clock
// error) starts at 0, not at "-0.00".
double flowStart(const FlowReport& f, uint64_t t0) {
  // A firstSendStart of 0 means no send was stamped, so the planned start offset is used. The
  // difference is taken as signed, so a stamp 300 us before t0 gives -0.0003, which is clamped to
  // 0.
  return f.firstSendStart ? std::max(0.0, double(int64_t(f.firstSendStart - t0)) * 1e-6) : f.params.startOffset;
}

// A started flow counts in [a, b) when it starts before b and ends after a; a flow that touches
// the interval only at an edge is left out.
bool activeIn(const FlowReport& f, uint64_t t0, double a, double b) {
  return f.started && flowStart(f, t0) < b && f.endTime(t0) > a;
}

// A zero whole gives 0, not a division by zero; for example, 3 lost of 200 gives 1.5.
double pct(uint64_t part, uint64_t whole) { return whole ? 100.0 * double(part) / double(whole) : 0; }

json owdJson(const DelayStats& d) {
  json o;
  // With no samples, every statistic is null while "samples" still reports 0.
  auto v = [&](double x) { return d.empty() ? json(nullptr) : json(x); };
  o["min"] = v(d.minMs());
  o["mean"] = v(d.meanMs());
  o["median"] = v(d.quantileMs(0.5));
  o["p99"] = v(d.quantileMs(0.99));
  o["max"] = v(d.maxMs());
  o["samples"] = d.count();
  return o;
}

std::string protocolOf(const TestReport& r) {
  bool udp = false, tcp = false;
  for (const FlowReport& f : r.flows) (f.params.udp ? udp : tcp) = true;
  // Any mix of datagram and stream flows gives "MIXED"; an empty report gives "TCP".
  return udp && tcp ? "MIXED" : udp ? "UDP" : "TCP";
}

// The groups whose sums the report gives: all flows, or with --bidir the
// forward and the reverse ones apart (iperf3's *_bidir_reverse).
std::vector<std::pair<std::string, bool>> groupsOf(const TestReport& r) {
  // Group 0 is forward and group 1 is reverse; the sums vectors in both renderers are indexed the
  // same way.
  if (r.params.bidir) return {{"", false}, {"_bidir_reverse", true}};
  return {{"", false}};
}

// Without bidir, every flow is in the single group.
bool inGroup(const TestReport& r, const FlowReport& f, bool reverse) {
  return !r.params.bidir || f.params.reverse == reverse;
}

// A sum over flows' rows: bytes, rate and (with datagram flows) loss,
// jitter (their mean, as iperf3) and delay.
struct Sum {
  double bytes = 0, sentBytes = 0;
  uint64_t expected = 0, lost = 0, outOfOrder = 0;
  // The UDP flows' jitters are added here and divided by udp when shown, giving their mean: 0.4
  // and 0.2 ms show as 0.3 ms.
  double jitter = 0;
  int udp = 0, streams = 0;
  DelayStats owd;
  bool anyDelay = false;
  void add(const FlowReport& f, const Row& row) {
    ++streams;
    bytes += row.bytes;
    sentBytes += row.sentBytes;
    // Stream flows add only their bytes and the stream count; loss, jitter and delay come from
    // datagram flows alone.
    if (!f.params.udp) return;
    ++udp;
    expected += row.expected;
    lost += row.lost;
    outOfOrder += row.outOfOrder;
    jitter += row.jitterMs;
    // Delay is merged only from flows that measured it, and anyDelay decides whether owd_ms is
    // shown at all.
    if (f.delay) {
      anyDelay = true;
      owd.merge(row.owd);
    }
  }
};

// packets is the expected count. withOoo false leaves out out_of_order, for sender sums.
void udpFields(json& o, double jitter, uint64_t lost, uint64_t packets, uint64_t outOfOrder, bool withOoo = true) {
  o["jitter_ms"] = jitter;
  o["lost_packets"] = lost;
  o["packets"] = packets;
  o["lost_percent"] = pct(lost, packets);
  if (withOoo) o["out_of_order"] = outOfOrder;
}

json intervalStream(const TestReport& r, const FlowReport& f, const Row& row, double a, double b) {
  json s;
  s["socket"] = f.id;
  s["start"] = a;
  s["end"] = b;
  s["seconds"] = b - a;
  // Bytes are rounded to an integer. An interval of zero length reports a rate of 0 instead of
  // dividing by zero.
  s["bytes"] = uint64_t(std::llround(row.bytes));
  s["bits_per_second"] = b > a ? row.bytes * 8 / (b - a) : 0.0;
  if (f.params.udp) udpFields(s, row.jitterMs, row.lost, row.expected, row.outOfOrder);
  s["omitted"] = false;
  s["sender"] = false;
  if (f.params.udp && f.delay) s["owd_ms"] = owdJson(row.owd);
  s["sender_bytes"] = uint64_t(std::llround(row.sentBytes));
  s["sender_bits_per_second"] = b > a ? row.sentBytes * 8 / (b - a) : 0.0;
  (void)r;
  return s;
}

json sumJson(const Sum& s, double a, double b, bool sender, bool intervalRow) {
  json o;
  o["start"] = a;
  o["end"] = b;
  o["seconds"] = b - a;
  // The sender view uses the sent bytes and reports only the packet count, with jitter and loss
  // set to 0. The receiver view divides the summed jitter by the number of UDP flows.
  double bytes = sender ? s.sentBytes : s.bytes;
  o["bytes"] = uint64_t(std::llround(bytes));
  o["bits_per_second"] = b > a ? bytes * 8 / (b - a) : 0.0;
  if (s.udp) {
    if (sender)
      udpFields(o, 0, 0, s.expected, 0, false);
    else
      udpFields(o, s.jitter / s.udp, s.lost, s.expected, s.outOfOrder);
  }
  if (intervalRow) o["omitted"] = false;
  o["sender"] = sender;
  if (!sender && s.anyDelay) o["owd_ms"] = owdJson(s.owd);
  return o;
}

json validationJson(const FlowReport& f) {
  json v;
  v["enabled"] = f.validated;
  v["checked"] = f.partsChecked;
  v["failures"] = f.validationFailures;
  // A negative firstFailureAt means no failure was seen; it becomes null.
  v["first_failure_at"] = f.firstFailureAt < 0 ? json(nullptr) : json(f.firstFailureAt);
  return v;
}

std::string hostOf(const std::string& hostPort) { return hostPort.substr(0, hostPort.rfind(':')); }
int portOf(const std::string& hostPort) {
  size_t c = hostPort.rfind(':');
  return c == std::string::npos ? 0 : std::atoi(hostPort.c_str() + c + 1);
}

std::string systemInfo() {
  utsname u{};
  // An empty text when uname fails.
  if (uname(&u) != 0) return "";
  return std::string(u.sysname) + " " + u.nodename + " " + u.release + " " + u.version + " " + u.machine;
}

std::string httpDate(std::time_t t) {
  char b[64];
  std::tm g{};
  gmtime_r(&t, &g);
  // The wall-clock start in UTC, in the HTTP date layout.
  std::strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return b;
}

// The flow's planned or measured length, seconds.
double flowDuration(const FlowReport& f) {
  // A duration-bound flow reports its planned seconds, then plannedDuration if set, and only
  // otherwise its measured duration.
  if (f.params.seconds > 0) return f.params.seconds;
  if (f.plannedDuration > 0) return f.plannedDuration;
  return f.duration();
}

}  // namespace

// ---- Units ----

namespace {
std::string unitText(double v, double base, const char* const* units, const char* suffix) {
  int u = 0;
  // Divides by base at most three times, so anything beyond the giga unit stays in giga units.
  while (u < 3 && v >= base) {
    v /= base;
    ++u;
  }
  char t[48];
  // The format switches where rounding would add a digit: 9.996 printed with two decimals would be
  // "10.00", so values of 9.995 or more use one decimal ("10.0"). For example, 12500000 bps gives
  // "12.5 Mbits/sec".
  const char* fmt = v < 9.995 ? "%4.2f %s%s" : v < 99.95 ? "%4.1f %s%s" : "%4.0f %s%s";
  std::snprintf(t, sizeof t, fmt, v, units[u], suffix);
  return t;
}
}  // namespace

std::string bytesText(double bytes) {
  static const char* const units[] = {"Bytes", "KBytes", "MBytes", "GBytes"};
  return unitText(bytes, 1024, units, "");
}

std::string bitsText(double bps) {
  static const char* const units[] = {"bits", "Kbits", "Mbits", "Gbits"};
  return unitText(bps, 1000, units, "/sec");
}

// ---- JSON ----

json failedJson(const std::string& error) {
  // Keeps the start, intervals and end members of a full report, empty, beside the error, so
  // readers find the same layout.
  json j;
  j["start"] = json::object();
  j["intervals"] = json::array();
  j["end"] = json::object();
  j["error"] = error;
  return j;
}

json reportJson(const TestReport& r) {
  json j;
  const uint64_t t0 = r.t0;
  // The first flow supplies the single-flow fields of test_start; without flows those fields are
  // 0.
  const FlowReport* first = r.flows.empty() ? nullptr : &r.flows.front();

  // start
  json start;
  json connected = json::array();
  for (const FlowReport& f : r.flows) {
    // Flows with no data address are left out of "connected".
    if (f.dataTo.empty()) continue;
    json c;
    c["socket"] = f.id;
    c["local_host"] = f.dataFrom.empty() ? "" : hostOf(f.dataFrom);
    c["local_port"] = f.dataFrom.empty() ? 0 : portOf(f.dataFrom);
    c["remote_host"] = hostOf(f.dataTo);
    c["remote_port"] = portOf(f.dataTo);
    connected.push_back(c);
  }
  start["connected"] = connected;
  start["version"] = "vxctl";
  start["system_info"] = systemInfo();
  start["timestamp"] = {{"time", httpDate(r.wallStart)}, {"timesecs", int64_t(r.wallStart)}};
  if (first && !first->dataTo.empty())
    start["connecting_to"] = {{"host", hostOf(first->dataTo)}, {"port", portOf(first->dataTo)}};
  start["target_bitrate"] = first ? first->params.rate : 0;
  json ts;
  ts["protocol"] = protocolOf(r);
  // A plan counts its flows; other tests report their parallel setting.
  ts["num_streams"] = r.params.kind == "plan" ? int(r.flows.size()) : r.params.parallel;
  ts["blksize"] = first ? first->size : 0;
  ts["omit"] = 0;
  ts["duration"] = first ? first->params.seconds : 0;
  ts["bytes"] = first ? first->params.bytes : 0;
  ts["blocks"] = 0;
  ts["reverse"] = r.params.reverse ? 1 : 0;
  ts["tos"] = 0;
  ts["target_bitrate"] = first ? first->params.rate : 0;
  ts["bidir"] = r.params.bidir ? 1 : 0;
  start["test_start"] = ts;
  json flows = json::array();
  for (const FlowReport& f : r.flows) {
    json o;
    o["socket"] = f.id;
    o["name"] = f.params.name;
    o["protocol"] = f.params.udp ? "udp" : "tcp";
    o["sender"] = f.sender.empty() ? f.params.sender : f.sender;
    o["receiver"] = f.receiver.empty() ? f.params.receiver : f.receiver;
    o["rate"] = f.params.rate;
    o["size"] = f.size;
    o["start_offset"] = f.params.startOffset;
    o["duration"] = flowDuration(f);
    flows.push_back(o);
  }
  json clocks = json::array();
  for (const ClockCheck& c : r.clocks)
    clocks.push_back(
        {{"agent", c.agent}, {"error_us", c.errorUs}, {"round_trip_us", c.roundTripUs}, {"synced", c.synced}});
  start["vexil"] = {{"flows", flows}, {"clock_sync", clocks}};
  j["start"] = start;

  // intervals
  json intervals = json::array();
  for (size_t i = 0; i < r.intervals; ++i) {
    double a = r.intervalStart(i), b = r.intervalEnd(i);
    // The last interval's row takes every bin from i onward, so bins past the report's last
    // interval, from late arrivals, are counted in it.
    size_t to = i + 1 == r.intervals ? std::numeric_limits<size_t>::max() : i + 1;
    json iv;
    json streams = json::array();
    std::vector<Sum> sums(groupsOf(r).size());
    for (const FlowReport& f : r.flows) {
      if (!activeIn(f, t0, a, b)) continue;
      Row row = rowOf(f, i, to);
      streams.push_back(intervalStream(r, f, row, a, b));
      // Reverse flows go to group 1 only with bidir, matching groupsOf's order.
      sums[r.params.bidir && f.params.reverse ? 1 : 0].add(f, row);
    }
    iv["streams"] = streams;
    auto groups = groupsOf(r);
    // Keys "sum" and, with bidir, "sum_bidir_reverse".
    for (size_t g = 0; g < groups.size(); ++g) iv["sum" + groups[g].first] = sumJson(sums[g], a, b, false, true);
    intervals.push_back(iv);
  }
  j["intervals"] = intervals;

  // end
  json end;
  json streams = json::array();
  json samples = json::object();
  json failed = json::array();
  for (const FlowReport& f : r.flows) {
    // A flow that never started ends where it starts, giving a span of zero length.
    double a = flowStart(f, t0), b = f.started ? f.endTime(t0) : a;
    json s;
    if (f.params.udp) {
      json u;
      u["socket"] = f.id;
      u["start"] = a;
      u["end"] = b;
      // seconds comes from the flow's duration(), not from end minus start.
      u["seconds"] = f.duration();
      u["bytes"] = f.bytesReceived;
      u["bits_per_second"] = f.throughput();
      udpFields(u, f.account->jitterMs(), f.lost(), f.datagramsSent, f.account->outOfOrder());
      u["sender"] = false;
      if (f.delay) u["owd_ms"] = owdJson(f.account->owd());
      u["duplicates"] = f.account->duplicates();
      u["validation"] = validationJson(f);
      s["udp"] = u;
      if (f.delay) {
        json pts = json::array();
        // Delay samples are keyed by the flow id as text and capped at OWD_SAMPLES_MAX per flow.
        for (auto& [t, v] : f.account->owdSamples().take(OWD_SAMPLES_MAX)) pts.push_back({t, v});
        samples[std::to_string(f.id)] = pts;
      }
    } else {
      // Stream flows report both views; they share the start, and the sender's end is its start
      // plus the send duration.
      json snd, rcv;
      snd["socket"] = rcv["socket"] = f.id;
      snd["start"] = rcv["start"] = a;
      snd["end"] = a + f.sendDuration();
      rcv["end"] = b;
      snd["seconds"] = f.sendDuration();
      rcv["seconds"] = f.duration();
      snd["bytes"] = f.bytesSent;
      rcv["bytes"] = f.bytesReceived;
      snd["bits_per_second"] = f.senderThroughput();
      rcv["bits_per_second"] = f.throughput();
      snd["sender"] = true;
      rcv["sender"] = false;
      rcv["validation"] = validationJson(f);
      s["sender"] = snd;
      s["receiver"] = rcv;
    }
    streams.push_back(s);
    if (!f.error.empty()) failed.push_back({{"socket", f.id}, {"error", f.error}});
  }
  end["streams"] = streams;
  auto groups = groupsOf(r);
  for (auto& [suffix, reverse] : groups) {
    Sum sent, rcvd;
    // When a group has no started flow, b stays 0 and a is reset from the maximum double to 0, so
    // the group spans 0-0.
    double a = std::numeric_limits<double>::max(), b = 0;
    for (const FlowReport& f : r.flows) {
      if (!inGroup(r, f, reverse) || !f.started) continue;
      a = std::min(a, flowStart(f, t0));
      b = std::max(b, f.endTime(t0));
      rcvd.add(f, wholeRowOf(f));
    }
    if (b == 0) a = 0;
    // The same Sum serves both views; sumJson's sender flag selects the sent bytes.
    sent = rcvd;
    end["sum_sent" + suffix] = sumJson(sent, a, b, true, false);
    end["sum_received" + suffix] = sumJson(rcvd, a, b, false, false);
    // The plain "sum" member appears only when the group has datagram flows.
    if (rcvd.udp) end["sum" + suffix] = sumJson(rcvd, a, b, false, false);
  }
  end["vexil"] = {{"owd_samples", samples}, {"failed", failed}};
  j["end"] = end;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

// ---- Text ----

namespace {

std::string seconds6(int64_t us) {
  char t[32];
  // Signed, with six decimals: 120 us gives "+0.000120 s".
  std::snprintf(t, sizeof t, "%+.6f s", double(us) * 1e-6);
  return t;
}

std::string idText(const std::string& id) {
  char t[16];
  // Right-aligns the id in three columns, so "1" gives "[  1]".
  std::snprintf(t, sizeof t, "[%3s]", id.c_str());
  return t;
}

std::string owdText(const DelayStats& d) {
  // min/mean/p99/max in ms, or "-" when no delay was recorded.
  if (d.empty()) return "  -";
  char t[96];
  std::snprintf(t, sizeof t, "  %.3f/%.3f/%.3f/%.3f ms", d.minMs(), d.meanMs(), d.quantileMs(0.99), d.maxMs());
  return t;
}

// One row: "[  1]   0.00-1.00   sec  1.19 MBytes  10.0 Mbits/sec" and the
// protocol's columns.
std::string rowText(const std::string& id, double a, double b, double bytes, bool udp, double jitter, uint64_t lost,
                    uint64_t total, const DelayStats* owd, double sentBps, const char* tail) {
  // A negative sentBps leaves out the stream-protocol sender column. UDP rows add jitter,
  // lost/total and the loss percent printed with %.2g. A non-empty tail is appended last.
  char t[256];
  std::snprintf(t, sizeof t, "%s %6.2f-%-6.2f sec  %s  %s", id.c_str(), a, b, bytesText(bytes).c_str(),
                bitsText(b > a ? bytes * 8 / (b - a) : 0).c_str());
  std::string s = t;
  if (udp) {
    std::snprintf(t, sizeof t, "  %5.3f ms  %llu/%llu (%.2g%%)", jitter, (unsigned long long)lost,
                  (unsigned long long)total, pct(lost, total));
    s += t;
    if (owd) s += owdText(*owd);
  } else if (sentBps >= 0) {
    s += "  " + bitsText(sentBps);
  }
  if (tail && *tail) s += std::string("  ") + tail;
  return s + "\n";
}

std::string header(bool udp, bool tcp, bool delay) {
  std::string h = "[ ID] Interval           Transfer     Bitrate";
  // With both protocols present, the UDP columns win and the TCP "Sender" column is left out.
  if (udp) {
    h += "         Jitter    Lost/Total Datagrams";
    if (delay) h += "  One-way delay min/mean/p99/max";
  } else if (tcp) {
    h += "         Sender";
  }
  return h + "\n";
}

std::string flowBlock(const TestReport& r, const FlowReport& f) {
  char line[512];
  std::string s;
  // A lone flow is titled "UDP test" or "TCP test". With several flows, the title carries the flow
  // id and its quoted name when it has one.
  std::string title = r.flows.size() == 1
                          ? std::string(f.params.udp ? "UDP" : "TCP") + " test"
                          : std::string(f.params.udp ? "UDP" : "TCP") + " flow " + std::to_string(f.id) +
                                (f.params.name.empty() ? "" : " \"" + f.params.name + "\"");
  std::snprintf(line, sizeof line, "%s: %s -> %s, data to %s\n", title.c_str(),
                (f.sender.empty() ? f.params.sender : f.sender).c_str(),
                (f.receiver.empty() ? f.params.receiver : f.receiver).c_str(), f.dataTo.c_str());
  s += line;
  std::string pace = f.params.rate ? "paced at " + mbit(double(f.params.rate)) : std::string("unpaced");
  std::string unit = f.params.udp ? "datagram" : "send";
  // Plural unless exactly one send was made.
  if (f.sends != 1) unit += "s";
  std::snprintf(line, sizeof line, "  sent        %llu bytes in %llu %s of up to %u bytes, %s\n",
                (unsigned long long)f.bytesSent, (unsigned long long)f.sends, unit.c_str(), f.size, pace.c_str());
  s += line;
  std::snprintf(line, sizeof line, "  received    %llu bytes\n", (unsigned long long)f.bytesReceived);
  s += line;
  if (f.params.udp) {
    const FlowAccount& a = *f.account;
    std::snprintf(line, sizeof line,
                  "  datagrams   sent %llu, received %llu, lost %llu (%.2f %%), reordered %llu, duplicated %llu\n",
                  (unsigned long long)f.datagramsSent, (unsigned long long)a.received(), (unsigned long long)f.lost(),
                  pct(f.lost(), f.datagramsSent), (unsigned long long)a.outOfOrder(),
                  (unsigned long long)a.duplicates());
    s += line;
  }
  // Three cases: validation off, every checked part matched, or the count of failures with the
  // first failing datagram or byte.
  if (!f.validated) {
    s += "  validation  off\n";
  } else if (f.validationFailures == 0) {
    std::snprintf(line, sizeof line, "  validation  ok (%llu %s checked against payload type %u of %u bytes)\n",
                  (unsigned long long)f.partsChecked, f.params.udp ? "datagrams" : "parts", r.params.payloadType,
                  r.params.payloadSize);
    s += line;
  } else {
    std::snprintf(line, sizeof line, "  validation  FAILED: %llu of %llu %s did not match (first at %s %lld)\n",
                  (unsigned long long)f.validationFailures, (unsigned long long)f.partsChecked,
                  f.params.udp ? "datagrams" : "parts", f.params.udp ? "datagram" : "byte",
                  (long long)f.firstFailureAt);
    s += line;
  }
  if (f.delay) {
    const DelayStats& d = f.account->owd();
    if (d.empty()) {
      s += "  delay       no datagram arrived\n";
    } else {
      std::snprintf(line, sizeof line,
                    "  delay       min %.3f, median %.3f, mean %.3f, p99 %.3f, max %.3f ms; jitter %.3f ms\n",
                    d.minMs(), d.quantileMs(0.5), d.meanMs(), d.quantileMs(0.99), d.maxMs(), f.account->jitterMs());
      s += line;
    }
  }
  std::snprintf(line, sizeof line, "  duration    %.6f s (first send to last receive%s, controller clock)\n",
                f.duration(), f.plannedDuration > 0 ? " or planned end if later" : "");
  s += line;
  std::snprintf(line, sizeof line, "  throughput  %s (sender %s)\n", mbit(f.throughput()).c_str(),
                mbit(f.senderThroughput()).c_str());
  s += line;
  if (!f.error.empty()) s += "  error       " + f.error + "\n";
  // A stream flow whose byte counts differ is flagged only when no other error was recorded.
  if (!f.params.udp && f.error.empty() && f.bytesReceived != f.bytesSent)
    s += "  error       received bytes differ from sent bytes\n";
  return s;
}

}  // namespace

std::string reportText(const TestReport& r) {
  std::string s;
  const uint64_t t0 = r.t0;
  bool udp = false, tcp = false, delay = false;
  for (const FlowReport& f : r.flows) {
    (f.params.udp ? udp : tcp) = true;
    delay = delay || f.delay;
  }
  auto groups = groupsOf(r);
  // With bidir, ids carry [TX] for forward flows and [RX] for reverse ones.
  auto tag = [&](const FlowReport& f) {
    return r.params.bidir ? idText(std::to_string(f.id)) + (f.params.reverse ? "[RX]" : "[TX]")
                          : idText(std::to_string(f.id));
  };
  auto sumTag = [&](bool reverse) {
    return r.params.bidir ? std::string("[SUM]") + (reverse ? "[RX]" : "[TX]") : "[SUM]";
  };
  bool multi = r.flows.size() > 1;
  if (r.intervals) s += header(udp, tcp, delay);
  for (size_t i = 0; i < r.intervals; ++i) {
    double a = r.intervalStart(i), b = r.intervalEnd(i);
    size_t to = i + 1 == r.intervals ? std::numeric_limits<size_t>::max() : i + 1;
    std::vector<Sum> sums(groups.size());
    for (const FlowReport& f : r.flows) {
      if (!activeIn(f, t0, a, b)) continue;
      Row row = rowOf(f, i, to);
      s += rowText(tag(f), a, b, row.bytes, f.params.udp, row.jitterMs, row.lost, row.expected,
                   f.delay ? &row.owd : nullptr, row.sentBytes * 8 / std::max(b - a, 1e-9), "");
      sums[r.params.bidir && f.params.reverse ? 1 : 0].add(f, row);
    }
    for (size_t g = 0; g < groups.size(); ++g) {
      const Sum& m = sums[g];
      // A sum row is printed only when two or more flows of the group were active in the interval.
      if (m.streams < 2) continue;
      s += rowText(sumTag(groups[g].second), a, b, m.bytes, m.udp > 0, m.udp ? m.jitter / m.udp : 0, m.lost, m.expected,
                   m.anyDelay ? &m.owd : nullptr, m.sentBytes * 8 / std::max(b - a, 1e-9), "");
    }
    // The separator goes between intervals, and only with several flows.
    if (multi && i + 1 < r.intervals) s += "- - - - - - - - - - - - - - - - - - - - - - - - -\n";
  }
  // The whole test: the sender's and the receiver's view of each flow.
  if (r.intervals) s += "- - - - - - - - - - - - - - - - - - - - - - - - -\n";
  // The totals header passes tcp false, so it has no Sender column; the total rows pass -1 and
  // show none.
  s += header(udp, false, delay);
  for (auto& [suffix, reverse] : groups) {
    Sum sent;
    double ga = std::numeric_limits<double>::max(), gb = 0;
    for (const FlowReport& f : r.flows) {
      if (!inGroup(r, f, reverse) || !f.started) continue;
      double a = flowStart(f, t0);
      // The sender row ends at start plus the send duration, and the receiver row at start plus
      // the measured duration.
      double sb = a + f.sendDuration(), rb = a + f.duration();
      ga = std::min(ga, a);
      gb = std::max(gb, f.endTime(t0));
      // The sender row shows jitter and loss as 0 and the datagrams sent as the total.
      s += rowText(tag(f), a, sb, double(f.bytesSent), f.params.udp, 0, 0, f.datagramsSent, nullptr, -1, "sender");
      const DelayStats& d = f.account->owd();
      s += rowText(tag(f), a, rb, double(f.bytesReceived), f.params.udp, f.account->jitterMs(), f.lost(),
                   f.datagramsSent, f.delay ? &d : nullptr, -1, f.error.empty() ? "receiver" : "receiver (failed)");
      sent.add(f, wholeRowOf(f));
    }
    // Sum rows appear only when the group has more than one started flow.
    if (sent.streams > 1) {
      s += rowText(sumTag(reverse), ga, gb, sent.sentBytes, sent.udp > 0, 0, 0, sent.expected, nullptr, -1, "sender");
      s += rowText(sumTag(reverse), ga, gb, sent.bytes, sent.udp > 0, sent.udp ? sent.jitter / sent.udp : 0, sent.lost,
                   sent.expected, sent.anyDelay ? &sent.owd : nullptr, -1, "receiver");
    }
  }
  s += "\n";
  for (const FlowReport& f : r.flows) s += flowBlock(r, f);
  // How far each agent's times may be off the controller's clock.
  bool unsynced = false;
  for (const ClockCheck& c : r.clocks) {
    char line[256];
    // Each agent's clock error, signed, with the median round trip of its GetTime samples.
    std::snprintf(line, sizeof line, "clock sync  %s: error %s, round trip %.6f s (median of %d GetTime)%s\n",
                  c.agent.c_str(), seconds6(c.errorUs).c_str(), c.roundTripUs * 1e-6, c.samples,
                  c.synced ? "" : "; no clock-sync request reached vxctl");
    s += line;
    unsynced = unsynced || !c.synced;
  }
  // The note appears once when any agent's clock sync was not confirmed.
  if (unsynced) s += "note        clock sync not confirmed: times may be off\n";
  return s;
}

}  // namespace ctl
