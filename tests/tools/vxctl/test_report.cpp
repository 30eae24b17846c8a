// The reports of a test made by hand (two UDP flows with a known history,
// one of them failed; a bidirectional TCP pair): iperf3's JSON layout with
// our own members, the text rows and summary, iperf3's units; and plan
// files, read and refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "plan.h"
#include "report.h"

using namespace ctl;
using json = nlohmann::ordered_json;

namespace {

// Microseconds, like every time in these reports; wallStart below is this same instant in whole
// seconds (1797000000000000 / 1000000 = 1797000000), which is what "timesecs" must show.
constexpr uint64_t T0 = 1797000000000000;  // the test's start, us
constexpr uint64_t S = 1000000;

// Flow 1: 4 datagrams of 1000 bytes paced over 2 s, the 3rd lost, delays
// 20 and 21 ms. Flow 2: 2 datagrams, then its receiver failed.
TestReport twoUdpFlows() {
  TestReport r;
  r.params.kind = "udp";
  r.params.parallel = 2;
  r.params.interval = 1;
  r.t0 = T0;
  r.wallStart = 1797000000;
  r.end = 2;
  // Two intervals of 1 s, matching end = 2 and the two bins each account gets from finish(1).
  r.intervals = 2;
  // Fields in order: the agent, a flag, the clock error in us (+3 here, -5 for the second), the
  // round trip in us and the sample count; the text report prints them as "+0.000003 s", "0.000120
  // s" and "median of 10 GetTime".
  r.clocks.push_back({"10.0.0.1:51234", true, 3, 120, 10});
  r.clocks.push_back({"10.0.0.2:51234", true, -5, 130, 10});
  for (int id = 1; id <= 2; ++id) {
    FlowReport f;
    f.id = id;
    f.params.udp = true;
    // 4 datagrams of 1000 bytes over 2 s is 4000 * 8 / 2 = 16000 bits/s, so flow 1's planned rate
    // and its measured rate agree.
    f.params.rate = 16000;
    f.params.seconds = 2;
    f.params.sender = "10.0.0.1";
    f.params.receiver = "10.0.0.2";
    f.sender = "10.0.0.1:51234";
    f.receiver = "10.0.0.2:51234";
    f.dataFrom = "10.0.0.1:40000";
    f.dataTo = "10.0.0.2:40001";
    f.size = 1000;
    f.trailer = 12;
    f.validated = f.delay = true;
    f.started = true;
    f.plannedDuration = 2;
    f.firstSendStart = T0;
    f.lastSendEnd = T0 + 2 * S;
    // Bins of 1 s counted from T0; the report's intervals come from these bins.
    f.account = std::make_shared<FlowAccount>(T0, 1.0);
    FlowAccount& a = *f.account;
    uint64_t n = id == 1 ? 4 : 2;
    a.committed(n);
    f.datagramsSent = f.sends = n;
    f.bytesSent = n * 1000;
    // The span covers 0 s to 2 s evenly, so each interval gets half of it: flow 1 has 2000 bytes
    // per interval, which is the "sender_bytes" checked in the first interval.
    a.sendSpan({T0, T0 + 2 * S, double(n * 1000), double(n)});
    for (uint64_t q = 1; q <= n; ++q) {
      if (id == 1 && q == 3) continue;
      // Sends every half second: q = 1 at 0 s, 2 at 0.5 s, 3 at 1.0 s, 4 at 1.5 s. Datagrams 1 and
      // 2 land in interval 0, and 3 and 4 in interval 1.
      uint64_t sent = T0 + (q - 1) * S / 2;
      // Odd numbers take 20 ms and even ones 21 ms. Flow 1 keeps 20, 21, 21 (median 21, mean
      // 20.667) and flow 2 keeps 20, 21 (mean 20.5).
      uint64_t arrival = sent + (q % 2 ? 20000 : 21000);
      // The send time doubles as the sender's stamp, so the account gets one-way delays and jitter
      // from these pairs.
      a.datagram(q, 1000, arrival, sent);
      f.bytesReceived += 1000;
      f.lastRecvEnd = arrival;
      f.partsChecked++;
    }
    // Only flow 2 carries an error; the JSON lists just it under "failed", and the text marks its
    // receiver row "(failed)" and prints the message.
    if (id == 2) f.error = "agent 10.0.0.2:51234 refused CMD_RECV_FETCH on socket 0x00000002: E_INVAL";
    // Closes the account at interval 1, so both flows have two bins whatever arrived last.
    a.finish(1);
    r.flows.push_back(f);
  }
  return r;
}

}  // namespace

