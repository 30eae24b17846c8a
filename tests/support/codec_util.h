// Test helpers for the codec: hex byte strings, owned buffers and records,
// and encode/decode shorthands.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/cfgval.h"
#include "codec/cmd.h"
#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"
#include "codec/result.h"
#include "memfault.h"
#include "records.h"
#include "runtime/socketconsts.h"

using Bytes = std::vector<uint8_t>;

// "09 00 00 00 04" (spaces optional) -> bytes.
inline Bytes hex(const std::string& text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string toHex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A structure element: tag, big-endian content length, content.
inline Bytes S(uint8_t tag, const Bytes& content) {
  uint32_t n = uint32_t(content.size());
  return Bytes{tag, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)} + content;
}
inline Bytes S(uint8_t tag, const std::string& content) { return S(tag, hex(content)); }

// Owning wrappers: the controller library's, shared by tests, benchmarks and
// tools. Command(type) and Result(type) make fresh records,
// Command::empty() one for a decoder; Buffer owns a copy of its bytes.
using ctl::Buffer;
using ctl::Command;
using ctl::Result;

inline Bytes bufBytes(const Buf* b) { return Bytes(bufGetData(b), bufGetData(b) + bufGetLength(b)); }
inline std::string bufText(const Buf* b) { return std::string(bufGetData(b), bufGetData(b) + bufGetLength(b)); }
inline void bufSet(Buf* b, const std::string& s) {
  if (!s.empty()) {
    EXPECT_EQ(bufAppendMem(b, s.data(), uint32_t(s.size())), E_OK);
  }
}

// Encoder output of one record, or {} with *status set on failure.
template <class Fn>
Bytes encodeWith(Fn fn, Status* status = nullptr) {
  Buffer out;
  Status st;
  {
    MsgStackEncoder enc(out.get());
    st = fn(enc.get());
    if (st == E_OK) {
      EXPECT_EQ(enc.get()->open.count, 0u) << "structure left open";
    }
  }
  if (status) *status = st;
  return st == E_OK ? out.bytes() : Bytes{};
}

inline Bytes encodeCmd(const Cmd* c, Status* st = nullptr) {
  return encodeWith([&](MsgEncoder* e) { return cmdEncode(c, e); }, st);
}
inline Bytes encodeRes(const Res* r, Status* st = nullptr) {
  return encodeWith([&](MsgEncoder* e) { return resEncode(r, e); }, st);
}
inline Bytes encodeCfg(const CfgVal* v, Status* st = nullptr) {
  return encodeWith([&](MsgEncoder* e) { return cfgValEncode(v, e); }, st);
}

// A decoder over a private copy of some bytes.
struct TestDecoder {
  Buffer buf;
  MsgDecoder d;
  explicit TestDecoder(const Bytes& bytes) : buf(bytes), d(msgDecoderOn(buf.get())) {}
  MsgDecoder* get() { return &d; }
  MsgDecoder* operator->() { return &d; }
};

inline Status decodeCmd(Cmd* c, const Bytes& bytes, uint32_t* end = nullptr) {
  TestDecoder d(bytes);
  Status st = cmdDecode(c, d.get());
  if (end) *end = d->position;
  return st;
}
inline Status decodeRes(Result& r, const Bytes& bytes, uint32_t* end = nullptr) {
  TestDecoder d(bytes);
  Status st = resDecode(r.fill(), d.get());
  if (end) *end = d->position;
  return st;
}
inline Status decodeCfg(CfgVal* v, const Bytes& bytes, uint32_t* end = nullptr) {
  TestDecoder d(bytes);
  Status st = cfgValDecode(v, d.get());
  if (end) *end = d->position;
  return st;
}

// Runs op() with the 1st, 2nd, ... allocation failing until it completes
// without a failure: each injected failure must come back as E_NOMEM, the
// clean run as E_OK. Leaks show up in the sanitizer stage.
template <class Op>
void expectNoMemSweep(const char* what, Op op) {
  Status st = E_OK;
  uint32_t n = memfault::sweep([&] { st = op(); },
                               [&](uint32_t i, bool failed) {
                                 if (failed) {
                                   EXPECT_EQ(st, E_NOMEM) << what << ": allocation " << i << " failing";
                                 } else {
                                   EXPECT_EQ(st, E_OK) << what << ": clean run";
                                 }
                               });
  if (getenv("VX_SWEEP_DEBUG")) printf("%s: %u allocations\n", what, n);
}

inline void setAddress(Address* a, uint32_t ip, uint16_t port) {
  addressReset(a, SOCK_DOMAIN_INET);
  addressIp4SetAddrUInt32(a, ip);
  addressSetPortUInt16(a, port);
}
