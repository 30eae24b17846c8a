// Device control, firmware, memory, MoCA reset, power management, the
// mailbox self-test and the MAC-address helpers.
#include <cstdio>
#include <cstring>

#include "QuorLib.h"
#include "QuorLibInternal.h"

using quor::args;
using quor::block;
using quor::call;
using quor::imm;

// These sizes fix how many bytes the reset request sends and how many reply bytes are cleared and
// received.
static_assert(sizeof(QuorMocaResetReq) == 12);
static_assert(sizeof(QuorMocaResetRsp) == 140);

namespace {

// A read reply may fill a whole payload, but each write request spends its first 4 bytes on the
// target address.
constexpr uint32_t kMemChunk = QUOR_LIO_MAX_PAYLOAD;       // bytes per read reply
constexpr uint32_t kWriteData = QUOR_LIO_MAX_PAYLOAD - 4;  // data bytes per write request

// A two-word reply whose word `n` is the result on success.
int32_t replyWord(QuorIf* h, uint32_t cmd, const quor::Payload& p, uint32_t n, uint32_t* word0 = nullptr) {
  // On success the result is word n reinterpreted as signed; a nonzero call result is returned
  // unchanged instead.
  uint32_t reply[2] = {};
  const int32_t r = call(h, cmd, p, reply, sizeof reply);
  if (r != 0) return r;
  if (word0 != nullptr) *word0 = reply[0];
  return static_cast<int32_t>(reply[n]);
}

}  // namespace