TEST(ReportJson, IperfLayoutWithOurMembers) {
  json j = reportJson(twoUdpFlows());
  const json& ts = j["start"]["test_start"];
  EXPECT_EQ(ts["protocol"], "UDP");
  EXPECT_EQ(ts["num_streams"], 2);
  EXPECT_EQ(ts["blksize"], 1000);
  EXPECT_EQ(ts["duration"], 2.0);
  EXPECT_EQ(ts["reverse"], 0);
  EXPECT_EQ(j["start"]["timestamp"]["timesecs"], 1797000000);
  // Taken from dataTo's port, 40001.
  EXPECT_EQ(j["start"]["connected"][0]["remote_port"], 40001);
  const json& vf = j["start"]["vexil"]["flows"][1];
  // A flow's socket number in the report is its id, so index 1 is flow 2.
  EXPECT_EQ(vf["socket"], 2);
  EXPECT_EQ(vf["protocol"], "udp");
  EXPECT_EQ(vf["sender"], "10.0.0.1:51234");
  EXPECT_EQ(vf["rate"], 16000);
  EXPECT_EQ(vf["duration"], 2.0);
  // The second clocks entry, the one with -5 us.
  EXPECT_EQ(j["start"]["vexil"]["clock_sync"][1]["error_us"], -5);
  EXPECT_EQ(j["start"]["vexil"]["clock_sync"][1]["round_trip_us"], 130.0);

  ASSERT_EQ(j["intervals"].size(), 2u);
  const json& i0 = j["intervals"][0];
  ASSERT_EQ(i0["streams"].size(), 2u);
  const json& s1 = i0["streams"][0];
  EXPECT_EQ(s1["socket"], 1);
  EXPECT_EQ(s1["start"], 0.0);
  EXPECT_EQ(s1["end"], 1.0);
  // Datagrams 1 and 2 of flow 1 arrived in interval 0: 2000 bytes in 1 s is 16000 bits/s.
  EXPECT_EQ(s1["bytes"], 2000);
  EXPECT_EQ(s1["bits_per_second"], 16000.0);
  // Packets is the interval's expected count, 2, not the whole flow's.
  EXPECT_EQ(s1["packets"], 2);
  EXPECT_EQ(s1["lost_packets"], 0);
  EXPECT_EQ(s1["sender"], false);
  EXPECT_EQ(s1["owd_ms"]["min"], 20.0);
  EXPECT_EQ(s1["owd_ms"]["max"], 21.0);
  EXPECT_EQ(s1["owd_ms"]["samples"], 2);
  EXPECT_EQ(s1["sender_bytes"], 2000);
  // Datagram 3 is lost in the second interval of flow 1.
  const json& s1b = j["intervals"][1]["streams"][0];
  EXPECT_EQ(s1b["packets"], 2);
  EXPECT_EQ(s1b["lost_packets"], 1);
  // Datagram 3 is the only one of the interval's two expected that never came, so 1 of 2 is 50 %.
  EXPECT_EQ(s1b["lost_percent"], 50.0);
  EXPECT_EQ(j["intervals"][1]["sum"]["lost_packets"], 1);
  EXPECT_EQ(i0["sum"]["bytes"], 4000);
  // Two delay samples from each flow in interval 0.
  EXPECT_EQ(i0["sum"]["owd_ms"]["samples"], 4);
  // Only a bidirectional test gets the reverse sums.
  EXPECT_FALSE(j["intervals"][0].contains("sum_bidir_reverse"));

  const json& end = j["end"];
  const json& u1 = end["streams"][0]["udp"];
  // 4 committed, 1 lost (25 %), and 3000 bytes received.
  EXPECT_EQ(u1["packets"], 4);
  EXPECT_EQ(u1["lost_packets"], 1);
  EXPECT_EQ(u1["lost_percent"], 25.0);
  EXPECT_EQ(u1["bytes"], 3000);
  EXPECT_EQ(u1["out_of_order"], 0);
  EXPECT_EQ(u1["duplicates"], 0);
  EXPECT_EQ(u1["owd_ms"]["median"], 21.0);  // of 20, 21, 21
  // partsChecked went up once for each received datagram.
  EXPECT_EQ(u1["validation"]["checked"], 3);
  // Sent: 4000 + 2000 bytes. Received: 3000 + 2000 bytes and 4 + 2 expected packets, with the one
  // loss.
  EXPECT_EQ(end["sum_sent"]["bytes"], 6000);
  EXPECT_EQ(end["sum_sent"]["sender"], true);
  EXPECT_EQ(end["sum_received"]["bytes"], 5000);
  EXPECT_EQ(end["sum_received"]["packets"], 6);
  EXPECT_EQ(end["sum_received"]["lost_packets"], 1);
  EXPECT_EQ(end["sum"]["bytes"], 5000);
  // Samples are keyed by the flow id as a string, one [seconds from start, ms] pair per received
  // datagram.
  EXPECT_EQ(end["vexil"]["owd_samples"]["1"].size(), 3u);
  EXPECT_EQ(end["vexil"]["owd_samples"]["1"][0][1], 20.0);
  ASSERT_EQ(end["vexil"]["failed"].size(), 1u);
  EXPECT_EQ(end["vexil"]["failed"][0]["socket"], 2);
  // A test that ran has no top-level "error", even with a failed flow.
  EXPECT_FALSE(j.contains("error"));
  // A test that could not run at all.
  json f = failedJson("cannot reach agent 10.0.0.9:51234: Connection refused");
  EXPECT_EQ(f["error"], "cannot reach agent 10.0.0.9:51234: Connection refused");
  EXPECT_TRUE(f["intervals"].empty());
}

