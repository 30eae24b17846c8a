// netimpair's decision model: settings and match parsing, frame
// classification on whole and cut frames, and the seeded generator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "impair.h"

using namespace netimpair;

namespace {

// The first parse fills every field from one string, and the drop list comes back sorted, so
// "9:3:5" becomes 3, 5, 9. Parsing "" into the same object then resets it to the defaults (delay
// 0, no drops, hold 10), so a successful parse overwrites the earlier settings rather than merging
// with them.
TEST(ImpairSettings, ParsesEveryKey) {
  Impairment imp;
  std::string err;
  ASSERT_TRUE(parseImpairment("delay=10,jitter=2.5,loss=0.1,drop=9:3:5,reorder=0.2,hold=4", imp, err)) << err;
  EXPECT_EQ(imp.delayMs, 10);
  EXPECT_EQ(imp.jitterMs, 2.5);
  EXPECT_EQ(imp.loss, 0.1);
  EXPECT_EQ(imp.drop, (std::vector<uint64_t>{3, 5, 9}));
  EXPECT_EQ(imp.reorder, 0.2);
  EXPECT_EQ(imp.holdMs, 4);

  ASSERT_TRUE(parseImpairment("", imp, err));
  EXPECT_EQ(imp.delayMs, 0);
  EXPECT_TRUE(imp.drop.empty());
  EXPECT_EQ(imp.holdMs, 10);
}

// Each text must be refused with a non-empty error message, and the delayMs preset to 77 must
// survive, so a failed parse never leaves half-applied settings behind.
TEST(ImpairSettings, RefusesBadText) {
  const char* bad[] = {
      "delay",     "delay=", "delay=-1", "delay=1x",  "delay=inf", "delay=1e9", "jitter=nan", "loss=1.5", "loss=-1",
      "reorder=2", "drop=0", "drop=",    "drop=1::2", "drop=-1",   "foo=1",     "delay=1,",   ",delay=1", "hold=1e10"};
  for (const char* text : bad) {
    Impairment imp;
    imp.delayMs = 77;
    std::string err;
    EXPECT_FALSE(parseImpairment(text, imp, err)) << text;
    EXPECT_FALSE(err.empty()) << text;
    EXPECT_EQ(imp.delayMs, 77) << "output untouched on failure: " << text;
  }
}

// Match names are case sensitive ("UDP" fails), and a port list needs at least one port in
// 1..65535 with no empty items.
TEST(ImpairSettings, ParsesMatch) {
  Match m;
  std::string err;
  ASSERT_TRUE(parseMatch("ipv4", m, err));
  EXPECT_EQ(m.kind, Match::Ipv4);
  ASSERT_TRUE(parseMatch("udp", m, err));
  EXPECT_EQ(m.kind, Match::Udp);
  ASSERT_TRUE(parseMatch("udp:5001,9876", m, err));
  EXPECT_EQ(m.kind, Match::UdpPorts);
  EXPECT_EQ(m.ports, (std::vector<uint16_t>{5001, 9876}));
  for (const char* text : {"", "tcp", "udp:", "udp:0", "udp:65536", "udp:1,,2", "udp:x", "UDP"}) {
    EXPECT_FALSE(parseMatch(text, m, err)) << text;
  }
}

// An Ethernet/IPv4/UDP frame 10.0.0.1:4000 -> 10.0.0.2:5001 with PAYLOAD.
std::vector<uint8_t> udpFrame(const std::vector<uint8_t>& payload, bool vlan = false, uint16_t frag = 0) {
  // Twelve bytes fill the two MAC address fields. The optional 802.1Q tag (TPID 0x8100, VLAN 5)
  // adds 4 bytes, which moves the EtherType and every later offset from 14 to 18.
  std::vector<uint8_t> f(12, 0xaa);
  if (vlan) f.insert(f.end(), {0x81, 0x00, 0x00, 0x05});
  // The IP total length counts the 20-byte header, the 8-byte UDP header and the payload, while
  // the UDP length leaves out the IP header: for 5 payload bytes they are 33 and 13.
  uint16_t ipLen = uint16_t(20 + 8 + payload.size());
  uint16_t udpLen = uint16_t(8 + payload.size());
  f.insert(f.end(), {0x08, 0x00});
  f.insert(f.end(), {0x45,
                     0,
                     uint8_t(ipLen >> 8),
                     uint8_t(ipLen),
                     0,
                     1,
                     uint8_t(frag >> 8),
                     uint8_t(frag),
                     64,
                     17,
                     0,
                     0,
                     10,
                     0,
                     0,
                     1,
                     10,
                     0,
                     0,
                     2});
  // 0x0fa0 is port 4000 and 0x1389 is port 5001, followed by the UDP length and a zero checksum.
  f.insert(f.end(), {0x0f, 0xa0, 0x13, 0x89, uint8_t(udpLen >> 8), uint8_t(udpLen), 0, 0});
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST(ImpairFrame, ClassifiesUdp) {
  std::vector<uint8_t> f = udpFrame({1, 2, 3, 4, 5});
  f.resize(f.size() + 20, 0);  // Ethernet padding is not payload
  FrameInfo fi = classifyFrame(f);
  EXPECT_TRUE(fi.ipv4);
  EXPECT_EQ(fi.proto, 17);
  EXPECT_TRUE(fi.hasPorts);
  EXPECT_EQ(fi.src, 0x0a000001u);
  EXPECT_EQ(fi.dst, 0x0a000002u);
  EXPECT_EQ(fi.srcPort, 4000);
  EXPECT_EQ(fi.dstPort, 5001);
  EXPECT_EQ(fi.payloadOffset, 14u + 20 + 8);
  EXPECT_EQ(fi.payloadLen, 5u);
  EXPECT_EQ(f[fi.payloadOffset], 1);

  // The 4-byte VLAN tag shifts the UDP payload to offset 18 + 20 + 8 = 46.
  FrameInfo tagged = classifyFrame(udpFrame({1, 2, 3}, true));
  EXPECT_TRUE(tagged.ipv4);
  EXPECT_EQ(tagged.payloadOffset, 18u + 20 + 8);
  EXPECT_EQ(tagged.dstPort, 5001);

  // A later fragment holds no UDP header: no ports, the IP payload as is.
  FrameInfo later = classifyFrame(udpFrame({1, 2, 3}, false, 0x00b9));
  EXPECT_TRUE(later.ipv4);
  EXPECT_FALSE(later.hasPorts);
  EXPECT_EQ(later.payloadOffset, 14u + 20);
  // 11 is the 8-byte UDP header plus the 3 payload bytes. The nonzero fragment offset 0xb9 means
  // they are all counted as plain IP payload.
  EXPECT_EQ(later.payloadLen, 11u);
}

TEST(ImpairFrame, OtherFramesAreNotIpv4) {
  // EtherType 0x0806 (ARP) is not IPv4.
  std::vector<uint8_t> arp(42, 0);
  arp[12] = 0x08;
  arp[13] = 0x06;
  EXPECT_FALSE(classifyFrame(arp).ipv4);
  std::vector<uint8_t> v6 = udpFrame({1});
  // EtherType 0x86dd (IPv6) must be refused even though the bytes after it still hold a valid IPv4
  // header.
  v6[13] = 0xdd;
  v6[12] = 0x86;
  EXPECT_FALSE(classifyFrame(v6).ipv4);
  std::vector<uint8_t> badIhl = udpFrame({1});
  badIhl[14] = 0x44;  // header shorter than 20 bytes
  EXPECT_FALSE(classifyFrame(badIhl).ipv4);
  std::vector<uint8_t> version6 = udpFrame({1});
  // Version nibble 6 with IHL 5: the version is checked on its own, apart from the EtherType.
  version6[14] = 0x65;
  EXPECT_FALSE(classifyFrame(version6).ipv4);
}

// Every cut of a frame (in a buffer of exactly that size, so the sanitizer
// sees any read past it) gives what the bytes held support, and an IP
// length beyond the frame is clipped to it.
TEST(ImpairFrame, CutFramesStayInside) {
  // With the VLAN tag, the IP header ends at byte 38, the ports at 42 and the UDP header at 46.
  // For example, cutting the 54-byte frame to n = 50 must give a payloadLen of 4, not 8.
  std::vector<uint8_t> whole = udpFrame({9, 8, 7, 6, 5, 4, 3, 2}, true);
  for (size_t n = 0; n <= whole.size(); n++) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + n);
    FrameInfo fi = classifyFrame(cut);
    EXPECT_EQ(fi.ipv4, n >= 18 + 20) << n;
    EXPECT_EQ(fi.hasPorts, n >= 18 + 24) << n;
    EXPECT_LE(fi.payloadOffset + fi.payloadLen, n) << n;
    if (n >= 18 + 28) {
      EXPECT_EQ(fi.payloadLen, n - (18 + 28)) << n;
    }
  }
  std::vector<uint8_t> options = udpFrame({1, 2});
  // IHL 15 asks for 14 + 60 = 74 bytes, but the frame has only 44.
  options[14] = 0x4f;  // 60-byte header, longer than the frame holds
  FrameInfo fi = classifyFrame(options);
  EXPECT_FALSE(fi.ipv4);
}

