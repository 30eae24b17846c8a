// Owning wrappers around the codec's command and result records, their
// encoding, and builders for the commands the controller sends.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/cmd.h"
#include "codec/result.h"
#include "link.h"

namespace ctl {

// The encoding of a command record (one structure element). E_OK or the
// encoder's failure (out left empty).
Status encodeCmd(const Cmd& cmd, Bytes* out);

// One command record, cleaned up when the wrapper goes.
class Command {
 public:
  // A fresh record of the type; reportResult false: a success sends no result.
  explicit Command(uint32_t type, bool reportResult = true);
  // An empty record (type 0), to be filled by a decoder or converter that
  // initialises it itself.
  static Command empty() { return Command(); }
  ~Command() { cmdCleanup(&c_); }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  Command(Command&& o) noexcept;
  Command& operator=(Command&& o) noexcept;

  Cmd* get() { return &c_; }
  const Cmd* get() const { return &c_; }
  Cmd* operator->() { return &c_; }
  const Cmd* operator->() const { return &c_; }

  // The command's encoding (one structure element).
  Bytes encode() const;

 private:
  Command() = default;
  Cmd c_{};
};

// One result record as decoded from the link, cleaned up when it goes.
class Result {
 public:
  Result() = default;
  // A fresh record of the type, filled by hand (tests, stand-in agents);
  // throws CtlError("out of memory").
  explicit Result(uint32_t type);
  ~Result() { reset(); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result(Result&& o) noexcept;
  Result& operator=(Result&& o) noexcept;

  // Decodes one result element; E_OK or the decoder's failure (the record
  // then holds what could be read).
  Status decode(std::span<const uint8_t> bytes);
  void reset();

  // The record emptied, for a decoder or converter that initialises it
  // itself (resDecode, a JSON converter); cleaned up with the object.
  Res* fill();

  Res* get() { return &r_; }
  const Res* get() const { return &r_; }
  Res* operator->() { return &r_; }
  const Res* operator->() const { return &r_; }
  std::string errorText() const;

 private:
  Res r_{};
  bool live_ = false;
};

// A byte buffer owning a copy of its bytes, released with the object
// (ScopedBuf only refers to bytes it does not own).
class Buffer {
 public:
  Buffer() { bufInit(&b_); }
  // A copy of the bytes; throws CtlError("out of memory").
  explicit Buffer(std::span<const uint8_t> bytes);
  ~Buffer() { bufCleanup(&b_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Replaces the contents with a copy of the bytes. E_OK, or E_NOMEM with
  // the buffer left empty.
  Status assign(std::span<const uint8_t> bytes);
  void clear() { bufCleanup(&b_); }
  Buf* get() { return &b_; }
  const Buf* get() const { return &b_; }
  Bytes bytes() const { return Bytes(bufGetData(&b_), bufGetData(&b_) + bufGetLength(&b_)); }

 private:
  Buf b_;
};

// A receive result (types 13 and 15) as the datagram accounting reads it:
// the common fields and the receive body, the parts' bytes pointing into
// the message or result they were read from (valid while it lives).
struct RecvView {
  static constexpr uint32_t MAX_PARTS = 4;
  struct Part {
    uint32_t kind = 0;
    bool valid = false;
    std::span<const uint8_t> data;
  };
  uint32_t type = 0, skippedResults = 0;
  Status status = 0;
  uint64_t startTime = 0, endTime = 0;
  bool timedOut = false;
  uint32_t received = 0;
  uint32_t partCount = 0;  // parts in the result; the first MAX_PARTS are in parts
  Part parts[MAX_PARTS];
};

// Reads a receive result laid out exactly as the agent writes it (every
// field present with its own tag, nothing more), without allocating. True
// when it did; false for anything else (another type, another layout),
// which the full decoder (Result::decode) reads. What it reads is what the
// full decoder reads from the same bytes; it never reads outside them.
bool viewRecvResult(std::span<const uint8_t> bytes, RecvView* v);
// The view of a decoded receive result.
void viewOf(const Res& r, RecvView* v);

// Command builders.
Command cmdCreateSocketOf(uint32_t socketKind);
Command cmdBindOf(Endpoint local, bool listen);
Command cmdConnectOf(Endpoint peer);
Command cmdCloseSocketOf(uint32_t closeMode);
Command cmdAcceptOf();
Command cmdSetPayloadOf(uint32_t payloadType, const Bytes& payload);
Command cmdGetTimeOf();
Command cmdGetUserInfoOf();
Command cmdCheckFeaturesOf(const std::vector<uint32_t>& features);
Command cmdGetConfigOf(const std::vector<uint32_t>& keys);
Command cmdSleepOf(uint32_t ms);
Command cmdRecvFetchOf(uint32_t timeoutMs);
Command cmdSetSockOptValueOf(uint32_t optionId, uint32_t value);
Command cmdSetConfigPayloadSizeOf(uint32_t period);
Command cmdSetConfigDataRateOf(uint32_t rate, uint32_t totalBytes, uint32_t sendBytes);
Command cmdSetConfigSeq32Of(uint32_t seqPosition, uint32_t initialSeq, uint32_t seqModulus, uint32_t messageSize,
                            uint32_t packetSize);

// Send and receive commands are built part by part.
void sendAddPayload(Command& c, uint32_t length, uint32_t payloadType, uint32_t offset, int32_t step = 0);
void sendAddData(Command& c, const Bytes& data);
void sendAddVariant(Command& c, uint32_t size, uint32_t offset, uint32_t modulus, int32_t increment);
void recvAddPart(Command& c, uint32_t kind, uint32_t length, uint32_t payloadType = 0, uint32_t keepLength = 0);

// Throws CtlError("out of memory") for a failed codec allocation.
void need(Status st);

}  // namespace ctl