TEST(ReportJson, BidirectionalSumsApart) {
  TestReport r;
  r.params.kind = "tcp";
  r.params.bidir = true;
  r.params.interval = 1;
  r.t0 = T0;
  r.end = 1;
  r.intervals = 1;
  for (int id = 1; id <= 2; ++id) {
    FlowReport f;
    f.id = id;
    // Flow 2 runs in reverse; the JSON must keep its bytes out of the forward sums.
    f.params.reverse = id == 2;
    f.size = 131072;
    f.started = true;
    f.firstSendStart = T0;
    f.lastSendEnd = f.lastRecvEnd = T0 + S;
    // Flow 1 moves 1000000 bytes and flow 2 moves 2000000, so each sum shows which flows it took.
    f.bytesSent = f.bytesReceived = uint64_t(id) * 1000000;
    f.account = std::make_shared<FlowAccount>(T0, 1.0);
    f.account->sendSpan({T0, T0 + S, double(f.bytesSent), 0});
    f.account->recvSpan({T0, T0 + S, double(f.bytesReceived), 0});
    // Both spans fit in interval 0, and finish(0) leaves that one bin.
    f.account->finish(0);
    r.flows.push_back(f);
  }
  json j = reportJson(r);
  EXPECT_EQ(j["start"]["test_start"]["bidir"], 1);
  // Only the forward flow, 1000000; the reverse flow's 2000000 is counted under sum_bidir_reverse.
  EXPECT_EQ(j["intervals"][0]["sum"]["bytes"], 1000000);
  EXPECT_EQ(j["intervals"][0]["sum_bidir_reverse"]["bytes"], 2000000);
  EXPECT_EQ(j["end"]["sum_sent"]["bytes"], 1000000);
  EXPECT_EQ(j["end"]["sum_received_bidir_reverse"]["bytes"], 2000000);
  EXPECT_EQ(j["end"]["streams"][1]["sender"]["bytes"], 2000000);
  EXPECT_EQ(j["end"]["streams"][1]["receiver"]["sender"], false);
  // No "sum" member at the end for TCP, only the sent and received sums.
  EXPECT_FALSE(j["end"].contains("sum")) << "TCP has no datagram sum";
  std::string t = reportText(r);
  // Bytes use 1024 steps and bits 1000 steps: 1000000 / 1024 is 976.6, printed "977 KBytes", and
  // 1000000 * 8 / 1 s is 8.00 Mbits/sec.
  EXPECT_NE(t.find("[  1][TX]   0.00-1.00   sec   977 KBytes  8.00 Mbits/sec  8.00 Mbits/sec\n"), std::string::npos)
      << t;
  // 2000000 / 1048576 is 1.907, printed "1.91 MBytes"; 16000000 bits in 1 s is 16.0 Mbits/sec.
  EXPECT_NE(t.find("[  2][RX]   0.00-1.00   sec  1.91 MBytes  16.0 Mbits/sec  16.0 Mbits/sec\n"), std::string::npos)
      << t;
}