// tcp copies the UDP info with only proto changed, so it keeps its ports, and a port match must
// still refuse it. A later fragment matches plain udp but no port list. src matching on 4000 shows
// that a listed port may be either the source or the destination.
TEST(ImpairFrame, Matches) {
  FrameInfo udp = classifyFrame(udpFrame({1}));
  FrameInfo tcp = udp;
  tcp.proto = 6;
  FrameInfo later = classifyFrame(udpFrame({1}, false, 0x0010));
  FrameInfo arp;
  Match ipv4{Match::Ipv4, {}}, anyUdp{Match::Udp, {}};
  Match dst{Match::UdpPorts, {5001}}, src{Match::UdpPorts, {7, 4000}}, other{Match::UdpPorts, {5002}};
  struct {
    const Match& m;
    const FrameInfo& f;
    bool want;
  } cases[] = {
      {ipv4, udp, true},    {ipv4, tcp, true},     {ipv4, arp, false},  {anyUdp, udp, true},
      {anyUdp, tcp, false}, {anyUdp, later, true}, {dst, udp, true},    {src, udp, true},
      {other, udp, false},  {dst, tcp, false},     {dst, later, false},
  };
  int i = 0;
  for (const auto& c : cases) EXPECT_EQ(frameMatches(c.m, c.f), c.want) << "case " << i++;
}

