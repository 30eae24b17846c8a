// The controller library's link pieces on their own: the reader of the
// agent's byte stream (messages however they arrive, streams that are no
// link messages, fields that cannot be decoded, allocation failures), the
// message encoding, the socket ids of one connection, and receive results
// read in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link.h"
#include "memfault.h"
#include "records.h"

using namespace ctl;

namespace {

Bytes wire(uint32_t announced, uint32_t sid, const std::string& payload) {
  Bytes out;
  EXPECT_EQ(appendMessage(out, announced, sid, Bytes(payload.begin(), payload.end())), E_OK);
  return out;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(LinkWire, MessageEncoding) {
  Bytes out{0xAA};  // appended behind what is there
  ASSERT_EQ(appendMessage(out, SID_NONE, 0x01020304u, {}), E_OK);
  EXPECT_EQ(out, (Bytes{0xAA, 0x01, 0, 0, 0, 15, 0x86, 0xFF, 0xFF, 0xFF, 0xFF, 0x86, 1, 2, 3, 4, 0x8C, 0, 0, 0, 0}));
  EXPECT_EQ(wire(3, 3, "abc").size(), 23u);
}

TEST(MessageReader, SplitsTheStreamHoweverItArrives) {
  Bytes stream = wire(0, 0, "");
  Bytes big = wire(SID_NONE, 0x80000001u, std::string(3000, 'x'));
  Bytes last = wire(SID_NONE, 2, "last");
  stream.insert(stream.end(), big.begin(), big.end());
  stream.insert(stream.end(), last.begin(), last.end());
  for (size_t piece : {stream.size(), size_t(100), size_t(7), size_t(1)}) {
    MessageReader r;
    std::vector<Message> got;
    for (size_t off = 0; off < stream.size(); off += piece) {
      r.append(std::span<const uint8_t>(stream).subspan(off, std::min(piece, stream.size() - off)));
      Message m;
      Status st;
      while ((st = r.next(&m)) == E_OK) got.push_back(m);
      ASSERT_EQ(st, E_AGAIN) << "piece " << piece;
    }
    ASSERT_EQ(got.size(), 3u) << "piece " << piece;
    EXPECT_EQ(got[0].announcedSocketId, 0u);
    EXPECT_EQ(got[0].socketId, 0u);
    EXPECT_TRUE(got[0].payload.empty());
    EXPECT_EQ(got[1].announcedSocketId, SID_NONE);
    EXPECT_EQ(got[1].socketId, 0x80000001u);
    EXPECT_EQ(text(got[1].payload), std::string(3000, 'x'));
    EXPECT_EQ(text(got[2].payload), "last");
    EXPECT_EQ(r.buffered(), 0u);
  }
}

// A stream that is no link messages cannot be followed: what came before
// is read, nothing after.
TEST(MessageReader, BrokenStreams) {
  struct Case {
    const char* what;
    Bytes bad;
    Status status;
    const char* fault;
  } cases[] = {
      {"another version", {0x02, 0, 0, 0, 0}, E_NOTSUPPORTED, "not a link message (version 2, length 0)"},
      {"a value tag", {0x86, 0, 0, 0, 1}, E_NOTSUPPORTED, "not a link message (version 134, length 1)"},
      {"longer than 64 MiB", {0x01, 0x04, 0, 0, 1}, E_MSGSIZE, "not a link message (version 1, length 67108865)"},
  };
  for (const Case& c : cases) {
    MessageReader r;
    Bytes stream = wire(1, 1, "before");
    stream.insert(stream.end(), c.bad.begin(), c.bad.end());
    Bytes after = wire(SID_NONE, 1, "after");
    stream.insert(stream.end(), after.begin(), after.end());
    r.append(stream);
    Message m;
    ASSERT_EQ(r.next(&m), E_OK) << c.what;
    EXPECT_EQ(text(m.payload), "before");
    EXPECT_EQ(r.next(&m), c.status) << c.what;
    EXPECT_EQ(r.fault(), c.fault);
    r.append(wire(SID_NONE, 1, "later"));
    EXPECT_EQ(r.next(&m), c.status) << c.what << ": stays broken";
  }
}

TEST(MessageReader, UndecodableFieldsArePassedOver) {
  MessageReader r;
  // A payload that claims more bytes than its message holds.
  r.append(Bytes{0x01, 0, 0, 0, 15, 0x86, 0, 0, 0, 0, 0x86, 0, 0, 0, 0, 0x8C, 0, 0, 0, 100});
  r.append(wire(SID_NONE, 4, "next"));
  Message m;
  EXPECT_EQ(r.next(&m), E_BADMSG);
  EXPECT_TRUE(r.fault().empty());
  ASSERT_EQ(r.next(&m), E_OK);
  EXPECT_EQ(m.socketId, 4u);
  EXPECT_EQ(text(m.payload), "next");
}

TEST(MessageReader, AllocationFailureLeavesTheMessageToReadAgain) {
  // The agent's own layout is read in place, without the codec's records.
  Bytes exact = wire(5, 5, "payload");
  EXPECT_EQ(memfault::sweep(
                [&] {
                  MessageReader r;
                  r.append(exact);
                  Message m;
                  ASSERT_EQ(r.next(&m), E_OK);
                  EXPECT_EQ(text(m.payload), "payload");
                },
                [](uint32_t, bool) {}),
            0u);
  // Another layout (a field the reader steps over after the payload) goes
  // through the decoder.
  Bytes stream = exact;
  stream.push_back(BTAG_NONE);
  stream[4]++;
  uint32_t allocations = memfault::sweep(
      [&] {
        MessageReader r;
        r.append(stream);
        Message m;
        Status st = r.next(&m);
        if (st == E_NOMEM) {  // one allocation fails: the next try reads it
          EXPECT_EQ(r.buffered(), stream.size());
          st = r.next(&m);
        }
        ASSERT_EQ(st, E_OK);
        EXPECT_EQ(m.socketId, 5u);
        EXPECT_EQ(text(m.payload), "payload");
        EXPECT_EQ(r.next(&m), E_AGAIN);
      },
      [](uint32_t, bool) {});
  EXPECT_GE(allocations, 3u) << "the views, the record and its payload";
}

TEST(SocketIds, FreshAnnouncedLearnedAndClosed) {
  SocketIds ids;
  EXPECT_EQ(ids.fresh(), 0u);
  EXPECT_EQ(ids.fresh(), 1u);
  EXPECT_TRUE(ids.announce(0));
  EXPECT_FALSE(ids.announce(0)) << "announced with its first message only";
  // An id the caller picked is not handed out later.
  EXPECT_TRUE(ids.announce(7));
  EXPECT_EQ(ids.fresh(), 8u);
  // Ids the agent announced are known without an announcement of ours.
  ids.learn(0x80000000u);
  EXPECT_TRUE(ids.knows(0x80000000u));
  EXPECT_FALSE(ids.announce(0x80000000u));
  EXPECT_EQ(ids.fresh(), 9u);
  // Forgotten: announced again.
  ids.forget(0);
  EXPECT_FALSE(ids.knows(0));
  EXPECT_TRUE(ids.announce(0));
  ids.close(1);
  EXPECT_TRUE(ids.closed(1));
  EXPECT_FALSE(ids.closed(0));
  // The agent takes controller ids below 65536 only.
  EXPECT_TRUE(ids.announce(SID_CONTROLLER_END - 1));
  EXPECT_EQ(ids.fresh(), SID_NONE);
}

namespace {

// A receive result as the agent encodes it.
Bytes encodedRecv(uint32_t type, uint32_t skipped, Status status, bool timedOut,
                  const std::vector<std::pair<uint32_t, std::string>>& parts, bool withAddress = false) {
  Res r{};
  EXPECT_EQ(resInit(&r, type), E_OK);
  r.skippedResults = skipped;
  r.status = status;
  r.startTime = 0x0102030405060708ull;
  r.endTime = 0x1112131415161718ull;
  r.recv.timedOut = timedOut;
  r.recv.received = 1234;
  if (withAddress) {
    addressReset(r.recv.remoteAddress, 2);
    addressIp4SetAddrUInt32(r.recv.remoteAddress, 0x0A000001);
    addressSetPortUInt16(r.recv.remoteAddress, 5001);
  }
  if (status != E_OK) bufAppendMem(&r.errorText, "no", 2);
  for (auto& [kind, data] : parts) {
    ResRecvPart* p = resRecvPushPart(&r.recv, kind);
    p->valid = data.size() % 2;  // some valid, some not
    bufAppendMem(&p->data, data.data(), uint32_t(data.size()));
  }
  ScopedBuf b;
  EXPECT_EQ(resEncodeBuf(&r, b.get()), E_OK);
  resCleanup(&r);
  return b.bytes();
}

// What the view and the full decoder make of the same bytes agree.
void expectSameAsDecoded(const Bytes& bytes, const RecvView& v) {
  Result full;
  ASSERT_EQ(full.decode(bytes), E_OK);
  RecvView d;
  viewOf(*full.get(), &d);
  EXPECT_EQ(v.type, d.type);
  EXPECT_EQ(v.skippedResults, d.skippedResults);
  EXPECT_EQ(v.status, d.status);
  EXPECT_EQ(v.startTime, d.startTime);
  EXPECT_EQ(v.endTime, d.endTime);
  EXPECT_EQ(v.timedOut, d.timedOut);
  EXPECT_EQ(v.received, d.received);
  ASSERT_EQ(v.partCount, d.partCount);
  for (uint32_t i = 0; i < v.partCount && i < RecvView::MAX_PARTS; ++i) {
    EXPECT_EQ(v.parts[i].kind, d.parts[i].kind);
    EXPECT_EQ(v.parts[i].valid, d.parts[i].valid);
    EXPECT_EQ(Bytes(v.parts[i].data.begin(), v.parts[i].data.end()),
              Bytes(d.parts[i].data.begin(), d.parts[i].data.end()));
  }
}

}  // namespace

TEST(RecvView, ReadsTheAgentsLayoutInPlaceAsTheDecoderDoes) {
  const std::vector<Bytes> cases = {
      encodedRecv(CMD_RECV_FETCH, 0, E_OK, false,
                  {{RES_RECV_PART_VALIDATED, "abc"}, {RES_RECV_PART_DATA, "seq+stamp!!!"}}),
      encodedRecv(CMD_RECV_FETCH, 3, E_OK, true, {}),
      encodedRecv(CMD_RECV, 1, E_OK, false, {{RES_RECV_PART_DATA, ""}, {RES_RECV_PART_VALIDATED, "xy"}}, true),
      encodedRecv(CMD_RECV, 0, E_OK, false,
                  {{1, "a"}, {2, "bb"}, {1, "ccc"}, {2, "dddd"}, {1, "eeeee"}, {2, "ffffff"}}),  // more than it keeps
      encodedRecv(CMD_RECV_FETCH, 0, E_TIMEDOUT, false, {{RES_RECV_PART_DATA, "z"}}),
  };
  for (const Bytes& b : cases) {
    RecvView v;
    ASSERT_TRUE(viewRecvResult(b, &v));
    expectSameAsDecoded(b, v);
    // Bytes behind the result (the decoder reads only its element).
    Bytes more = b;
    more.push_back(0x80);
    ASSERT_TRUE(viewRecvResult(more, &v));
    expectSameAsDecoded(more, v);
    // Cut anywhere: never read in place (and never outside the bytes).
    for (size_t n = 0; n < b.size(); ++n) EXPECT_FALSE(viewRecvResult(std::span(b).first(n), &v)) << n;
  }
}

TEST(RecvView, OtherLayoutsAreLeftToTheDecoder) {
  Bytes b = encodedRecv(CMD_RECV_FETCH, 0, E_OK, false, {{RES_RECV_PART_VALIDATED, "abc"}});
  RecvView v;
  ASSERT_TRUE(viewRecvResult(b, &v));
  // Another result type.
  Bytes other = b;
  other[0] = CMD_GET_TIME;
  EXPECT_FALSE(viewRecvResult(other, &v));
  // A field with another tag (the decoder reads it as 0).
  Bytes mistyped = b;
  ASSERT_EQ(mistyped[5], BTAG_UINT32);
  mistyped[5] = BTAG_SINT32;
  EXPECT_FALSE(viewRecvResult(mistyped, &v));
  // A field the decoder steps over at the end of the result.
  Bytes extra = b;
  extra.push_back(BTAG_NONE);
  extra[4]++;
  EXPECT_FALSE(viewRecvResult(extra, &v));
  // A part of an unknown kind (the decoder drops it).
  Bytes unknownKind = encodedRecv(CMD_RECV_FETCH, 0, E_OK, false, {{RES_RECV_PART_DATA, "abc"}});
  size_t at = unknownKind.size() - 3 - 4 - 1 - 4 - 1;  // the part's structure tag
  ASSERT_EQ(unknownKind[at], RES_RECV_PART_DATA);
  unknownKind[at] = 7;
  EXPECT_FALSE(viewRecvResult(unknownKind, &v));
  for (const Bytes* x : {&other, &mistyped, &extra, &unknownKind}) {
    Result full;
    EXPECT_EQ(full.decode(*x), E_OK) << "the decoder reads every one of them";
  }
}