TEST(ReportText, RowsAndSummary) {
  std::string t = reportText(twoUdpFlows());
  // Worked figures: 2000 bytes is 1.95 KBytes and 5000 is 4.88 KBytes; 4000 bytes over 2 s is 16.0
  // Kbits/sec; 1 lost of 6 rounds to 17 %; the sum's mean is (20 + 21 + 21 + 20 + 21) / 5 = 20.600
  // ms; a 16000 bit/s rate prints 0.0 Mbit/s at one decimal.
  const char* want[] = {
      "[ ID] Interval           Transfer     Bitrate         Jitter    Lost/Total Datagrams  One-way delay "
      "min/mean/p99/max\n",
      // Transit 20, 21 ms: jitter 1/16 ms; then 21 (datagram 4): 15/16 of that.
      "[  1]   0.00-1.00   sec  1.95 KBytes  16.0 Kbits/sec  0.062 ms  0/2 (0%)  20.000/20.500/21.000/21.000 ms\n",
      "[  1]   1.00-2.00   sec  1000 Bytes  8.00 Kbits/sec  0.059 ms  1/2 (50%)  21.000/21.000/21.000/21.000 ms\n",
      "[SUM]   0.00-1.00   sec  3.91 KBytes  32.0 Kbits/sec  0.062 ms  0/4 (0%)  20.000/20.500/21.000/21.000 ms\n",
      "[SUM]   1.00-2.00   sec  1000 Bytes  8.00 Kbits/sec  0.061 ms  1/2 (50%)  21.000/21.000/21.000/21.000 ms\n",
      "[  1]   0.00-2.00   sec  3.91 KBytes  16.0 Kbits/sec  0.000 ms  0/4 (0%)  sender\n",
      "[  1]   0.00-2.00   sec  2.93 KBytes  12.0 Kbits/sec  0.059 ms  1/4 (25%)  20.000/20.667/21.000/21.000 ms  "
      "receiver\n",
      "[  2]   0.00-2.00   sec  1.95 KBytes  8.00 Kbits/sec  0.062 ms  0/2 (0%)  20.000/20.500/21.000/21.000 ms  "
      "receiver (failed)\n",
      "[SUM]   0.00-2.00   sec  4.88 KBytes  20.0 Kbits/sec  0.061 ms  1/6 (17%)  20.000/20.600/21.000/21.000 ms  "
      "receiver\n",
      "UDP flow 1: 10.0.0.1:51234 -> 10.0.0.2:51234, data to 10.0.0.2:40001\n"
      "  sent        4000 bytes in 4 datagrams of up to 1000 bytes, paced at 0.0 Mbit/s\n"
      "  received    3000 bytes\n"
      "  datagrams   sent 4, received 3, lost 1 (25.00 %), reordered 0, duplicated 0\n"
      "  validation  ok (3 datagrams checked against payload type 2 of 32768 bytes)\n"
      "  delay       min 20.000, median 21.000, mean 20.667, p99 21.000, max 21.000 ms; jitter 0.059 ms\n"
      "  duration    2.000000 s (first send to last receive or planned end if later, controller clock)\n",
      "  error       agent 10.0.0.2:51234 refused CMD_RECV_FETCH on socket 0x00000002: E_INVAL\n",
      "clock sync  10.0.0.1:51234: error +0.000003 s, round trip 0.000120 s (median of 10 GetTime)\n"
      "clock sync  10.0.0.2:51234: error -0.000005 s, round trip 0.000130 s (median of 10 GetTime)\n",
  };
  // Each expected block is looked for as a substring anywhere in the text, so neither the order of
  // blocks nor other rows are checked.
  for (const char* w : want) EXPECT_NE(t.find(w), std::string::npos) << "missing:\n" << w << "\nin:\n" << t;
  // Without intervals: the summary only.
  TestReport r = twoUdpFlows();
  r.intervals = 0;
  // With intervals at 0 only the 0.00-2.00 summary rows remain, so no row may begin at 0.00-1.00.
  EXPECT_EQ(reportText(r).find("   0.00-1.00 "), std::string::npos);
}