// Runs n decisions from one direction, which is set up from the seed and the direction index.
std::vector<Decision> decide(const Impairment& imp, uint64_t seed, unsigned index, int n) {
  Direction dir;
  directionInit(dir, imp, seed, index);
  std::vector<Decision> out;
  for (int i = 0; i < n; i++) out.push_back(directionNext(dir));
  return out;
}

// Compares only the n, lost, held and delayMs fields.
bool same(const std::vector<Decision>& a, const std::vector<Decision>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].n != b[i].n || a[i].lost != b[i].lost || a[i].held != b[i].held || a[i].delayMs != b[i].delayMs)
      return false;
  }
  return true;
}

// The same seed and index must repeat the sequence exactly. Changing either one changes it, and n
// counts the frames from 1.
TEST(ImpairGenerator, SameSeedSameDecisions) {
  Impairment imp;
  imp.delayMs = 20;
  imp.jitterMs = 3;
  imp.loss = 0.2;
  imp.reorder = 0.1;
  std::vector<Decision> a = decide(imp, 42, 0, 1000);
  EXPECT_TRUE(same(a, decide(imp, 42, 0, 1000)));
  EXPECT_FALSE(same(a, decide(imp, 43, 0, 1000)));
  EXPECT_FALSE(same(a, decide(imp, 42, 1, 1000))) << "the two directions draw apart";
  for (size_t i = 0; i < a.size(); i++) ASSERT_EQ(a[i].n, i + 1);
}

