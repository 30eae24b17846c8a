/*
 * Parses impairment and match settings, classifies Ethernet/IPv4 frames and draws each matching
 * frame's fate. Both parsers build into a local value and assign to `out` only on success, so a
 * failed parse leaves `out` unchanged. classifyFrame feeds frameMatches. directionInit must run
 * before directionNext, which advances the direction's counter and generator together.
 */
#include "impair.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

namespace netimpair {

namespace {

// One hour: far beyond any test, small enough that nanoseconds fit easily.
constexpr double kMaxMs = 3600.0 * 1000.0;

// The whole text must be a finite number in [lo, hi]. from_chars rejects a leading '+' or space,
// and an empty text fails.
bool parseDouble(std::string_view s, double lo, double hi, double& out) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

// A value outside T fails as result_out_of_range before the range check, e.g. "70000" for
// uint16_t.
template <typename T>
bool parseUnsigned(std::string_view s, T lo, T hi, T& out) {
  T v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Splits `s` at `sep`; an empty text gives no pieces.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  // "53," gives "53" and an empty last piece, which the number parsers then reject.
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A uniform value in (0, 1] from the top 53 bits of one draw.
double uniform(std::mt19937_64& rng) { return double((rng() >> 11) + 1) * 0x1p-53; }

}  // namespace

// Items apply in order, so a repeated key overrides the earlier one. An empty text leaves every
// default.
bool parseImpairment(std::string_view text, Impairment& out, std::string& error) {
  Impairment imp;
  for (std::string_view item : split(text, ',')) {
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    // An item without '=' is still looked up by key, so an unknown key is reported before the
    // missing value.
    bool ok = eq != std::string_view::npos;
    if (key == "delay") {
      ok = ok && parseDouble(val, 0, kMaxMs, imp.delayMs);
    } else if (key == "jitter") {
      ok = ok && parseDouble(val, 0, kMaxMs, imp.jitterMs);
    } else if (key == "loss") {
      ok = ok && parseDouble(val, 0, 1, imp.loss);
    } else if (key == "reorder") {
      ok = ok && parseDouble(val, 0, 1, imp.reorder);
    } else if (key == "hold") {
      ok = ok && parseDouble(val, 0, kMaxMs, imp.holdMs);
    } else if (key == "drop") {
      // "drop=7:3:7" gives {3, 7, 7}; duplicates stay.
      imp.drop.clear();
      for (std::string_view n : split(val, ':')) {
        uint64_t v = 0;
        ok = ok && parseUnsigned<uint64_t>(n, 1, UINT64_MAX, v);
        if (ok) imp.drop.push_back(v);
      }
      ok = ok && !imp.drop.empty();
      // The sort lets directionNext use binary_search.
      std::sort(imp.drop.begin(), imp.drop.end());
    } else {
      error = "unknown impairment '" + std::string(key) + "' (delay, jitter, loss, drop, reorder, hold)";
      return false;
    }
    if (!ok) {
      error = "bad value in '" + std::string(item) + "'";
      return false;
    }
  }
  out = std::move(imp);
  return true;
}

bool parseMatch(std::string_view text, Match& out, std::string& error) {
  Match m;
  if (text == "ipv4") {
    m.kind = Match::Ipv4;
  } else if (text == "udp") {
    m.kind = Match::Udp;
  } else if (text.starts_with("udp:")) {
    m.kind = Match::UdpPorts;
    // "udp:" splits into no pieces and fails as "no port"; "udp:53," fails on its empty piece.
    for (std::string_view p : split(text.substr(4), ',')) {
      uint16_t port = 0;
      if (!parseUnsigned<uint16_t>(p, 1, 65535, port)) {
        error = "bad port '" + std::string(p) + "' in '" + std::string(text) + "'";
        return false;
      }
      m.ports.push_back(port);
    }
    if (m.ports.empty()) {
      error = "no port in '" + std::string(text) + "'";
      return false;
    }
  } else {
    error = "bad match '" + std::string(text) + "' (ipv4, udp or udp:PORT[,PORT]...)";
    return false;
  }
  out = std::move(m);
  return true;
}

FrameInfo classifyFrame(std::span<const uint8_t> frame) {
  FrameInfo info;
  // Skips the destination and source MAC addresses to reach the EtherType.
  size_t off = 12;
  if (frame.size() < off + 2) return info;
  uint16_t type = be16(&frame[off]);
  off += 2;
  // Only one 802.1Q or 802.1ad tag is skipped. The inner EtherType is the tag's last two bytes.
  if (type == 0x8100 || type == 0x88a8) {
    if (frame.size() < off + 4) return info;
    type = be16(&frame[off + 2]);
    off += 4;
  }
  if (type != 0x0800 || frame.size() < off + 20) return info;
  const uint8_t* ip = &frame[off];
  // The low nibble counts 32-bit words: 0x45 gives 20 bytes.
  size_t ihl = size_t(ip[0] & 0x0f) * 4;
  if ((ip[0] >> 4) != 4 || ihl < 20 || frame.size() < off + ihl) return info;
  info.ipv4 = true;
  info.proto = ip[9];
  info.src = be32(ip + 12);
  info.dst = be32(ip + 16);
  // The IP payload as the header states it, clipped to the frame.
  size_t total = std::max<size_t>(be16(ip + 2), ihl);
  // If the frame is shorter than the header's total length, `end` is the frame end. A total below
  // ihl is raised to ihl, so payloadLen cannot underflow.
  size_t end = std::min(frame.size(), off + total);
  size_t l4 = off + ihl;
  // A zero fragment offset marks the first fragment; only it carries the port header.
  bool first = (be16(ip + 6) & 0x1fff) == 0;
  info.payloadOffset = l4;
  info.payloadLen = end - l4;
  if (first && (info.proto == 17 || info.proto == 6) && end >= l4 + 4) {
    info.hasPorts = true;
    info.srcPort = be16(&frame[l4]);
    info.dstPort = be16(&frame[l4 + 2]);
  }
  if (first && info.proto == 17 && end >= l4 + 8) {
    info.payloadOffset = l4 + 8;
    info.payloadLen = end - (l4 + 8);
  }
  return info;
}

// A port matches if it is either the source or the destination port.
bool frameMatches(const Match& match, const FrameInfo& info) {
  if (!info.ipv4) return false;
  switch (match.kind) {
    case Match::Ipv4: return true;
    case Match::Udp: return info.proto == 17;
    case Match::UdpPorts:
      if (info.proto != 17 || !info.hasPorts) return false;
      return std::any_of(match.ports.begin(), match.ports.end(),
                         [&](uint16_t p) { return p == info.srcPort || p == info.dstPort; });
  }
  return false;
}

void directionInit(Direction& dir, const Impairment& imp, uint64_t seed, unsigned index) {
  // Mixing in `index` gives the two directions different streams from one seed.
  std::seed_seq seq{uint32_t(seed), uint32_t(seed >> 32), uint32_t(index)};
  dir.imp = imp;
  dir.rng.seed(seq);
  dir.count = 0;
}

Decision directionNext(Direction& dir) {
  const Impairment& imp = dir.imp;
  Decision d;
  d.n = ++dir.count;
  // All four draws come before the loss test, so a lost frame consumes as many draws as a kept
  // one.
  double uLoss = uniform(dir.rng);
  double uHold = uniform(dir.rng);
  // Box-Muller from two draws: the same on every standard library.
  double r = std::sqrt(-2.0 * std::log(uniform(dir.rng)));
  double z = r * std::cos(2.0 * std::numbers::pi * uniform(dir.rng));
  // loss 0 never loses, because u > 0; loss 1 always does.
  d.lost = uLoss <= imp.loss || std::binary_search(imp.drop.begin(), imp.drop.end(), d.n);
  if (d.lost) return d;
  d.held = uHold <= imp.reorder;
  // Delay 10, jitter 5, z = -3 gives max(0, -5) = 0, plus holdMs if held.
  d.delayMs = std::max(0.0, imp.delayMs + imp.jitterMs * z) + (d.held ? imp.holdMs : 0.0);
  return d;
}

}  // namespace netimpair
