// quord: a stand-in for the MoCA management daemon, for machines without
// MoCA hardware. Serves the datagram socket "/tmp/quor.sock.<iface>",
// answers every command code of the library with a reply of the right size
// from a small device model, and can be told to refuse, ignore or garble
// chosen commands. Optionally logs every request as one JSON line.
#include <getopt.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QuorLib.h"

namespace {

using Bytes = std::vector<unsigned char>;

// ---------------------------------------------------------------- options

// A command code, optionally narrowed to requests whose first payload word
// equals a selector and to the n-th request of that code in the run
// ("0x1000001", "0x1000001:1", "0x100009@2", "0x1000001:1@3").
struct Match {
  // The command code is compared exactly. sel and nth stay empty unless the argument had a ':' or
  // '@' part, and an empty one matches every request of the code.
  uint32_t code = 0;
  std::optional<uint32_t> sel;
  std::optional<uint32_t> nth;
  // codeNo: the request's number among the requests of its code, from 1.
  bool operator()(uint32_t c, const Bytes& payload, uint32_t codeNo) const {
    // The checks run cheapest first: the code, then the request number, then the selector word.
    if (c != code) return false;
    if (nth && codeNo != *nth) return false;
    if (!sel) return true;
    uint32_t w = 0;
    // A selector cannot match a payload shorter than one word, so a rule with a selector never
    // matches such a request.
    if (payload.size() < 4) return false;
    // The first word is read in host byte order, the same order parseNum gave the selector.
    std::memcpy(&w, payload.data(), 4);
    return w == *sel;
  }
};

// Selects how main damages a --malformed reply. Short cuts the datagram to 20 bytes, Magic changes
// the header magic, Seq adds one to the sequence number, Length claims 4 more payload bytes than
// are sent, and Oversize pads the payload to QUOR_LIO_RECV_SIZE.
enum class Garble { Short, Magic, Seq, Length, Oversize };

// One fault option from the command line; main applies only the last rule that matches a request.
// status is used only by Refuse, garble only by Malformed, and reply only by Reply.
struct Rule {
  Match match;
  // kind has no default; every option case in parseArgs assigns it before the rule is stored.
  enum { Refuse, Silent, Malformed, Reply } kind;
  uint32_t status = 0;
  Garble garble = Garble::Short;
  Bytes reply;
};

// Settings parsed from the command line that stay fixed while serving. Device presets are written
// straight into the Device instead.
struct Options {
  std::string iface;
  std::string socketPath;
  std::string logPath;
  std::string firmwarePath;
  std::vector<Rule> rules;
  std::optional<uint32_t> mrCode;
};

// Prints the help to stdout for -h (status 0) and to stderr otherwise, then exits with that
// status, so it never returns to the option loop.
[[noreturn]] void usage(const char* prog, int status) {
  std::FILE* out = status == 0 ? stdout : stderr;
  std::fprintf(out,
               "Usage: %s [OPTION]... IFACE\n"
               "Simulates the MoCA management daemon of interface IFACE on \"/tmp/quor.sock.IFACE\".\n\n"
               "  -l, --log FILE             append one JSON line per request to FILE\n"
               "  -r, --refuse CODE=STATUS   answer CODE with status word STATUS (zeroed reply)\n"
               "  -q, --silent CODE          never answer CODE\n"
               "  -m, --malformed CODE=KIND  answer CODE with a bad reply; KIND: short, magic,\n"
               "                             seq, length, oversize\n"
               "  -p, --reply CODE=W,W,...   answer CODE with these 32-bit words (host order)\n"
               "  -x, --reply-hex CODE=HEX   answer CODE with these payload bytes\n"
               "  -s, --set FIELD=VALUE      preset a field of the current static configuration\n"
               "  -w, --mem ADDR=VALUE       preset a memory word\n"
               "  -b, --bridge TABLE=N[:S]   bridge table TABLE (0-3) holds N entries (in S slots)\n"
               "  -n, --nodes MASK           node numbers in the network (default 0x7)\n"
               "  -c, --mr-code N            MoCA reset outcome code (default 2)\n"
               "  -f, --firmware FILE        write the firmware chunks received to FILE\n"
               "  -S, --socket PATH          serve PATH instead of /tmp/quor.sock.IFACE\n"
               "  -h, --help                 show this help\n\n"
               "CODE is a command code, optionally followed by \":SELECTOR\" to match only\n"
               "requests whose first payload word is SELECTOR, and by \"@N\" to match only\n"
               "the N-th request of that code. Numbers take 0x for hex.\n",
               prog);
  std::exit(status);
}

// Base 0 in strtoll accepts decimal, 0x hex and leading-zero octal. Values from -2147483648 to
// 0xFFFFFFFF pass, and negative ones wrap to their 32-bit two's complement, e.g. -1 becomes
// 0xFFFFFFFF.
bool parseNum(const std::string& s, uint32_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll only sets errno on failure, so a stale value from an earlier call must be cleared
  // first.
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 0);
  // end must reach the terminator, so trailing text such as "12k" fails instead of parsing as 12.
  if (errno != 0 || *end != '\0' || v < -2147483648LL || v > 0xFFFFFFFFLL) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Splits at the first '=', so the value may itself contain '='. An argument without '=' fails and
// leaves key and value untouched.
bool splitEq(const char* arg, std::string* key, std::string* value) {
  const char* eq = std::strchr(arg, '=');
  if (eq == nullptr) return false;
  key->assign(arg, eq);
  value->assign(eq + 1);
  return true;
}

// The '@' suffix is removed first, so "0x1000001:1@3" leaves "0x1000001:1" for the code and the
// selector.
bool parseMatch(std::string s, Match* m) {
  if (const size_t at = s.find('@'); at != std::string::npos) {
    uint32_t n = 0;
    // An index of 0 is rejected because request numbers per code count from 1.
    if (!parseNum(s.substr(at + 1), &n) || n == 0) return false;
    m->nth = n;
    s.resize(at);
  }
  const size_t colon = s.find(':');
  if (colon == std::string::npos) return parseNum(s, &m->code);
  uint32_t sel = 0;
  if (!parseNum(s.substr(0, colon), &m->code) || !parseNum(s.substr(colon + 1), &sel)) return false;
  m->sel = sel;
  return true;
}

// Each comma-separated field becomes one word in host byte order. The condition pos <= size also
// runs once after a trailing comma, where the empty field makes parseNum fail, so "1,2," is
// rejected; an empty string fails the same way.
bool parseWords(const std::string& s, Bytes* out) {
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string::npos) comma = s.size();
    uint32_t w = 0;
    if (!parseNum(s.substr(pos, comma - pos), &w)) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(&w);
    out->insert(out->end(), b, b + 4);
    pos = comma + 1;
  }
  return true;
}

// Reads two hex digits per byte, in order, with no prefix or separators. An odd length fails.
bool parseHex(const std::string& s, Bytes* out) {
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    uint32_t v = 0;
    // The added "0x" makes strtoll read the pair as hex. A pair with a non-hex character leaves
    // end short of the terminator and fails.
    if (!parseNum("0x" + s.substr(i, 2), &v) || v > 255) return false;
    out->push_back(static_cast<unsigned char>(v));
  }
  return true;
}

// ---------------------------------------------------------------- model