// The draws per frame do not depend on the settings: changing the loss
// leaves the delay of every frame that still passes as it was.
TEST(ImpairGenerator, SettingsDoNotShiftTheDraws) {
  Impairment plain;
  plain.delayMs = 20;
  plain.jitterMs = 3;
  Impairment lossy = plain;
  lossy.loss = 0.3;
  lossy.drop = {2, 5};
  std::vector<Decision> a = decide(plain, 7, 0, 500), b = decide(lossy, 7, 0, 500);
  int lost = 0;
  for (size_t i = 0; i < a.size(); i++) {
    if (b[i].lost) {
      lost++;
      continue;
    }
    EXPECT_EQ(a[i].delayMs, b[i].delayMs) << i;
  }
  // Drop entries are 1-based frame numbers: drop {2, 5} loses b[1] and b[4].
  EXPECT_TRUE(b[1].lost && b[4].lost);
  // About 150 losses are expected from loss 0.3 over 500 frames, plus the 2 explicit drops.
  EXPECT_GT(lost, 100);
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / double(v.size());
}

double stddev(const std::vector<double>& v) {
  double m = mean(v), s = 0;
  for (double x : v) s += (x - m) * (x - m);
  // Sample standard deviation: the sum is divided by size - 1.
  return std::sqrt(s / double(v.size() - 1));
}

// The held fraction is taken over the frames that were not lost, so reorder applies only to frames
// that survive. The delays of unheld frames are expected to average delayMs with a standard
// deviation of jitterMs.
TEST(ImpairGenerator, Distributions) {
  const int n = 100000;
  Impairment imp;
  imp.delayMs = 50;
  imp.jitterMs = 2;
  imp.loss = 0.25;
  imp.reorder = 0.1;
  imp.holdMs = 5;
  std::vector<double> plainDelays;
  int lost = 0, held = 0;
  for (const Decision& d : decide(imp, 1, 0, n)) {
    if (d.lost) {
      lost++;
      continue;
    }
    if (d.held) {
      held++;
      continue;
    }
    plainDelays.push_back(d.delayMs);
  }
  EXPECT_NEAR(double(lost) / n, 0.25, 0.01);
  EXPECT_NEAR(double(held) / (n - lost), 0.1, 0.01);
  EXPECT_NEAR(mean(plainDelays), 50, 0.05);
  EXPECT_NEAR(stddev(plainDelays), 2, 0.05);

  // Held frames get the hold on top of their delay.
  Impairment hold;
  hold.delayMs = 3;
  hold.reorder = 1;
  hold.holdMs = 7;
  // reorder 1 holds every frame, and the reported delay is 3 + 7 = 10.
  for (const Decision& d : decide(hold, 1, 0, 10)) EXPECT_TRUE(d.held && d.delayMs == 10);

  // Jitter larger than the delay: clamped at zero, never negative.
  Impairment wide;
  // With delay 0 and jitter 1, about half of the draws fall below zero and are clamped to 0.
  wide.jitterMs = 1;
  int zero = 0;
  for (const Decision& d : decide(wide, 3, 0, 10000)) {
    ASSERT_GE(d.delayMs, 0);
    zero += d.delayMs == 0;
  }
  EXPECT_NEAR(zero / 10000.0, 0.5, 0.03);

  // Explicit drops alone lose exactly those frames.
  Impairment drops;
  // With loss left at 0, only the listed frames are lost, and they come out in order.
  drops.drop = {1, 4, 10};
  std::vector<uint64_t> gone;
  for (const Decision& d : decide(drops, 5, 1, 20))
    if (d.lost) gone.push_back(d.n);
  EXPECT_EQ(gone, drops.drop);
}

}  // namespace