extern "C" {

int32_t QuorLib_Start(QuorIf* h) { return call(h, QUOR_CMD_START, imm(0)); }
int32_t QuorLib_Stop(QuorIf* h) { return call(h, QUOR_CMD_STOP, imm(0)); }
int32_t QuorLib_Reset(QuorIf* h) { return call(h, QUOR_CMD_RESET, imm(0)); }

// Answers locally with two fixed words and ignores the handle; status must have room for two
// words.
int32_t QuorLib_GetDevStatus(QuorIf*, uint32_t* status) {
  if (status == nullptr) return -1;
  status[0] = 0;
  status[1] = 10;
  return 0;
}

int32_t QuorLib_SetFirmware(QuorIf* h, const void* image, uint32_t length) {
  if (h == nullptr || image == nullptr) return -1;
  const auto* p = static_cast<const unsigned char*>(image);
  int32_t r = 0;
  for (uint32_t done = 0; done < length;) {
    // Pieces are at most QUOR_FIRMWARE_CHUNK bytes; a zero length sends nothing and returns 0.
    const uint32_t chunk = length - done < QUOR_FIRMWARE_CHUNK ? length - done : QUOR_FIRMWARE_CHUNK;
    r = call(h, QUOR_CMD_SET_FIRMWARE, block(p + done, chunk));
    if (r == -1) return -1;  // a daemon refusal does not stop the transfer
    done += chunk;
  }
  return r;
}

int32_t QuorLib_ReadMem(QuorIf* h, uint32_t address, void* buffer, uint32_t length) {
  if (h == nullptr || buffer == nullptr) return -1;
  // Reads widen to whole aligned words: address 0x1003, length 6 gives skew 3, start 0x1000, total
  // (6+3+3)&~3 = 12, and staging bytes 3 to 8 are copied out.
  const uint32_t skew = address % 4;
  const uint32_t start = address - skew;
  // 64-bit arithmetic keeps total from wrapping for lengths near 4 GiB before the size check.
  const uint64_t total = (static_cast<uint64_t>(length) + skew + 3) & ~uint64_t{3};
  if (total > SIZE_MAX) return -1;
  auto staging = quor::area(static_cast<size_t>(total));
  if (!staging) return -1;
  for (uint64_t done = 0; done < total;) {
    const uint32_t chunk = total - done < kMemChunk ? static_cast<uint32_t>(total - done) : kMemChunk;
    const uint32_t at = start + static_cast<uint32_t>(done);
    // Any failed request returns -1 before anything reaches buffer.
    if (call(h, QUOR_CMD_READ_MEM, args({at}), staging.get() + done, chunk) != 0) return -1;
    done += chunk;
  }
  std::memcpy(buffer, staging.get() + skew, length);
  return 0;
}

int32_t QuorLib_WriteMem(QuorIf* h, uint32_t address, const void* data, uint32_t length) {
  if (h == nullptr || data == nullptr) return -1;
  auto req = quor::area(QUOR_LIO_MAX_PAYLOAD);
  if (!req) return -1;
  unsigned char* const body = req.get() + 4;  // data words after the target address
  const auto* src = static_cast<const unsigned char*>(data);
  const uint32_t skew = address % 4;
  const uint32_t start = address - skew;
  const uint64_t total = (static_cast<uint64_t>(length) + skew + 3) & ~uint64_t{3};
  // tailKeep counts device bytes after the data in the last word: address 0x1001, length 2 gives
  // skew 1, total 4, tailMod 3, tailKeep 1, so bytes 0 and 3 of that word keep their device
  // values.
  const uint32_t tailMod = static_cast<uint32_t>((static_cast<uint64_t>(length) + address) % 4);
  const uint32_t tailKeep = tailMod != 0 ? 4 - tailMod : 0;  // device bytes kept after the data

  for (uint64_t done = 0; done < total;) {
    const uint32_t at = start + static_cast<uint32_t>(done);
    std::memcpy(req.get(), &at, 4);
    const uint64_t remaining = total - done;
    // A chunk is the last one when the remaining bytes plus the address word fit in one payload;
    // otherwise kWriteData bytes are sent.
    const bool last = remaining + 4 <= QUOR_LIO_MAX_PAYLOAD;
    const uint32_t chunk = last ? static_cast<uint32_t>(remaining) : kWriteData;
    uint32_t tail = 0;
    // Partial words at either end are read back from the device into the request so the bytes
    // outside the caller's range are rewritten unchanged; when one word holds both ends, both
    // reads fill the same word.
    if (last && tailKeep != 0) {
      if (QuorLib_ReadMem(h, at + chunk - 4, body + chunk - 4, 4) != 0) return -1;
      tail = tailKeep;
    }
    uint32_t head = 0;
    if (done == 0 && skew != 0) {
      if (QuorLib_ReadMem(h, start, body, 4) != 0) return -1;
      head = skew;
    }
    // n is the caller's share of this chunk once head and tail bytes are set aside, and src
    // advances by exactly that much.
    const uint32_t n = chunk - head - tail;
    std::memcpy(body + head, src, n);
    src += n;
    if (call(h, QUOR_CMD_WRITE_MEM, block(req.get(), 4 + chunk)) != 0) return -1;
    done += chunk;
  }
  return 0;
}

int32_t QuorLib_IssueMocaReset(QuorIf* h, const QuorMocaResetReq* request, QuorMocaResetRsp* reply) {
  // reply is cleared before the argument checks, so a non-null reply is zeroed even when h or
  // request is null.
  if (reply != nullptr) std::memset(reply, 0, sizeof *reply);
  if (h == nullptr || request == nullptr || reply == nullptr) return -1;
  return call(h, QUOR_CMD_ISSUE_MOCA_RESET, block(request, sizeof *request), reply, sizeof *reply);
}

int32_t QuorLib_RequestNms(QuorIf* h, const uint32_t* in, uint32_t* out) {
  if (in == nullptr) return -1;
  uint32_t reply = 0;
  // h is not checked here; out is optional and is written only when call returns 0.
  const int32_t r = call(h, QUOR_CMD_REQUEST_NMS, args({*in}), &reply, sizeof reply);
  if (r == 0 && out != nullptr) *out = reply;
  return r;
}

int32_t QuorLib_Sleep(QuorIf* h, uint32_t mode) { return replyWord(h, QUOR_CMD_SLEEP, args({mode}), 1); }
// Wake sends the fixed argument 255; both functions return word 1 of the reply on success.
int32_t QuorLib_Wake(QuorIf* h) { return replyWord(h, QUOR_CMD_WAKE, args({255}), 1); }

int32_t QuorLib_GetPmCaps(QuorIf* h, uint32_t* caps) {
  if (caps == nullptr) return -1;
  // caps receives word 0 and the function returns word 1.
  return replyWord(h, QUOR_CMD_GET_PM_CAPS, imm(0), 1, caps);
}

int32_t QuorLib_QueryPmState(QuorIf* h, uint32_t which, QuorPmState* state) {
  if (h == nullptr || state == nullptr) return -1;
  std::memset(state, 0, sizeof *state);
  return call(h, QUOR_CMD_QUERY_PM_STATE, args({which}), state, sizeof *state);
}

int32_t QuorLib_GetPmEvent(QuorIf* h, uint32_t* event, QuorPmEventDetails* details, uint32_t which) {
  if (event == nullptr) return -1;
  // The event comes from word 0, details (optional) are copied from word 1 onward, and word 4
  // becomes the return value.
  uint32_t reply[5] = {};
  const int32_t r = call(h, QUOR_CMD_GET_PM_EVENT, args({which}), reply, sizeof reply);
  if (r != 0) return r;
  *event = reply[0];
  if (details != nullptr) std::memcpy(details, reply + 1, sizeof *details);
  return static_cast<int32_t>(reply[4]);
}

int32_t QuorLib_HostIfReady(QuorIf* h) {
  uint32_t reply = 0;
  const int32_t r = call(h, QUOR_CMD_HOST_IF_READY, imm(0), &reply, sizeof reply);
  // Returns call's error when nonzero, otherwise the daemon's reply word.
  return r != 0 ? r : static_cast<int32_t>(reply);
}

int32_t QuorLib_DoMailboxTest(QuorIf* h) {
  static const char kFile[] = "QuorLib";
  QuorBridgeEntry entries[QUOR_BRIDGE_TABLE_MAX] = {};
  // The test passes only if the bridge table read returns 0 and a PHY modulation bitmask of three
  // zero words is then accepted.
  const int32_t gbt = QuorLib_GetBridgeTable(h, 1, 0, nullptr, entries);
  std::printf("%s(%d): LIBXRT_LOG: ret = QuorLib_GetBridgeTable(pQuorIf, &tableEntries, 1);\n", kFile, __LINE__);
  bool pass = gbt == 0;
  if (!pass) {
    std::printf("%s(%d): LIBXRT_LOG: %s ERROR\n", kFile, __LINE__, ":gbt:");
  } else {
    // All QUOR_BRIDGE_TABLE_MAX slots are printed, each labelled VALID.
    for (int i = 0; i < static_cast<int>(QUOR_BRIDGE_TABLE_MAX); ++i)
      std::printf("%s(%d): LIBXRT_LOG: %s entry[%03d] = %08x%08x %s\n", kFile, __LINE__, ":gbt:", i,
                  entries[i].words[0], entries[i].words[1], "VALID");
    const int32_t spmbm = QuorLib_SetPhyModBitmask(h, 0, 0, 0);
    std::printf("%s(%d): LIBXRT_LOG: ret = QuorLib_SetPhyModBitmask()...;\n", kFile, __LINE__);
    if (spmbm != 0) {
      std::printf("%s(%d): LIBXRT_LOG: %s ERROR\n", kFile, __LINE__, ":spmbm:");
      pass = false;
    } else {
      std::printf("%s(%d): LIBXRT_LOG: %s ret = 0x%08x\n", kFile, __LINE__, ":spmbm:", spmbm);
    }
  }
  std::puts(pass ? "pass." : "FAIL.");
  return pass ? 0 : -1;
}

int32_t QuorLib_MacAddrIsBroadcast(const uint32_t* a) {
  // Octets 1-4 sit in a[0] and octets 5-6 in the top half of a[1]; the low half of a[1] is
  // ignored.
  return a != nullptr && a[0] == 0xffffffffu && a[1] >> 16 == 0xffffu;
}

int32_t QuorLib_MacAddrIsMulticast(const uint32_t* a) {
  // Bit 24 of a[0] is the low bit of octet 1; broadcast also sets it, so it is excluded here, and
  // a null address is neither multicast nor unicast.
  return a != nullptr && !QuorLib_MacAddrIsBroadcast(a) && (a[0] & 0x01000000u) != 0;
}

int32_t QuorLib_MacAddrIsUnicast(const uint32_t* a) { return a != nullptr && (a[0] & 0x01000000u) == 0; }

int32_t QuorLib_MacAddrCompare(const uint32_t* a, const uint32_t* b) {
  // A null pointer sorts before any non-null one, and two nulls compare equal.
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  // Octets 5-6 first, their difference taken in 16 bits (so 00:02 sorts
  // after ff:01), then octets 1-4, their difference taken in 32 bits.
  const int16_t low = static_cast<int16_t>(static_cast<uint16_t>(a[1] >> 16) - static_cast<uint16_t>(b[1] >> 16));
  if (low != 0) return low;
  // The difference wraps before the signed cast, e.g. a[0] = 1 and b[0] = 0xffffffff give 2.
  return static_cast<int32_t>(a[0] - b[0]);
}

}  // extern "C"