// Packs bytes into words most significant byte first, the order in which
// the library's stream reader takes them on any host.
std::vector<uint32_t> packStream(const Bytes& bytes, size_t words) {
  std::vector<uint32_t> w(words, 0);
  // Byte i goes to word i/4 at shift 24 - 8*(i%4), so bytes 0x12, 0x34 give word 0x12340000. Bytes
  // beyond words*4 are dropped, and missing bytes stay zero.
  for (size_t i = 0; i < bytes.size() && i / 4 < words; ++i) w[i / 4] |= uint32_t{bytes[i]} << (24 - 8 * (i % 4));
  return w;
}

// Appends the low 16 bits of v, high byte first. Bits above 16 are dropped.
void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}

// The request a flow was last created or updated with; a flow query returns it unchanged.
struct Flow {
  QuorFlowRequest req;
};

// The simulated device that every handler reads and changes. One instance lives for the whole run,
// so settings, stored records, flows and counters persist from one request to the next.
struct Device {
  // Gets and sets act on current. A get whose selector is QUOR_CFG_DEFAULT reads defaults, which
  // nothing changes after construction.
  QuorStaticCfg current{};
  QuorStaticCfg defaults{};
  QuorMcastCfg mcast{};
  QuorMcastCfg mcastDefault{};
  uint32_t filterMode = 0;
  QuorCfgV2 cfgV2{};
  QuorCfgV2 cfgV2Default{};
  QuorRlapmCfg rlapm{};
  QuorRlapmCfg rlapmDefault{};
  QuorRlapmCfg rlapmSoc{};
  QuorSapmCfg sapm{};
  QuorSapmCfg sapmDefault{};
  // SAPM profiles that were set, keyed by their index. An index that was never set is answered
  // with a generated profile.
  std::map<int32_t, QuorSapmProfile> profiles;
  int32_t profileId = 0;
  std::map<uint32_t, uint32_t> mem;  // word address -> word
  // Size in bytes of each firmware payload received, in arrival order.
  std::vector<uint32_t> firmwareChunks;
  // Stop clears running and start sets it again; resets counts start requests.
  bool running = true;
  uint32_t resets = 0;
  uint32_t nodeMask = 0x7;
  uint32_t localNode = 0;
  // Four bridge tables indexed by table number. Empty slots hold zero-filled entries but still
  // count toward the table size.
  std::array<std::vector<QuorBridgeEntry>, 4> bridge;
  // Flows keyed by the two words of their flow identifier.
  std::map<std::pair<uint32_t, uint32_t>, Flow> flows;
  std::array<uint32_t, 3> phyMod{};
  uint32_t txPwrVar = 0;
  uint32_t pmState = 0;  // 0 awake, else the sleep mode
  uint32_t mrCode = 2;
  // Counts every datagram received, including ignored ones. main numbers each request with it, and
  // fillPattern mixes it into replies, so patterned replies differ from one request to the next.
  uint32_t requests = 0;
  // Feeds the @N part of rule matching.
  std::map<uint32_t, uint32_t> perCode;  // requests per command code

  Device() {
    QuorStaticCfg& d = defaults;
    d.mocaversion = 0x20;
    d.testmode = 0;
    d.turbomode = 0;
    d.miipauseprilevel = -1;
    d.miispeed = 3;
    d.policingmode = 0;
    d.pqosclassifymode = 1;
    d.retxpriority = 0x8;
    d.txpriorityper = 0x4;
    d.initialrole = 0;
    d.lmomode = 0;
    std::strcpy(d.mocapassword, "99999999988888888");
    d.preferrednc = 0;
    d.securitymode = 0;
    d.networksearch = 1;
    d.freqplan = 1;
    d.channelmask = 0x00ffe000;
    d.lof = 1150;
    d.primchnoffset = 0x2;
    d.secchnoffset = 0x1;
    d.taboomask = 0x00ff00;
    d.taboooffset = 3;
    d.tlpmin = 20;
    d.tlpmax = 64;
    d.tpcmode = 1;
    d.tpcphyrate50 = 200;
    d.tpcphyratenper = 400;
    d.tpcphyratevlper = 300;
    d.encwordlennper = 1;
    d.encwordlenvlper = 2;
    d.beacontxpower = 7;
    d.maxtxpower = 10;
    d.phymargin = 2;
    d.phymarginnper = 3;
    d.phymarginvlper = 4;
    d.featureflags = 0x31;
    d.mocaseqnummr = 0;
    // current starts as a copy of the defaults. --set options are parsed after construction and
    // change only current.
    current = defaults;
    mcastDefault.addr_high[0] = 0x01005e00;  // 01:00:5e:00:00:01
    mcastDefault.addr_low[0] = 0x00010000;
    mcast = mcastDefault;
    // Each default word is a per-record high nibble plus its index, e.g. cfgV2 word 5 is
    // 0x20000005, so every word of a reply can be told apart.
    for (size_t i = 0; i < 154; ++i) cfgV2Default.words[i] = 0x20000000u + static_cast<uint32_t>(i);
    cfgV2 = cfgV2Default;
    for (size_t i = 0; i < 338; ++i) rlapmDefault.words[i] = 0x30000000u + static_cast<uint32_t>(i);
    rlapm = rlapmDefault;
    for (size_t i = 0; i < 2066; ++i) sapmDefault.words[i] = 0x40000000u + static_cast<uint32_t>(i);
    sapm = sapmDefault;
    // The tables start with 3, 4, 0 and 2 entries and no empty slots. A --bridge option later
    // replaces a whole table.
    setBridge(0, 3);
    setBridge(1, 4);
    setBridge(2, 0);
    setBridge(3, 2);
  }

  // MAC address of node n: 00:11:22:00:00:n.
  static void nodeMac(uint32_t n, uint32_t* w) {
    // Word 0 holds the first four MAC bytes and word 1 the last two in its upper half: node 5
    // gives 0x00112200 and 0x00050000.
    w[0] = 0x00112200u;
    w[1] = (n & 0xff) << 16;
  }

  // n entries spread over `slots` slots (the others empty).
  void setBridge(uint32_t table, uint32_t n, uint32_t slots = 0) {
    // A slot count below n is raised to n, so slots 0 means a table with no empty slots.
    if (slots < n) slots = n;
    auto& t = bridge[table];
    // Replaces the whole table, dropping earlier entries and slots.
    t.assign(slots, QuorBridgeEntry{});
    for (uint32_t i = 0; i < n; ++i) {
      // 02:00:<table>:00:<i hi>:<i lo>, learnt behind node i mod 3 (table 3: the local node).
      const uint32_t node = table == 3 ? localNode : (i % 3);
      // Entry i goes to slot i*slots/n, which spreads the entries evenly: 2 entries in 5 slots
      // land in slots 0 and 2. The 64-bit product keeps large counts from overflowing. With n 0
      // the loop never runs, so there is no division by zero. Word 1 carries i in its upper half
      // and the node in its lower half.
      t[static_cast<uint64_t>(i) * slots / n] = QuorBridgeEntry{{0x02000000u | table << 8, (i & 0xffff) << 16 | node}};
    }
  }

  bool setStatic(const std::string& field, const std::string& value);
};

