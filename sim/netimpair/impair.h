// The decision model of netimpair: impairment settings, frame
// classification and the seeded per-direction generator. Kept apart from
// the packet sockets so that it can be tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace netimpair {

// What happens to the matching frames of one direction.
struct Impairment {
  double delayMs = 0;          // fixed delay
  double jitterMs = 0;         // sigma of a normal deviation added to the delay
  double loss = 0;             // probability that a frame is lost
  std::vector<uint64_t> drop;  // frame numbers that are always lost (sorted)
  double reorder = 0;          // probability that a frame is held back
  double holdMs = 10;          // extra delay of a held-back frame
};

// Parses "key=value,..." with the keys delay, jitter, loss, drop (frame
// numbers separated by ':'), reorder and hold. An empty text is no
// impairment. On failure returns false and says why in `error`.
bool parseImpairment(std::string_view text, Impairment& out, std::string& error);

// Which IPv4 frames are impaired: all of them, all UDP, or UDP to or from
// one of `ports`.
struct Match {
  enum Kind { Ipv4, Udp, UdpPorts } kind = Udp;
  std::vector<uint16_t> ports;
};

// "ipv4", "udp" or "udp:PORT[,PORT]...".
bool parseMatch(std::string_view text, Match& out, std::string& error);

// What the log and the match need of a frame: Ethernet (with at most one
// VLAN tag), IPv4 and, for UDP and TCP first fragments, the ports.
struct FrameInfo {
  bool ipv4 = false;
  uint8_t proto = 0;
  bool hasPorts = false;
  uint32_t src = 0;  // host order
  uint32_t dst = 0;
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  // The UDP payload (for other protocols the IP payload), clipped to the
  // frame: [payloadOffset, payloadOffset + payloadLen) lies inside it.
  size_t payloadOffset = 0;
  size_t payloadLen = 0;
};

// Never reads outside `frame`; a frame too short for a header it announces
// is classified by the headers it does hold.
FrameInfo classifyFrame(std::span<const uint8_t> frame);

bool frameMatches(const Match& match, const FrameInfo& info);

// The fate the generator gave one matching frame.
struct Decision {
  uint64_t n = 0;  // frame number in its direction, from 1
  bool lost = false;
  bool held = false;
  double delayMs = 0;  // delay to apply (with hold and jitter), >= 0
};

// One direction's settings, generator and frame counter. Every frame takes
// the same four draws whatever the settings, so the decisions for frame n
// depend only on the seed and n.
struct Direction {
  Impairment imp;
  std::mt19937_64 rng;
  uint64_t count = 0;
};

void directionInit(Direction& dir, const Impairment& imp, uint64_t seed, unsigned index);
Decision directionNext(Direction& dir);

}  // namespace netimpair
