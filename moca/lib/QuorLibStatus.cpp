// Status and statistics families, bridge tables, FMR and DD reports.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "QuorLib.h"
#include "QuorLibInternal.h"

using quor::args;
using quor::block;
using quor::call;
using quor::Copy;
using quor::fetch;
using quor::imm;

static_assert(sizeof(QuorAggrStats) == 160);
static_assert(sizeof(QuorFrameStats) == 216);
static_assert(sizeof(QuorLocalInfo) == 100);
static_assert(sizeof(QuorNetInfo) == 44);
static_assert(sizeof(QuorPhyEvm) == 516);
static_assert(sizeof(QuorOfdmaRxProfile) == 664);
static_assert(sizeof(QuorLmoReply) == 544);
static_assert(sizeof(QuorScanInfo) == 28);
static_assert(sizeof(QuorFmrNode) == 208);
// The FMR report is an 8-byte header followed by 16 node records of 208 bytes each. The per-node
// OFDMA block starts at byte 172 of a node record.
static_assert(offsetof(QuorFmrNode, ofdma) == 172);
static_assert(sizeof(QuorFmrReport) == 8 + 16 * 208);
static_assert(sizeof(QuorDdEntry) == 20);

namespace {

// Reply area written straight into the caller's record (zeroed first).
template <typename Rec>
int32_t inPlace(QuorIf* h, uint32_t cmd, const quor::Payload& p, Rec* out) {
  // The caller's record is cleared first, so after a failed call it holds zeros or whatever part
  // the reply wrote.
  if (h == nullptr || out == nullptr) return -1;
  std::memset(out, 0, sizeof *out);
  return call(h, cmd, p, out, sizeof *out);
}

// Identity copy on success, and then the result is reply word 0.
template <typename Rec>
int32_t fetchWord0(QuorIf* h, uint32_t cmd, const quor::Payload& p, Rec* out) {
  const int32_t r = fetch(h, cmd, p, out, Copy::OnSuccess);
  // On success the reply's first word becomes the return value, so a nonzero word 0 reaches the
  // caller as the result. On failure the record is left untouched.
  return r == 0 ? static_cast<int32_t>(out->words[0]) : r;
}

// A daemon refusal reported as a local failure.
int32_t failAsMinusOne(int32_t r) { return r == 0 ? 0 : -1; }

}  // namespace