// clang-format off
#define QUORD_FIELDS(X)                                                                                        \
  X(mocaversion) X(testmode) X(turbomode) X(testparam1) X(testparam2) X(testparam3) X(testparam4)              \
  X(miipauseprilevel) X(miispeed) X(policingmode) X(pqosclassifymode) X(retxpriority) X(txpriorityper)        \
  X(failovermode) X(handoffmode) X(initialrole) X(lmomode) X(preferrednc) X(securitymode) X(networksearch)    \
  X(freqplan) X(channelmask) X(lof) X(primchnoffset) X(secchnoffset) X(taboomask) X(taboooffset) X(tlpmin)    \
  X(tlpmax) X(tpcmode) X(tpcphyrate50) X(tpcphyratenper) X(tpcphyratevlper) X(encwordlennper)                 \
  X(encwordlenvlper) X(beacontxpower) X(maxtxpower) X(phymargin) X(phymarginnper) X(phymarginvlper)           \
  X(featureflags) X(mocaseqnummr)
// clang-format on

bool Device::setStatic(const std::string& field, const std::string& value) {
  // The password is the only text field; every other name goes through the numeric setter below.
  if (field == "mocapassword") {
    // Keeps at least one zero byte at the end of the array, so the stored password stays
    // terminated.
    if (value.size() >= sizeof current.mocapassword) return false;
    // Clearing first removes the tail of a longer earlier password.
    std::memset(current.mocapassword, 0, sizeof current.mocapassword);
    std::memcpy(current.mocapassword, value.data(), value.size());
    return true;
  }
  uint32_t v = 0;
  // The value is parsed once as an unsigned word and then cast to each field's own type.
  if (!parseNum(value, &v)) return false;
// Expands to one name comparison per field in QUORD_FIELDS. The first match assigns and returns
// true.
#define QUORD_SET(f)                                 \
  if (field == #f) {                                 \
    current.f = static_cast<decltype(current.f)>(v); \
    return true;                                     \
  }
  QUORD_FIELDS(QUORD_SET)
#undef QUORD_SET
  return false;
}

// Deterministic filler for statistics and information replies: word i of
// command c is (c's low byte << 24) | (request number << 8) | (i + n).
void fillPattern(Bytes& out, uint32_t cmd, uint32_t n, uint32_t reqNo) {
  // Only whole words are written, and a trailing partial word keeps its bytes. For example, with
  // cmd low byte 0x23, request 7 and n 0, word 2 is 0x23000702. The request number keeps 16 bits
  // and i + n keeps 8, so both wrap.
  for (size_t i = 0; i + 4 <= out.size(); i += 4) {
    const uint32_t w = (cmd & 0xff) << 24 | (reqNo & 0xffff) << 8 | ((static_cast<uint32_t>(i / 4) + n) & 0xff);
    std::memcpy(out.data() + i, &w, 4);
  }
}

// Word i of the payload (0 when the payload is shorter).
uint32_t arg(const Bytes& p, size_t i) {
  // Reads in host byte order, so a short payload never reads past its end.
  uint32_t w = 0;
  if (p.size() >= 4 * (i + 1)) std::memcpy(&w, p.data() + 4 * i, 4);
  return w;
}

// Copies as much of src as fits into dst from offset on.
void putBytes(Bytes& dst, const void* src, size_t len, size_t offset = 0) {
  // An offset at or past the end writes nothing, so handlers can write fixed layouts into replies
  // of any size without checking.
  if (dst.size() <= offset) return;
  std::memcpy(dst.data() + offset, src, std::min(len, dst.size() - offset));
}

// Takes a record from the request payload; a short payload changes only
// the leading bytes.
template <typename T>
void store(T& dst, const Bytes& p) {
  // An empty payload leaves the record unchanged, and payload bytes beyond the record's size are
  // ignored.
  if (p.empty()) return;
  std::memcpy(&dst, p.data(), std::min(sizeof dst, p.size()));
}

// FMR report stream: node pairs from byte 8, node data from byte 40.
Bytes fmrReply(const Device& d, uint32_t kind) {
  Bytes nodes;
  Bytes data;
  // Nodes are visited from 0 to 15, and only those set in nodeMask are used, so the order of the
  // data follows the node numbers.
  for (uint32_t n = 0; n < 16; ++n) {
    if ((d.nodeMask & (1u << n)) == 0) continue;
    nodes.push_back(static_cast<unsigned char>(n));
    nodes.push_back(0);
    for (uint32_t i = 0; i < 16; ++i) {
      if (kind == 1) {
        // Kind 1 writes one 16-bit value per entry, with 5+n above bit 11 and 100+i below: node 0,
        // entry 0 gives 0x2864.
        put16(data, (5u + n) << 11 | (100u + i));
      } else {
        // Kind 2 writes 6 bytes per entry: a byte 5+n, a byte that alternates 0 and 3, then 1000+i
        // and 2000+i as 16-bit values.
        data.push_back(static_cast<unsigned char>(5 + n));
        data.push_back(static_cast<unsigned char>(i % 2 == 0 ? 0 : 3));
        put16(data, 1000 + i);
        put16(data, 2000 + i);
      }
    }
    // Kind 2 also appends a fixed 12-byte block after each node's 16 entries.
    if (kind == 2) {
      data.push_back(4);  // GCD byte
      put16(data, 800);   // GCD bit count
      data.push_back(1);  // one OFDMA entry
      for (int k = 0; k < 4; ++k) data.push_back(static_cast<unsigned char>(0x10 + k));
      data.push_back(2);
      data.push_back(6);
      put16(data, 1500);
    }
  }
  nodes.push_back(0);
  nodes.push_back(255);
  // The eight leading zero bytes put the node pairs at byte 8.
  Bytes stream(8, 0);
  // Padding or cutting the node list to 32 bytes puts the node data at byte 40 whatever the node
  // count.
  nodes.resize(32, 0);
  stream.insert(stream.end(), nodes.begin(), nodes.end());
  stream.insert(stream.end(), data.begin(), data.end());
  // Packing the most significant byte first makes the byte order of the reply independent of the
  // host. Stream bytes beyond QUOR_FMR_REPLY_SIZE are dropped.
  const auto w = packStream(stream, QUOR_FMR_REPLY_SIZE / 4);
  Bytes b(QUOR_FMR_REPLY_SIZE);
  std::memcpy(b.data(), w.data(), b.size());
  return b;
}

// DD report: one entry per node with three attributes of the three kinds.
Bytes ddReply(const Device& d) {
  // The stream starts with a zero word, and the entry count follows at byte 4, padded by three
  // zero bytes.
  Bytes s(4, 0);  // reply word 0: 0
  uint32_t entries = 0;
  for (uint32_t n = 0; n < 16; ++n)
    if (d.nodeMask & (1u << n)) ++entries;
  s.push_back(static_cast<unsigned char>(entries));
  s.insert(s.end(), 3, 0);
  for (uint32_t n = 0; n < 16; ++n) {
    if ((d.nodeMask & (1u << n)) == 0) continue;
    // Each entry begins with the node number and then 3.
    const unsigned char hdr[4] = {static_cast<unsigned char>(n), 3, 0, 0};
    s.insert(s.end(), hdr, hdr + 4);
    const unsigned char a0[4] = {0, 0, 0x12, static_cast<unsigned char>(n)};  // type 0, two value bytes
    const unsigned char a2[4] = {2, 0, 0x34, 0};                              // type 2, one value byte
    const unsigned char a7[6] = {7, 0, 0xaa, 0xbb, 0, 0};                     // type 7, skipped (1*4-2 bytes)
    s.insert(s.end(), a0, a0 + 4);
    s.insert(s.end(), a2, a2 + 4);
    // Only four bytes of a7 are inserted, so every entry takes 16 bytes: a 4-byte header and three
    // 4-byte attributes. Node entry k therefore starts at byte 8 + 16k.
    s.insert(s.end(), a7, a7 + 4);
  }
  const auto w = packStream(s, QUOR_DD_REPLY_SIZE / 4);
  Bytes b(QUOR_DD_REPLY_SIZE);
  std::memcpy(b.data(), w.data(), b.size());
  return b;
}