TEST(ReportText, IperfUnits) {
  // Three significant figures, as these cases show: 1277952 / 1048576 = 1.219 gives "1.22 MBytes",
  // 50000 / 1024 = 48.83 gives "48.8", and 2.5e9 / 1073741824 = 2.33. 1000 stays in bytes because
  // it is under 1024.
  EXPECT_EQ(bytesText(1277952), "1.22 MBytes");
  EXPECT_EQ(bytesText(1000), "1000 Bytes");
  EXPECT_EQ(bytesText(50000), "48.8 KBytes");
  EXPECT_EQ(bytesText(2.5e9), "2.33 GBytes");
  // Bits step by 1000: 10222246.3 gives 10.2 M, 9961451.8 gives 9.96 M and 20353269138.6 gives
  // 20.4 G.
  EXPECT_EQ(bitsText(10222246.3), "10.2 Mbits/sec");
  EXPECT_EQ(bitsText(9961451.8), "9.96 Mbits/sec");
  EXPECT_EQ(bitsText(20353269138.6), "20.4 Gbits/sec");
  EXPECT_EQ(bitsText(0), "0.00 bits/sec");
}

namespace {

std::string planFile(const std::string& text) {
  // The counter gives every call its own file, so the cases written in a loop never share a path.
  static int n = 0;
  std::string p = ::testing::TempDir() + "/plan" + std::to_string(n++) + ".json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the caller reads the path.
  std::ofstream(p) << text;
  return p;
}

}  // namespace