extern "C" {

int32_t QuorLib_GetAggrStats(QuorIf* h, uint32_t sel, QuorAggrStats* s) {
  // Copy::Always means that on failure the caller still gets the zeroed local reply copied over
  // its record.
  return fetch(h, QUOR_CMD_GET_AGGR_STATS, args({sel}), s, Copy::Always);
}
int32_t QuorLib_GetBridgeStats(QuorIf* h, uint32_t sel, QuorBridgeStats* s) {
  return fetch(h, QUOR_CMD_GET_BRIDGE_STATS, args({sel}), s, Copy::Always);
}
int32_t QuorLib_GetEphyStats(QuorIf* h, uint32_t sel, QuorEphyStats* s) {
  return fetch(h, QUOR_CMD_GET_EPHY_STATS, args({sel}), s, Copy::Always);
}

int32_t QuorLib_GetFrameStats(QuorIf* h, uint32_t sel, QuorFrameStats* s) {
  if (h == nullptr || s == nullptr) return -1;
  QuorFrameStats reply{};
  // The result is not checked before the transpose, so a failed call still rewrites the whole
  // record from the zeroed or partial reply.
  const int32_t r = call(h, QUOR_CMD_GET_FRAME_STATS, args({sel}), &reply, sizeof reply);
  // The reply holds 6 groups of 9 counters; the record 9 groups of 6.
  for (uint32_t g = 0; g < 6; ++g)
    for (uint32_t k = 0; k < 9; ++k) s->words[k * 6 + g] = reply.words[g * 9 + k];
  return r;
}

int32_t QuorLib_GetLocalInfo(QuorIf* h, QuorLocalInfo* info) {
  // Local info is requested in the immediate form with value 0 instead of an argument block.
  return fetch(h, QUOR_CMD_GET_LOCAL_INFO, imm(0), info, Copy::Always);
}
int32_t QuorLib_GetNetInfo(QuorIf* h, uint32_t node, QuorNetInfo* info) {
  return fetch(h, QUOR_CMD_GET_NET_INFO, args({node}), info, Copy::Always);
}
int32_t QuorLib_GetCdInfo(QuorIf* h, uint32_t sel, QuorCdInfo* info) {
  return inPlace(h, QUOR_CMD_GET_CD_INFO, args({sel}), info);
}
int32_t QuorLib_GetPhyTxProfile(QuorIf* h, uint32_t w1, uint32_t w2, uint32_t w3, QuorPhyTxProfile* p) {
  // With Copy::OnSuccess a failed call leaves the caller's record as it was.
  return fetch(h, QUOR_CMD_GET_PHY_TX_PROFILE, args({w1, w2, w3}), p, Copy::OnSuccess);
}
int32_t QuorLib_GetPhyRxProfile(QuorIf* h, uint32_t w1, uint32_t w2, uint32_t w3, QuorPhyRxProfile* p) {
  return fetch(h, QUOR_CMD_GET_PHY_RX_PROFILE, args({w1, w2, w3}), p, Copy::OnSuccess);
}
int32_t QuorLib_GetPhyNode(QuorIf* h, uint32_t node, QuorPhyNode* d) {
  return fetch(h, QUOR_CMD_GET_PHY_NODE, args({node}), d, Copy::OnSuccess);
}
int32_t QuorLib_GetPhyEvm(QuorIf* h, uint32_t w1, uint32_t w2, QuorPhyEvm* evm) {
  return fetch(h, QUOR_CMD_GET_PHY_EVM, args({w1, w2}), evm, Copy::OnSuccess);
}
int32_t QuorLib_GetPhyMisc(QuorIf* h, QuorPhyMisc* d) {
  return fetch(h, QUOR_CMD_GET_PHY_MISC, imm(0), d, Copy::Always);
}
int32_t QuorLib_GetPhyOfdmaDef(QuorIf* h, QuorPhyOfdma* d) { return inPlace(h, QUOR_CMD_GET_PHY_OFDMA_DEF, imm(0), d); }
int32_t QuorLib_GetPhyOfdmaAssign(QuorIf* h, QuorPhyOfdma* d) {
  return inPlace(h, QUOR_CMD_GET_PHY_OFDMA_ASSIGN, imm(0), d);
}
int32_t QuorLib_GetOfdmaParams(QuorIf* h, QuorOfdmaParams* d) {
  return fetchWord0(h, QUOR_CMD_GET_OFDMA_PARAMS, imm(0), d);
}
int32_t QuorLib_GetOfdmaTxProfile(QuorIf* h, QuorOfdmaTxProfile* d, uint32_t w1, uint32_t w2) {
  return fetchWord0(h, QUOR_CMD_GET_OFDMA_TX_PROFILE, args({w1, w2}), d);
}
int32_t QuorLib_GetOfdmaRxProfile(QuorIf* h, QuorOfdmaRxProfile* d, uint32_t w1, uint32_t w2) {
  return fetchWord0(h, QUOR_CMD_GET_OFDMA_RX_PROFILE, args({w1, w2}), d);
}
int32_t QuorLib_GetFragStats(QuorIf* h, uint32_t sel, QuorFragStats* s) {
  return fetch(h, QUOR_CMD_GET_FRAG_STATS, args({sel}), s, Copy::OnSuccess);
}
int32_t QuorLib_GetL2meStats(QuorIf* h, uint32_t sel, QuorL2meStats* s) {
  return fetch(h, QUOR_CMD_GET_L2ME_STATS, args({sel}), s, Copy::OnSuccess);
}
int32_t QuorLib_GetRetxStats(QuorIf* h, uint32_t sel, QuorRetxStats* s) {
  return fetch(h, QUOR_CMD_GET_RETX_STATS, args({sel}), s, Copy::OnSuccess);
}
int32_t QuorLib_GetSecInfo(QuorIf* h, QuorSecInfo* info) {
  // Any nonzero send result, whatever its value, is reduced to -1.
  return failAsMinusOne(fetch(h, QUOR_CMD_GET_SEC_INFO, imm(0), info, Copy::OnSuccess));
}
int32_t QuorLib_GetSecStats(QuorIf* h, uint32_t sel, QuorSecStats* s) {
  return failAsMinusOne(fetch(h, QUOR_CMD_GET_SEC_STATS, args({sel}), s, Copy::OnSuccess));
}

int32_t QuorLib_GetScanInfo(QuorIf* h, QuorScanInfo* scan) {
  if (h == nullptr || scan == nullptr) return -1;
  uint32_t reply[18] = {};
  // A failed call returns -1 before anything is written, so scan keeps its prior contents.
  if (call(h, QUOR_CMD_GET_SCAN_INFO, imm(0), reply, sizeof reply) != 0) return -1;
  // Each of the first 15 reply words keeps only its low 8 bits, and word 15 keeps only its low 16
  // bits.
  for (int i = 0; i < 15; ++i) scan->bytes[i] = static_cast<uint8_t>(reply[i]);
  scan->half = static_cast<uint16_t>(reply[15]);
  scan->words[0] = reply[16];
  scan->words[1] = reply[17];
  return 0;
}

int32_t QuorLib_RequestLmo(QuorIf* h, const QuorLmoRequest* request, QuorLmoReply* reply) {
  // Only the request is checked here. A null handle or reply is rejected inside fetch.
  if (request == nullptr) return -1;
  return fetch(h, QUOR_CMD_REQUEST_LMO, block(request, sizeof *request), reply, Copy::Always);
}

int32_t QuorLib_RequestHandoff(QuorIf* h, const QuorHandoffRequest* request) {
  if (h == nullptr || request == nullptr) return -1;
  uint32_t status = 0;
  const int32_t r = call(h, QUOR_CMD_REQUEST_HANDOFF, block(request, sizeof *request), &status, sizeof status);
  // The daemon's status word is only printed, and the caller receives just the send result.
  std::printf("rsp.status=%d\n", static_cast<int32_t>(status));
  std::printf("QuorLio_SendCmd returned %d\n", r);
  return r;
}

int32_t QuorLib_GetBridgeTable(QuorIf* h, uint32_t table, uint32_t start, uint32_t* count, QuorBridgeEntry* entries) {
  if (h == nullptr || entries == nullptr) return -1;
  if (count != nullptr) *count = 0;
  uint32_t stored = 0;
  // The all-ones starting total guarantees the first page is fetched. Each reply's total then
  // bounds the following pages.
  uint32_t total = 0xFFFFFFFFu;
  int32_t r = 0;
  while (start < total) {
    struct Page {
      uint32_t total;
      QuorBridgeEntry entry[QUOR_BRIDGE_PAGE_ENTRIES];
    } page{};
    static_assert(sizeof(Page) == 260);
    r = call(h, QUOR_CMD_GET_BRIDGE_TABLE, args({table, start}), &page, sizeof page);
    if (r != 0) break;
    bool full = false;
    for (const QuorBridgeEntry& e : page.entry) {
      // Slots with both words zero are empty and are not stored.
      if (e.words[0] == 0 && e.words[1] == 0) continue;
      // Finding more non-empty entries than QUOR_BRIDGE_TABLE_MAX stops paging with -1. *count
      // still reports the entries stored so far.
      if (stored == QUOR_BRIDGE_TABLE_MAX) {
        full = true;
        break;
      }
      entries[stored++] = e;
    }
    if (full) {
      r = -1;
      break;
    }
    // This stops before start would wrap past 0xFFFFFFFF and restart paging from the beginning.
    if (start > 0xFFFFFFFFu - QUOR_BRIDGE_PAGE_ENTRIES) break;  // no page beyond the address space
    start += QUOR_BRIDGE_PAGE_ENTRIES;
    total = page.total;
  }
  if (count != nullptr) *count = stored;
  return r;
}

int32_t QuorLib_GetSecPassword(QuorIf* h, QuorPassword* password) {
  if (h == nullptr) return -1;
  uint32_t reply[6] = {};
  if (call(h, QUOR_CMD_GET_SEC_PASSWORD, imm(0), reply, sizeof reply) != 0) return -1;
  // A null password still costs a successful call and returns 1, not 0.
  if (password == nullptr) return 1;
  // The text travels as words whose most significant byte comes first.
  for (int i = 0; i < 5; ++i) {
    // Reply word 0 is skipped. Words 1 to 5 are converted to network order so their bytes are
    // copied most significant first, giving 20 bytes of text.
    const uint32_t w = htonl(reply[i + 1]);
    std::memcpy(password->text + 4 * i, &w, 4);
  }
  // The terminator at index 17 cuts the 20 copied bytes down to 17 characters.
  password->text[17] = '\0';
  return 0;
}

int32_t QuorLib_GetFmrInfo(QuorIf* h, uint32_t sel, uint32_t kind, QuorFmrReport* report) {
  if (h == nullptr || report == nullptr || (kind != 1 && kind != 2)) return -1;
  uint32_t reply[QUOR_FMR_REPLY_SIZE / 4] = {};
  const int32_t r = call(h, QUOR_CMD_GET_FMR_INFO, args({sel, kind}), reply, sizeof reply);
  // A nonzero first reply word returns -1 before the send result is looked at. Parsing happens
  // only when both the word and the send result are zero.
  if (reply[0] != 0) return -1;
  if (r == 0) QuorLib_ParseFmrResponse(kind, reply, report);
  return r;
}

int32_t QuorLib_GetDdInfo(QuorIf* h, uint32_t sel, QuorDdReport* report) {
  if (h == nullptr || report == nullptr || sel == 0) return -1;
  uint32_t reply[QUOR_DD_REPLY_SIZE / 4] = {};
  const int32_t r = call(h, QUOR_CMD_GET_DD_INFO, args({sel}), reply, sizeof reply);
  if (reply[0] != 0) return -1;
  // The DD stream starts after reply word 0. A parse failure turns an otherwise successful call
  // into -1.
  if (r == 0 && QuorLib_ParseDdResponse(reply + 1, QUOR_DD_REPLY_SIZE / 4 - 1, report) != 0) return -1;
  return r;
}

// ---- byte-stream reader ----

void QuorLib_ParseSocBufferInit(QuorSocBuffer* b, const uint32_t* words, uint32_t nwords) {
  if (b == nullptr) return;
  b->words = words;
  // A null word array gives a zero-length buffer, so the first byte read sets overrun.
  b->nwords = words != nullptr ? nwords : 0;
  b->word = 0;
  b->count = 0;
  b->overrun = 0;
}

uint8_t QuorLib_ParseSocBufferGet8(QuorSocBuffer* b) {
  if (b == nullptr) return 0;
  // A new word is loaded every fourth byte and its bytes are handed out most significant first.
  // For example, 0x11223344 yields 0x11, 0x22, 0x33, then 0x44.
  if (b->count % 4 == 0) {
    const uint32_t i = b->count / 4;
    if (i >= b->nwords) {
      // count does not advance past the end, so every later read also returns 0 and keeps overrun
      // set.
      b->overrun = 1;
      return 0;
    }
    b->word = b->words[i];
  }
  const uint8_t v = static_cast<uint8_t>(b->word >> 24);
  b->word <<= 8;
  ++b->count;
  return v;
}

uint16_t QuorLib_ParseSocBufferGet16(QuorSocBuffer* b) {
  // The high byte is read into its own variable first because the two operands of | are
  // unsequenced. That ordering keeps the result big-endian.
  const uint16_t hi = QuorLib_ParseSocBufferGet8(b);
  return static_cast<uint16_t>(hi << 8 | QuorLib_ParseSocBufferGet8(b));
}

uint32_t QuorLib_ParseSocBufferGet32(QuorSocBuffer* b) {
  const uint32_t hi = QuorLib_ParseSocBufferGet16(b);
  return hi << 16 | QuorLib_ParseSocBufferGet16(b);
}

// ---- FMR ----

namespace {

uint16_t rate(uint32_t bits, uint32_t byte, uint32_t mul, uint32_t add, uint32_t scale) {
  // The add term keeps the divisor nonzero even when byte is 0. For example, rate50(1000, 10) =
  // 1000*1200/(520+6916) = 1200000/7436 = 161 after truncation.
  return static_cast<uint16_t>(bits * scale / (byte * mul + add));
}
uint16_t rate50(uint32_t bits, uint32_t byte) { return rate(bits, byte, 52, 6916, 1200); }
uint16_t rate100(uint32_t bits, uint32_t byte) { return rate(bits, byte, 92, 24012, 3900); }

void fmrNodeKind2(QuorSocBuffer& d, QuorFmrNode& n) {
  for (QuorFmrRate& e : n.rate) {
    e.byte_a = QuorLib_ParseSocBufferGet8(&d);
    e.byte_b = QuorLib_ParseSocBufferGet8(&d);
    e.bits_a = QuorLib_ParseSocBufferGet16(&d);
    e.bits_b = QuorLib_ParseSocBufferGet16(&d);
    e.rate_b = e.byte_b != 0 ? rate100(e.bits_b, e.byte_b) : 0;
    // rate_a uses the 50 formula only when byte_b is zero, and the 100 formula otherwise.
    if (e.byte_a == 0)
      e.rate_a = 0;
    else
      e.rate_a = e.byte_b == 0 ? rate50(e.bits_a, e.byte_a) : rate100(e.bits_a, e.byte_a);
  }
  n.gcd_byte = QuorLib_ParseSocBufferGet8(&d);
  n.gcd_bits = QuorLib_ParseSocBufferGet16(&d);
  n.gcd_rate = rate50(n.gcd_bits, n.gcd_byte);
  const uint32_t m = QuorLib_ParseSocBufferGet8(&d);
  // The block has room for three entries; further ones are read past.
  n.ofdma_count = static_cast<uint8_t>(m < QUOR_FMR_OFDMA_MAX ? m : QUOR_FMR_OFDMA_MAX);
  // Each OFDMA entry takes 8 bytes of the stream: a 32-bit value, two bytes and a 16-bit bits
  // field.
  for (uint32_t j = 0; j < m; ++j) {
    QuorFmrOfdma e;
    e.value = QuorLib_ParseSocBufferGet32(&d);
    e.byte = QuorLib_ParseSocBufferGet8(&d);
    e.byte_c = QuorLib_ParseSocBufferGet8(&d);
    e.bits = QuorLib_ParseSocBufferGet16(&d);
    // This rate is computed from byte_c, not from the byte field.
    e.rate = rate100(e.bits, e.byte_c);
    if (j < QUOR_FMR_OFDMA_MAX) n.ofdma[j] = e;
  }
}

void fmrNodeKind1(QuorSocBuffer& d, QuorFmrNode& n) {
  for (QuorFmrRate& e : n.rate) {
    // Each 16-bit value packs a 5-bit byte count above an 11-bit bits field. For example, 0x0C05
    // gives byte 1 and bits 1029.
    const uint16_t v = QuorLib_ParseSocBufferGet16(&d);
    e.bits_a = v & 0x7ff;
    e.byte_a = static_cast<uint8_t>(v >> 11);
    e.rate_a = rate50(e.bits_a, e.byte_a);
  }
}

}  // namespace

int32_t QuorLib_ParseFmrResponse(uint32_t kind, const uint32_t* reply, QuorFmrReport* report) {
  if (reply == nullptr || report == nullptr || (kind != 1 && kind != 2)) return -1;
  std::memset(report, 0, sizeof *report);
  // Node numbers and markers in bytes 8..39, node data from byte 40 on.
  QuorSocBuffer nodes;
  QuorSocBuffer data;
  // The node list is 8 words, or 16 (node, marker) byte pairs, read from reply words 2 to 9. The
  // node data starts at word 10.
  QuorLib_ParseSocBufferInit(&nodes, reply + 2, 8);
  QuorLib_ParseSocBufferInit(&data, reply + 10, QUOR_FMR_REPLY_SIZE / 4 - 10);
  uint8_t node = QuorLib_ParseSocBufferGet8(&nodes);
  uint8_t marker = QuorLib_ParseSocBufferGet8(&nodes);
  // Parsing stops at marker 255 or 254, at an out-of-range node number, or when the 16 pairs run
  // out. Overrun of the data stream is not tested, so its missing bytes read as 0.
  while (!nodes.overrun && node < QUOR_FMR_NODES && marker != 255 && marker != 254) {
    QuorFmrNode& n = report->node[node];
    n.reported = 1;
    if (kind == 2)
      fmrNodeKind2(data, n);
    else
      fmrNodeKind1(data, n);
    // A repeated node number is parsed again into the same slot and is counted twice.
    ++report->count;
    report->node_mask |= 1u << node;
    node = QuorLib_ParseSocBufferGet8(&nodes);
    marker = QuorLib_ParseSocBufferGet8(&nodes);
  }
  return 0;
}

// ---- DD ----

int32_t QuorLib_ParseDdResponse(const uint32_t* stream, uint32_t nwords, QuorDdReport* report) {
  if (stream == nullptr || report == nullptr) return -1;
  std::memset(report, 0, sizeof *report);
  QuorSocBuffer s;
  QuorLib_ParseSocBufferInit(&s, stream, nwords);
  bool fits = true;
  // Only the top byte of the first stream word gives the entry count, and its other three bytes
  // are ignored.
  const uint32_t entries = QuorLib_ParseSocBufferGet32(&s) >> 24;
  for (uint32_t e = 0; e < entries && !s.overrun; ++e) {
    // Once QUOR_DD_ENTRIES_MAX entries are stored, a further entry ends parsing with a -1 result.
    // The entries already stored are kept.
    if (e == QUOR_DD_ENTRIES_MAX) {
      fits = false;
      break;
    }
    const uint32_t hdr = QuorLib_ParseSocBufferGet32(&s);
    if (s.overrun) break;
    QuorDdEntry& entry = report->entry[e];
    // In the entry header the id is the top byte and the attribute count is the next byte. The low
    // 16 bits are unused.
    const uint32_t nattr = (hdr >> 16) & 0xff;
    entry.id = hdr >> 24;
    entry.nattr = nattr < QUOR_DD_ATTRS_MAX ? nattr : QUOR_DD_ATTRS_MAX;
    if (nattr > QUOR_DD_ATTRS_MAX) fits = false;
    for (uint32_t a = 0; a < nattr && !s.overrun; ++a) {
      QuorDdAttr attr{};
      attr.type = QuorLib_ParseSocBufferGet8(&s);
      // The length byte is stored plus one. For types 0 to 2 an attribute occupies 4 bytes, while
      // any other type occupies len*4 bytes in all. For example, length byte 2 gives len 3, so 10
      // bytes are skipped after the 2-byte header.
      const uint32_t len = QuorLib_ParseSocBufferGet8(&s) + 1u;
      attr.length = static_cast<uint8_t>(len);
      if (attr.type == 0 || attr.type == 1) {
        attr.value[0] = QuorLib_ParseSocBufferGet8(&s);
        attr.value[1] = QuorLib_ParseSocBufferGet8(&s);
      } else if (attr.type == 2) {
        attr.value[0] = QuorLib_ParseSocBufferGet8(&s);
        QuorLib_ParseSocBufferGet8(&s);
      } else {
        for (uint32_t k = 0; k < len * 4 - 2 && !s.overrun; ++k) QuorLib_ParseSocBufferGet8(&s);
      }
      // Attributes beyond QUOR_DD_ATTRS_MAX are still read so the stream stays aligned, but they
      // are not stored.
      if (a < QUOR_DD_ATTRS_MAX) entry.attr[a] = attr;
    }
    // The count is raised after each entry, so an early stop leaves it covering the entries that
    // were read.
    report->count = e + 1;
  }
  // Running past either limit or past the stream end returns -1. The report still holds everything
  // that fit.
  return fits && !s.overrun ? 0 : -1;
}

}  // extern "C"