// ---------------------------------------------------------------- requests

// One request as a command handler sees it. The reply starts as zeros of
// the size the command table gives; handlers fill in what they know.
struct Request {
  // The references to the device, options and payload are valid only during one handle call.
  Device& d;
  const Options& opt;
  uint32_t cmd;
  const Bytes& p;  // request payload
  // Starts at 0. A handler sets it to report a failure, as bridgeTable does for an unknown table.
  uint32_t status;
  // handle sizes this before the call and resizes it back afterwards, so a handler that replaces
  // it is cut or zero-padded to the table size.
  Bytes out;

  uint32_t arg(size_t i) const { return ::arg(p, i); }
  // Writes the words from offset 0 in host order; words past the reply's end are dropped.
  void words(std::initializer_list<uint32_t> w) { putBytes(out, std::data(w), w.size() * 4); }
  template <typename T>
  void reply(const T& v) {
    putBytes(out, &v, sizeof v);
  }
};

// Start (also reset) and stop.
void control(Request& r) {
  // Every other code mapped to this handler counts as a start.
  if (r.cmd == QUOR_CMD_STOP) {
    r.d.running = false;
    return;
  }
  // Only the model changes; the reply size is 0, so no payload goes back.
  r.d.running = true;
  ++r.d.resets;
}

void firmware(Request& r) {
  // The chunk's size is recorded even when no firmware file was given.
  r.d.firmwareChunks.push_back(static_cast<uint32_t>(r.p.size()));
  if (r.opt.firmwarePath.empty()) return;
  // Opening in append mode for each chunk writes the chunks in arrival order after main emptied
  // the file at startup. If the open fails, this chunk's bytes are dropped without a message.
  if (std::FILE* f = std::fopen(r.opt.firmwarePath.c_str(), "ab")) {
    std::fwrite(r.p.data(), 1, r.p.size(), f);
    std::fclose(f);
  }
}

// Sparse word memory: unset words read 0.
void memory(Request& r) {
  // Request word 0 is the byte address for both reads and writes.
  const uint32_t at = r.arg(0);
  if (r.cmd == QUOR_CMD_WRITE_MEM) {
    // Words 1 onward go to consecutive addresses 4 apart: at 0x100 with words A, B stores A at
    // 0x100 and B at 0x104. A trailing partial word is ignored.
    for (size_t i = 1; 4 * (i + 1) <= r.p.size(); ++i) r.d.mem[at + 4 * static_cast<uint32_t>(i - 1)] = r.arg(i);
    return;
  }
  // A read fills the reply, whose size handle took from out_len rounded down to whole words, with
  // the stored word or 0 for each address.
  for (size_t i = 0; 4 * i < r.out.size(); ++i) {
    auto it = r.d.mem.find(at + 4 * static_cast<uint32_t>(i));
    const uint32_t w = it == r.d.mem.end() ? 0 : it->second;
    putBytes(r.out, &w, 4, 4 * i);
  }
}

// Configuration records with a current and a default copy: a get answers
// one unused word and the record (selector 1: the default), a set replaces
// the current record.
template <auto Current, auto Default>
void recordGet(Request& r) {
  // The selector is payload word 0; any value other than QUOR_CFG_DEFAULT reads the current
  // record.
  const auto& rec = r.arg(0) == QUOR_CFG_DEFAULT ? r.d.*Default : r.d.*Current;
  // Writing from offset 4 leaves reply word 0 zero, as the kRecordHead part of the reply size
  // allows for.
  putBytes(r.out, &rec, sizeof rec, 4);
}

template <auto Current>
void recordSet(Request& r) {
  // Overwrites the leading bytes of the record with the payload. The default copy is untouched,
  // and the 4-byte reply stays zero.
  store(r.d.*Current, r.p);
}

// Values stored as they are set and read back.
void storedValue(Request& r) {
  Device& d = r.d;
  const uint32_t a0 = r.arg(0);
  switch (r.cmd) {
    case QUOR_CMD_SET_RLAPM_SOC_CFG: store(d.rlapmSoc, r.p); break;
    case QUOR_CMD_GET_SAPM_PROFILE_ID: r.words({static_cast<uint32_t>(d.profileId)}); break;
    case QUOR_CMD_SET_SAPM_PROFILE_ID: d.profileId = static_cast<int32_t>(a0); break;
    // A profile that was never set is generated: its index is the requested one and word i is
    // 0x50000000 | (low byte of index << 16) | i, so index 3, word 2 gives 0x50030002.
    case QUOR_CMD_GET_SAPM_PROFILE: {
      const int32_t idx = static_cast<int32_t>(a0);
      QuorSapmProfile prof{};
      if (auto it = d.profiles.find(idx); it != d.profiles.end()) {
        prof = it->second;
      } else {
        prof.index = idx;
        for (uint32_t i = 0; i < 129; ++i) prof.words[i] = 0x50000000u | (a0 & 0xff) << 16 | i;
      }
      r.reply(prof);
      break;
    }
    case QUOR_CMD_SET_SAPM_PROFILE: {
      QuorSapmProfile prof{};
      store(prof, r.p);
      // Stored under the index carried in the payload, replacing any earlier profile with that
      // index. A payload too short to reach the index field stores it under 0.
      d.profiles[prof.index] = prof;
      break;
    }
    case QUOR_CMD_GET_MCAST_FILTER_MODE: r.words({d.filterMode}); break;
    case QUOR_CMD_SET_MCAST_FILTER_MODE: d.filterMode = a0; break;
    case QUOR_CMD_SET_PHY_MOD_BITMASK: d.phyMod = {a0, r.arg(1), r.arg(2)}; break;
    // Word 2 of the request is stored and echoed back, so every request of this code sets the
    // value; words 0 and 1 are not read.
    case QUOR_CMD_SET_GET_TX_PWR_VAR:
      d.txPwrVar = r.arg(2);
      r.words({d.txPwrVar});
      break;
  }
}

// Requests answered with a zero result word (filter, handoff), or the
// network management service's answer.
void acknowledge(Request& r) {
  // The NMS answer is the request's first word plus one, e.g. 7 gives 8. The other codes keep
  // their zeroed reply.
  if (r.cmd == QUOR_CMD_REQUEST_NMS) r.words({r.arg(0) + 1});
}

// Bridge tables, paged 32 entries per reply after the slot total.
void bridgeTable(Request& r) {
  // Word 0 selects the table and word 1 the first slot of the page.
  const uint32_t table = r.arg(0), start = r.arg(1);
  // Table numbers above 3 get status 1 and a zeroed reply.
  if (table >= r.d.bridge.size()) {
    r.status = 1;
    return;
  }
  const auto& t = r.d.bridge[table];
  // Reply word 0 is the slot total, empty slots included.
  r.words({static_cast<uint32_t>(t.size())});
  // Up to QUOR_BRIDGE_PAGE_ENTRIES slots from start follow, 8 bytes each from offset 4: with 40
  // slots, start 32 copies slots 32 to 39. A start at or past the end sends only the total.
  for (uint32_t i = 0; i < QUOR_BRIDGE_PAGE_ENTRIES && start + i < t.size(); ++i)
    putBytes(r.out, t[start + i].words, 8, 4 + 8 * i);
}