TEST(Plan, FlowsFromAPlan) {
  PlanOptions o;
  // Agent "c" is in no plan file, only in the options; flow 2's receiver resolves to it, port
  // included.
  o.agents["c"] = "10.0.0.3:6000";
  TestParams t = loadPlan(planFile(R"({
    "agents": {"a": "10.0.0.1", "b": {"host": "10.0.0.2", "data": "192.168.7.2"}},
    "interval": 0.5,
    "defaults": {"rate": "1M", "duration": 3},
    "flows": [
      {"name": "voice", "sender": "a", "receiver": "b", "rate": "64k", "size": 200, "delay": false},
      {"protocol": "tcp", "sender": "b", "receiver": "c", "start_offset": 1.5, "bytes": "5M"}
    ]})"),
                          o);
  EXPECT_EQ(t.kind, "plan");
  EXPECT_TRUE(t.isolateAgents);
  EXPECT_EQ(t.interval, 0.5);
  ASSERT_EQ(t.flows.size(), 2u);
  const FlowParams& v = t.flows[0];
  EXPECT_EQ(v.name, "voice");
  EXPECT_TRUE(v.udp);
  EXPECT_EQ(v.sender, "10.0.0.1");
  EXPECT_EQ(v.receiver, "10.0.0.2");
  // From b's object form: "host" is the control address and "data" the data address.
  EXPECT_EQ(v.receiverData, "192.168.7.2");
  // "64k" is decimal, 64 * 1000.
  EXPECT_EQ(v.rate, 64000u);
  EXPECT_EQ(v.size, 200u);
  // The flow gives no duration, so the defaults' 3 s applies.
  EXPECT_EQ(v.seconds, 3);
  EXPECT_FALSE(v.delay);
  const FlowParams& b = t.flows[1];
  EXPECT_FALSE(b.udp);
  // Flow 2 sends from b, so it takes b's data address on the sender side.
  EXPECT_EQ(b.senderData, "192.168.7.2");
  EXPECT_EQ(b.receiver, "10.0.0.3:6000");
  EXPECT_EQ(b.bytes, 5000000u);
  EXPECT_EQ(b.seconds, 0) << "its own bytes win over the defaults' duration";
  EXPECT_EQ(b.startOffset, 1.5);
  // The defaults' "1M", 1000000, since the flow names no rate of its own.
  EXPECT_EQ(b.rate, 1000000u);
}

TEST(Plan, RefusedWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"[1]", "plan: not a JSON object"},
      {R"({"flows": [], "agents": {"a": "x"}})", "plan: \"flows\" must list the flows"},
      {R"({"flows": [{"sender": "a", "receiver": "a"}]})", "plan: no agents (give \"agents\" or --agent NAME=HOST)"},
      {R"({"agents": {"a": "x"}, "flows": [{"sender": "a", "receiver": "zz"}]})", "plan: flow 1: unknown agent \"zz\""},
      {R"({"agents": {"a": "x"}, "flows": [{"sender": "a"}]})", "plan: flow 1: \"receiver\" is missing"},
      {R"({"agents": {"a": "x"}, "flows": [{"sender": "a", "receiver": "a", "protocol": "sctp"}]})",
       "plan: flow 1: \"protocol\" must be \"udp\" or \"tcp\""},
      {R"({"agents": {"a": "x"}, "flows": [{"sender": "a", "receiver": "a", "rate": "9X"}]})",
       "plan: flow 1: \"rate\" unknown unit \"X\" (use k, M or G)"},
      {R"({"agents": {"a": "x"}, "flows": [{"sender": "a", "receiver": "a", "bytes": 5, "duration": 1}]})",
       "plan: flow 1: give \"bytes\" or \"duration\", not both"},
      {R"({"agents": {"a": "x"}, "flows": [{"sender": "a", "receiver": "a", "start_offset": -1}]})",
       "plan: flow 1: \"start_offset\" must be seconds (a number, 0 or more)"},
      {R"({"agents": {"a": "x"}, "flows": [{"sender": "a", "receiver": "a", "sise": 5}]})",
       "plan: flow 1: unknown member \"sise\""},
      {R"({"agents": {"a": "x"}, "flow": []})", "plan: unknown member \"flow\""},
      {R"({"agents": {"a": 5}, "flows": [{"sender": "a", "receiver": "a"}]})",
       "plan: agent \"a\" must be HOST[:PORT] or {\"host\": ..., \"data\": ...}"},
  };
  // Every case must throw CtlError with exactly its message; a plan that loads is a failure of its
  // own.
  for (auto& [text, want] : cases) {
    try {
      loadPlan(planFile(text), PlanOptions{});
      ADD_FAILURE() << "accepted: " << text;
    } catch (const CtlError& e) {
      EXPECT_EQ(std::string(e.what()), want) << text;
    }
  }
  // A file that cannot be read is refused the same way.
  EXPECT_THROW(loadPlan("/nonexistent/plan.json", PlanOptions{}), CtlError);
}