// Local and network information: patterned words with the node numbers,
// node mask and MAC addresses of the model.
void networkInfo(Request& r) {
  const uint32_t a0 = r.arg(0);
  // Local info is a pattern with the local node in word 0, 1 in word 5 and the node mask in word
  // 10.
  if (r.cmd == QUOR_CMD_GET_LOCAL_INFO) {
    fillPattern(r.out, r.cmd, 0, r.d.requests);
    const uint32_t one = 1;
    putBytes(r.out, &r.d.localNode, 4, 0);
    putBytes(r.out, &one, 4, 5 * 4);
    putBytes(r.out, &r.d.nodeMask, 4, 10 * 4);
    return;
  }
  // Net info for node a0 uses a0 as the pattern offset, and its first two words are replaced by
  // the node's MAC, whether or not the node is in nodeMask.
  fillPattern(r.out, r.cmd, a0, r.d.requests);
  uint32_t mac[2];
  Device::nodeMac(a0, mac);
  putBytes(r.out, mac, sizeof mac);
}

void reports(Request& r) {
  // An FMR request gets kind 1 when its word 1 is 1 and kind 2 for any other value. The built
  // reply replaces the preallocated buffer, and each builder returns exactly the size the command
  // table lists.
  r.out = r.cmd == QUOR_CMD_GET_FMR_INFO ? fmrReply(r.d, r.arg(1) == 1 ? 1 : 2) : ddReply(r.d);
}

// PQoS flows stored by flow identifier.
void flows(Request& r) {
  Device& d = r.d;
  // Delete and query look the flow up by the first two request words.
  const auto key = std::make_pair(r.arg(0), r.arg(1));
  switch (r.cmd) {
    case QUOR_CMD_CREATE_FLOW:
    case QUOR_CMD_UPDATE_FLOW: {
      QuorFlowRequest req{};
      store(req, r.p);
      // Create and update key the flow by the flow_id words of the request record, not by the raw
      // first words.
      const auto id = std::make_pair(req.flow_id[0], req.flow_id[1]);
      QuorFlowResponse rsp{};
      // Updating an unknown flow answers result 1 and stores nothing. Creating a flow with an
      // existing id overwrites it.
      if (r.cmd == QUOR_CMD_UPDATE_FLOW && d.flows.count(id) == 0) {
        rsp.words[0] = 1;
      } else {
        d.flows[id] = Flow{req};
        rsp.words[14] = 1000;
        rsp.words[15] = 200;
      }
      r.reply(rsp);
      break;
    }
    // The result word is 0 when a flow was removed and 1 when no flow had that id.
    case QUOR_CMD_DELETE_FLOW: r.words({d.flows.erase(key) != 0 ? 0u : 1u}); break;
    // Ids come out in ascending order because std::map is ordered. At most 33 are listed, with the
    // count in word 1 and the id pairs from word 2.
    case QUOR_CMD_LIST_FLOWS: {
      QuorFlowListResponse rsp{};
      uint32_t i = 0;
      for (const auto& [id, flow] : d.flows) {
        if (i == 33) break;
        rsp.words[2 + 2 * i] = id.first;
        rsp.words[3 + 2 * i] = id.second;
        ++i;
      }
      rsp.words[1] = i;
      r.reply(rsp);
      break;
    }
    case QUOR_CMD_QUERY_FLOW: {
      QuorFlowQueryResponse rsp{};
      if (auto it = d.flows.find(key); it == d.flows.end())
        rsp.words[0] = 1;
      else
        std::memcpy(rsp.words + 1, &it->second.req, sizeof it->second.req);
      r.reply(rsp);
      break;
    }
  }
}

// The MoCA password of the current static configuration.
void securityPassword(Request& r) {
  // Takes the first 20 bytes of the password array, terminator and zero padding included, and
  // packs them four per word, most significant byte first, after a zero reply word 0.
  Bytes text(r.d.current.mocapassword, r.d.current.mocapassword + 20);
  const auto w = packStream(text, 5);
  putBytes(r.out, w.data(), 20, 4);
}

// MoCA reset: every node of the request's mask that is in the network
// answers.
void mocaReset(Request& r) {
  QuorMocaResetRsp rsp{};
  rsp.mr_code = r.d.mrCode;
  // Request word 1 is the node mask, and nodes not in the network are dropped: a request for 0xF
  // with nodeMask 0x7 gives 0x7.
  rsp.issued_node_mask = r.arg(1) & r.d.nodeMask;
  rsp.top_last_reset_status = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    const bool issued = (rsp.issued_node_mask & (1u << i)) != 0;
    // Issued nodes report status 0 and response code 1. All other slots hold 255 in both arrays.
    rsp.last_reset_status[i] = issued ? 0 : 255;
    rsp.last_response_code[i] = issued ? 1 : 255;
  }
  r.reply(rsp);
}

// Sleep, wake and what the power management reports.
void powerManagement(Request& r) {
  Device& d = r.d;
  const uint32_t a0 = r.arg(0);
  switch (r.cmd) {
    // Sleep with mode 0 is recorded as mode 1, because pmState 0 means awake.
    case QUOR_CMD_SLEEP: d.pmState = a0 == 0 ? 1 : a0; break;
    case QUOR_CMD_WAKE: d.pmState = 0; break;
    case QUOR_CMD_GET_PM_CAPS: r.words({0x3, 0}); break;
    // State and event replies echo request word 0 after the model's state.
    case QUOR_CMD_QUERY_PM_STATE: r.words({d.pmState, a0}); break;
    case QUOR_CMD_GET_PM_EVENT: r.words({d.pmState != 0 ? 1u : 0u, a0, 0x11, 0x22}); break;
  }
}

// Statistics and information: patterned words of the reply's size.
void statistics(Request& r) { fillPattern(r.out, r.cmd, r.arg(0), r.d.requests); }

// The same for replies whose word 0 is a result or a count: 0.
void statisticsWithResult(Request& r) {
  // The pattern is written first so that the zero written next is not overwritten by it.
  statistics(r);
  r.words({0});
}

// Command table: every code the library sends, its handler and the size of
// the reply the library expects (cut later to the capacity the request
// offers). Codes missing here get status 1 and no payload.
constexpr size_t kOffered = SIZE_MAX;  // as much as the request offers, whole words
// Bytes before the record in a get reply: the zero word that recordGet skips at offset 0.
constexpr size_t kRecordHead = 4;

struct Command {
  uint32_t code;
  void (*handle)(Request&);
  // The reply size in bytes, or kOffered to size the reply from the request's out_len.
  size_t replySize;
};

// handle scans the whole table and keeps the last entry with a matching code.
const Command kCommands[] = {
    {QUOR_CMD_START, control, 0},  // also QUOR_CMD_RESET
    {QUOR_CMD_STOP, control, 0},
    {QUOR_CMD_SET_FIRMWARE, firmware, 0},
    {QUOR_CMD_READ_MEM, memory, kOffered},
    {QUOR_CMD_WRITE_MEM, memory, 0},
    {QUOR_CMD_SET_RLAPM_SOC_CFG, storedValue, 0},
    {QUOR_CMD_GET_SAPM_PROFILE_ID, storedValue, 4},
    {QUOR_CMD_SET_SAPM_PROFILE_ID, storedValue, 0},
    {QUOR_CMD_GET_SAPM_PROFILE, storedValue, sizeof(QuorSapmProfile)},
    {QUOR_CMD_SET_SAPM_PROFILE, storedValue, 0},
    {QUOR_CMD_GET_CD_INFO, statistics, 64},
    {QUOR_CMD_GET_STATIC_CFG, recordGet<&Device::current, &Device::defaults>, kRecordHead + sizeof(QuorStaticCfg)},
    {QUOR_CMD_SET_STATIC_CFG, recordSet<&Device::current>, 4},
    {QUOR_CMD_GET_MCAST_CFG, recordGet<&Device::mcast, &Device::mcastDefault>, kRecordHead + sizeof(QuorMcastCfg)},
    {QUOR_CMD_SET_MCAST_CFG, recordSet<&Device::mcast>, 4},
    {QUOR_CMD_SET_MCAST_CFG_DEFAULT, recordSet<&Device::mcast>, 4},
    {QUOR_CMD_GET_RLAPM_CFG, recordGet<&Device::rlapm, &Device::rlapmDefault>, kRecordHead + sizeof(QuorRlapmCfg)},
    {QUOR_CMD_SET_RLAPM_CFG, recordSet<&Device::rlapm>, 4},
    {QUOR_CMD_GET_SAPM_CFG, recordGet<&Device::sapm, &Device::sapmDefault>, kRecordHead + sizeof(QuorSapmCfg)},
    {QUOR_CMD_SET_SAPM_CFG, recordSet<&Device::sapm>, 4},
    {QUOR_CMD_GET_QUOR_CFG_V2, recordGet<&Device::cfgV2, &Device::cfgV2Default>, kRecordHead + sizeof(QuorCfgV2)},
    {QUOR_CMD_SET_QUOR_CFG_V2, recordSet<&Device::cfgV2>, 4},
    {QUOR_CMD_GET_AGGR_STATS, statistics, 160},
    {QUOR_CMD_GET_BRIDGE_STATS, statistics, 28},
    {QUOR_CMD_GET_BRIDGE_TABLE, bridgeTable, 4 + QUOR_BRIDGE_PAGE_ENTRIES * sizeof(QuorBridgeEntry)},
    {QUOR_CMD_GET_EPHY_STATS, statistics, 32},
    {QUOR_CMD_GET_FRAME_STATS, statistics, 216},
    {QUOR_CMD_GET_LOCAL_INFO, networkInfo, 100},
    {QUOR_CMD_GET_NET_INFO, networkInfo, 44},
    {QUOR_CMD_SET_MCAST_FILTER, acknowledge, 4},
    {QUOR_CMD_REQUEST_HANDOFF, acknowledge, 4},
    {QUOR_CMD_REQUEST_LMO, statistics, 544},
    {QUOR_CMD_REQUEST_NMS, acknowledge, 4},
    {QUOR_CMD_GET_FMR_INFO, reports, QUOR_FMR_REPLY_SIZE},
    {QUOR_CMD_GET_DD_INFO, reports, QUOR_DD_REPLY_SIZE},
    {QUOR_CMD_GET_PHY_TX_PROFILE, statistics, 316},
    {QUOR_CMD_GET_PHY_RX_PROFILE, statistics, 324},
    {QUOR_CMD_GET_PHY_NODE, statistics, 20},
    {QUOR_CMD_GET_PHY_EVM, statistics, 516},
    {QUOR_CMD_GET_PHY_MISC, statistics, 8},
    {QUOR_CMD_GET_RETX_STATS, statistics, 128},
    {QUOR_CMD_GET_MCAST_FILTER_MODE, storedValue, 4},
    {QUOR_CMD_SET_MCAST_FILTER_MODE, storedValue, 4},
    {QUOR_CMD_SET_PHY_MOD_BITMASK, storedValue, 4},
    {QUOR_CMD_SLEEP, powerManagement, 8},
    {QUOR_CMD_WAKE, powerManagement, 8},
    {QUOR_CMD_GET_PM_CAPS, powerManagement, 8},
    {QUOR_CMD_QUERY_PM_STATE, powerManagement, 16},
    {QUOR_CMD_GET_PM_EVENT, powerManagement, 20},
    {QUOR_CMD_HOST_IF_READY, acknowledge, 4},
    {QUOR_CMD_CREATE_FLOW, flows, sizeof(QuorFlowResponse)},
    {QUOR_CMD_UPDATE_FLOW, flows, sizeof(QuorFlowResponse)},
    {QUOR_CMD_DELETE_FLOW, flows, 8},
    {QUOR_CMD_LIST_FLOWS, flows, sizeof(QuorFlowListResponse)},
    {QUOR_CMD_QUERY_FLOW, flows, sizeof(QuorFlowQueryResponse)},
    {QUOR_CMD_GET_FLOW_STATS, statistics, 40},
    {QUOR_CMD_GET_SEC_PASSWORD, securityPassword, 24},
    {QUOR_CMD_GET_SEC_INFO, statistics, 176},
    {QUOR_CMD_GET_SEC_STATS, statistics, 36},
    {QUOR_CMD_GET_SCAN_INFO, statistics, 72},
    {QUOR_CMD_GET_FRAG_STATS, statistics, 8},
    {QUOR_CMD_ISSUE_MOCA_RESET, mocaReset, sizeof(QuorMocaResetRsp)},
    {QUOR_CMD_GET_L2ME_STATS, statistics, 16},
    {QUOR_CMD_GET_PHY_OFDMA_DEF, statistics, 60},
    {QUOR_CMD_GET_PHY_OFDMA_ASSIGN, statistics, 60},
    {QUOR_CMD_GET_OFDMA_PARAMS, statisticsWithResult, 16},
    {QUOR_CMD_GET_OFDMA_TX_PROFILE, statisticsWithResult, 324},
    {QUOR_CMD_GET_OFDMA_RX_PROFILE, statisticsWithResult, 664},
    {QUOR_CMD_SET_GET_TX_PWR_VAR, storedValue, 4},
    {QUOR_CMD_SET_SAPM_SOC_CFG, acknowledge, 0},
};

// status goes into the reply header; payload follows the header.
struct Answer {
  uint32_t status = 0;
  Bytes payload;
};

// The model's answer to one request.
Answer handle(Device& d, uint32_t cmd, const Bytes& p, uint32_t outLen, const Options& opt) {
  // A linear scan over every entry; the last matching entry is used.
  const Command* c = nullptr;
  for (const Command& k : kCommands)
    if (k.code == cmd) c = &k;
  // An unknown code gets status 1 and no payload, and the model is left unchanged.
  if (c == nullptr) return Answer{1, {}};  // unknown command
  // For kOffered, out_len is capped at QUOR_LIO_MAX_PAYLOAD and rounded down to whole words, so an
  // out_len of 30 gives 28.
  const size_t size = c->replySize == kOffered ? std::min(outLen, QUOR_LIO_MAX_PAYLOAD) & ~3u : c->replySize;
  Request r{d, opt, cmd, p, 0, Bytes(size, 0)};
  c->handle(r);
  // Restores the table size for handlers that replaced out, cutting or zero-padding their result.
  r.out.resize(size);
  return Answer{r.status, std::move(r.out)};
}

}  // namespace

namespace {

// SIGTERM/SIGINT end the simulator at once, wherever it is: a flag tested
// by the loop could be missed just before the blocking receive. The log is
// flushed after every line, so only the socket name is left to remove.
char g_socketPath[sizeof(sockaddr_un::sun_path)];
// Only unlink and _exit are called, both on the POSIX list of functions a signal handler may call.
// _exit skips stdio flushing and atexit handlers.
void onSignal(int) {
  ::unlink(g_socketPath);
  _exit(0);
}

void jsonLog(std::FILE* log, uint32_t n, const unsigned char* dgram, size_t size, const char* action) {
  // With no log file, nothing is written.
  if (log == nullptr) return;
  std::fprintf(log, "{\"n\":%u,\"size\":%zu,\"action\":\"%s\"", n, size, action);
  // Shorter datagrams get only the number, size and action.
  if (size >= QUOR_LIO_HEADER_SIZE) {
    QuorLioHeader h;
    // Copies the header out of the byte buffer into a local header before its fields are read.
    std::memcpy(&h, dgram, sizeof h);
    // The command is printed twice, once in decimal and once as eight hex digits.
    std::fprintf(log,
                 ",\"magic\":%u,\"version\":%u,\"command\":%u,\"cmd\":\"0x%08x\",\"seq\":%u,\"in_len\":%u,"
                 "\"out_len\":%u,\"status\":%u,\"reserved\":[%u,%u,%u,%u,%u]",
                 h.magic, h.version, h.command, h.command, h.seq, h.in_len, h.out_len, h.status, h.reserved[0],
                 h.reserved[1], h.reserved[2], h.reserved[3], h.reserved[4]);
    const unsigned char* p = dgram + QUOR_LIO_HEADER_SIZE;
    const size_t len = size - QUOR_LIO_HEADER_SIZE;
    std::fputs(",\"payload\":\"", log);
    // The whole payload is printed as hex, byte by byte.
    for (size_t i = 0; i < len; ++i) std::fprintf(log, "%02x", p[i]);
    std::fputs("\",\"words\":[", log);
    // The words are printed in host order; a trailing partial word appears only in the hex
    // payload.
    for (size_t i = 0; i + 4 <= len; i += 4) {
      uint32_t w;
      std::memcpy(&w, p + i, 4);
      std::fprintf(log, "%s%u", i == 0 ? "" : ",", w);
    }
    std::fputs("]", log);
  }
  std::fputs("}\n", log);
  // Flushing each line means the _exit in onSignal loses no logged request.
  std::fflush(log);
}

const Rule* findRule(const Options& opt, uint32_t cmd, const Bytes& payload, uint32_t codeNo) {
  // The last matching rule wins, so later options override earlier ones.
  const Rule* found = nullptr;
  for (const Rule& r : opt.rules)
    if (r.match(cmd, payload, codeNo)) found = &r;
  return found;
}

// Device presets are written into dev as they are parsed, so a repeated preset for the same field
// keeps its last value.
Options parseArgs(int argc, char** argv, Device& dev) {
  Options opt;
  static const option longOpts[] = {
      {"log", required_argument, nullptr, 'l'},
      {"refuse", required_argument, nullptr, 'r'},
      {"silent", required_argument, nullptr, 'q'},
      {"malformed", required_argument, nullptr, 'm'},
      {"reply", required_argument, nullptr, 'p'},
      {"reply-hex", required_argument, nullptr, 'x'},
      {"set", required_argument, nullptr, 's'},
      {"mem", required_argument, nullptr, 'w'},
      {"bridge", required_argument, nullptr, 'b'},
      {"nodes", required_argument, nullptr, 'n'},
      {"mr-code", required_argument, nullptr, 'c'},
      {"firmware", required_argument, nullptr, 'f'},
      {"socket", required_argument, nullptr, 'S'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // Prints the option name with optarg and exits with status 2, so nothing after a failed check
  // runs.
  auto bad = [&](const char* what) {
    std::fprintf(stderr, "quord: bad %s argument: %s\n", what, optarg);
    std::exit(2);
  };
  int c;
  while ((c = getopt_long(argc, argv, "l:r:q:m:p:x:s:w:b:n:c:f:S:h", longOpts, nullptr)) != -1) {
    std::string key, value;
    // A fresh Rule for each option, so fields set for one option never carry over to the next.
    Rule rule;
    switch (c) {
      case 'l': opt.logPath = optarg; break;
      case 'r':
        rule.kind = Rule::Refuse;
        if (!splitEq(optarg, &key, &value) || !parseMatch(key, &rule.match) || !parseNum(value, &rule.status))
          bad("--refuse");
        opt.rules.push_back(rule);
        break;
      case 'q':
        rule.kind = Rule::Silent;
        if (!parseMatch(optarg, &rule.match)) bad("--silent");
        opt.rules.push_back(rule);
        break;
      case 'm': {
        rule.kind = Rule::Malformed;
        if (!splitEq(optarg, &key, &value) || !parseMatch(key, &rule.match)) bad("--malformed");
        static const std::map<std::string, Garble> kinds = {{"short", Garble::Short},
                                                            {"magic", Garble::Magic},
                                                            {"seq", Garble::Seq},
                                                            {"length", Garble::Length},
                                                            {"oversize", Garble::Oversize}};
        auto it = kinds.find(value);
        if (it == kinds.end()) bad("--malformed");
        rule.garble = it->second;
        opt.rules.push_back(rule);
        break;
      }
      case 'p':
      case 'x':
        rule.kind = Rule::Reply;
        // Custom payloads above 65000 bytes are rejected; main caps every payload at that size
        // too.
        if (!splitEq(optarg, &key, &value) || !parseMatch(key, &rule.match) ||
            !(c == 'p' ? parseWords(value, &rule.reply) : parseHex(value, &rule.reply)) || rule.reply.size() > 65000)
          bad(c == 'p' ? "--reply" : "--reply-hex");
        opt.rules.push_back(rule);
        break;
      case 's':
        // Applies to the current static configuration, not the defaults.
        if (!splitEq(optarg, &key, &value) || !dev.setStatic(key, value)) bad("--set");
        break;
      case 'w': {
        uint32_t addr = 0, v = 0;
        // The address must be a multiple of 4, and the value is stored as a whole word.
        if (!splitEq(optarg, &key, &value) || !parseNum(key, &addr) || !parseNum(value, &v) || addr % 4 != 0)
          bad("--mem");
        dev.mem[addr] = v;
        break;
      }
      case 'b': {
        uint32_t table = 0, count = 0, slots = 0;
        // Without '=', colon is npos and key stays empty, which the next check rejects. Without
        // ':', the whole value is the count, so "1=10:40" gives table 1 with 10 entries in 40
        // slots, while "1=10" gives 10 entries in 10 slots.
        const size_t colon = splitEq(optarg, &key, &value) ? value.find(':') : std::string::npos;
        if (colon != std::string::npos && !parseNum(value.substr(colon + 1), &slots)) bad("--bridge");
        if (key.empty() || !parseNum(key, &table) || !parseNum(value.substr(0, colon), &count) || table > 3 ||
            count > 100000 || slots > 100000)
          bad("--bridge");
        dev.setBridge(table, count, slots);
        break;
      }
      case 'n':
        // Only nodes 0 to 15 can be set, matching the 16-node loops of the handlers.
        if (!parseNum(optarg, &dev.nodeMask) || dev.nodeMask > 0xffff) bad("--nodes");
        break;
      case 'c':
        if (!parseNum(optarg, &dev.mrCode)) bad("--mr-code");
        break;
      case 'f': opt.firmwarePath = optarg; break;
      case 'S': opt.socketPath = optarg; break;
      case 'h': usage(argv[0], 0);
      default: usage(argv[0], 2);
    }
  }
  // Exactly one argument may remain after the options: the interface.
  if (optind != argc - 1) usage(argv[0], 2);
  opt.iface = argv[optind];
  // Without -S, the path is QUOR_SOCK_PREFIX, a dot and the interface name.
  if (opt.socketPath.empty()) opt.socketPath = std::string(QUOR_SOCK_PREFIX) + "." + opt.iface;
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  // The Device must exist before parsing, because preset options write into it.
  Device dev;
  const Options opt = parseArgs(argc, argv, dev);

  std::FILE* log = nullptr;
  // The log is opened in append mode, so runs add to it, and a failure to open it is fatal.
  if (!opt.logPath.empty() && (log = std::fopen(opt.logPath.c_str(), "a")) == nullptr) {
    std::fprintf(stderr, "quord: cannot open log %s: %s\n", opt.logPath.c_str(), std::strerror(errno));
    return 1;
  }
  // The firmware file is emptied once at startup, and firmware() appends each chunk to it. A
  // failure here only warns.
  if (!opt.firmwarePath.empty()) {
    if (std::FILE* f = std::fopen(opt.firmwarePath.c_str(), "wb"))
      std::fclose(f);
    else
      std::fprintf(stderr, "quord: cannot create %s: %s\n", opt.firmwarePath.c_str(), std::strerror(errno));
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path plus its terminator must fit in sun_path.
  if (opt.socketPath.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "quord: socket path too long: %s\n", opt.socketPath.c_str());
    return 1;
  }
  std::memcpy(addr.sun_path, opt.socketPath.c_str(), opt.socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("quord: socket");
    return 1;
  }
  struct sigaction sa {};
  // The name is copied for onSignal before the handlers are installed, so a signal always sees a
  // set path.
  std::memcpy(g_socketPath, addr.sun_path, sizeof g_socketPath);
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Ignoring SIGPIPE makes a failed send return an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  ::unlink(opt.socketPath.c_str());
  // bind fails when a file already exists at the path, which is why the name is unlinked just
  // before.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "quord: bind %s: %s\n", opt.socketPath.c_str(), std::strerror(errno));
    return 1;
  }

  // Flushed at once so the line appears even when stdout is a pipe.
  std::printf("quord: serving %s\n", opt.socketPath.c_str());
  std::fflush(stdout);

  // A datagram larger than this buffer is truncated by recvfrom, and its excess bytes are lost.
  std::vector<unsigned char> buf(65536);
  for (;;) {
    sockaddr_un peer{};
    socklen_t peerLen = sizeof peer;
    const ssize_t got = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (got < 0) {
      // A receive interrupted by a signal is retried.
      if (errno == EINTR) continue;
      std::perror("quord: recvfrom");
      // Any other receive error ends the loop and leads to the cleanup below.
      break;
    }
    const size_t size = static_cast<size_t>(got);
    // Every datagram gets a number, ignored ones included, so log numbers and pattern request
    // numbers count all traffic.
    const uint32_t reqNo = ++dev.requests;
    QuorLioHeader req{};
    // A datagram that is too short or has the wrong magic is logged as ignored and never answered.
    // The comma operator copies the header only after the size check passes.
    if (size < QUOR_LIO_HEADER_SIZE || (std::memcpy(&req, buf.data(), sizeof req), req.magic != QUOR_LIO_MAGIC)) {
      jsonLog(log, reqNo, buf.data(), size, "ignored");
      continue;
    }
    // The payload is everything after the header; the header's in_len is not checked against it.
    const Bytes payload(buf.begin() + QUOR_LIO_HEADER_SIZE, buf.begin() + static_cast<ptrdiff_t>(size));
    // perCode is incremented before matching, so @N selects the N-th well-formed request of a
    // code, refused and silenced ones included.
    const Rule* rule = findRule(opt, req.command, payload, ++dev.perCode[req.command]);
    // A sender whose socket has no name gives an address only as long as sa_family_t and cannot be
    // answered. Its request is still handled and counted.
    const bool answerable = peerLen > sizeof(sa_family_t);
    const char* action = !answerable                     ? "unanswerable"
                         : rule == nullptr               ? "reply"
                         : rule->kind == Rule::Refuse    ? "refuse"
                         : rule->kind == Rule::Silent    ? "silent"
                         : rule->kind == Rule::Malformed ? "malformed"
                                                         : "custom";
    jsonLog(log, reqNo, buf.data(), size, action);

    // The model runs for every request, so a refused or garbled request
    // still counts and changes nothing else.
    Answer ans;
    // Only requests with no rule or a Malformed rule reach the model, so Refuse, Silent and Reply
    // rules leave the device unchanged. A refusal therefore sends the rule's status with an empty
    // payload.
    if (rule == nullptr || rule->kind == Rule::Malformed) ans = handle(dev, req.command, payload, req.out_len, opt);
    if (!answerable || (rule != nullptr && rule->kind == Rule::Silent)) continue;
    if (rule != nullptr && rule->kind == Rule::Refuse) ans.status = rule->status;
    // A model reply never exceeds the capacity the request offers; a
    // --reply payload goes out exactly as given.
    if (rule != nullptr && rule->kind == Rule::Reply)
      ans.payload = rule->reply;
    else if (ans.payload.size() > std::min(req.out_len, QUOR_LIO_MAX_PAYLOAD))
      ans.payload.resize(std::min(req.out_len, QUOR_LIO_MAX_PAYLOAD));

    QuorLioHeader rep{};
    rep.magic = QUOR_LIO_MAGIC;
    rep.version = QUOR_LIO_VERSION;
    rep.command = req.command;
    rep.seq = req.seq;
    rep.in_len = req.in_len;
    rep.status = ans.status;
    // The length is capped at 65000 bytes so the reply fits in one datagram.
    size_t len = std::min<size_t>(ans.payload.size(), 65000);
    rep.out_len = static_cast<uint32_t>(len);
    if (rule != nullptr && rule->kind == Rule::Malformed) {
      switch (rule->garble) {
        case Garble::Short: break;
        case Garble::Magic: rep.magic = 0x726f5551; break;
        case Garble::Seq: rep.seq = req.seq + 1; break;
        // Claims four payload bytes that are never sent.
        case Garble::Length: rep.out_len = static_cast<uint32_t>(len + 4); break;
        case Garble::Oversize:
          len = QUOR_LIO_RECV_SIZE;  // 48 + 8448 bytes: longer than the library's buffer
          ans.payload.resize(len, 0);
          rep.out_len = static_cast<uint32_t>(len);
          break;
      }
    }
    std::vector<unsigned char> out(QUOR_LIO_HEADER_SIZE + len, 0);
    std::memcpy(out.data(), &rep, sizeof rep);
    if (len != 0) std::memcpy(out.data() + QUOR_LIO_HEADER_SIZE, ans.payload.data(), len);
    size_t outSize = out.size();
    // A Short garble sends only the first 20 bytes of the header.
    if (rule != nullptr && rule->kind == Rule::Malformed && rule->garble == Garble::Short) outSize = 20;
    // A send failure is reported, and the loop goes on with the next request.
    if (::sendto(fd, out.data(), outSize, 0, reinterpret_cast<sockaddr*>(&peer), peerLen) < 0)
      std::fprintf(stderr, "quord: sendto: %s\n", std::strerror(errno));
  }
  ::close(fd);
  ::unlink(opt.socketPath.c_str());
  // Reached only after a receive error ends the loop.
  if (log != nullptr) std::fclose(log);
  return 0;
}
