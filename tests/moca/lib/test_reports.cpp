// FMR and DD reports: the byte-stream reader and the unpacking.
#include "quorfix.h"

class QuorReports : public QuorFix {};

namespace {

void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A 416-byte FMR reply: word 0, word 1, node pairs from byte 8, data from 40.
std::vector<uint32_t> fmrReply(const std::vector<uint8_t>& nodes, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b(8, 0);
  b.insert(b.end(), nodes.begin(), nodes.end());
  b.resize(40, 0);
  b.insert(b.end(), data.begin(), data.end());
  b.resize(416, 0);
  return streamWords(b);
}

}  // namespace

TEST(QuorStream, BytesMostSignificantFirst) {
  const uint32_t w[2] = {0x01020304, 0x05060708};
  QuorSocBuffer b;
  QuorLib_ParseSocBufferInit(&b, w, 2);
  EXPECT_EQ(QuorLib_ParseSocBufferGet8(&b), 1);
  EXPECT_EQ(QuorLib_ParseSocBufferGet16(&b), 0x0203);
  EXPECT_EQ(QuorLib_ParseSocBufferGet32(&b), 0x04050607u);
  EXPECT_EQ(b.count, 7u);
  EXPECT_EQ(QuorLib_ParseSocBufferGet8(&b), 8);
  EXPECT_EQ(b.overrun, 0u);
  EXPECT_EQ(QuorLib_ParseSocBufferGet16(&b), 0);  // past the end
  EXPECT_EQ(b.overrun, 1u);
}

TEST(QuorFmr, KindOneValues) {
  // Node 0 then node 2, then the end marker.
  std::vector<uint8_t> data;
  for (int i = 0; i < 16; ++i) put16(data, 0x2864);  // byte 5, bit count 100
  for (int i = 0; i < 16; ++i) put16(data, 31u << 11 | 0x7ff);
  const auto reply = fmrReply({0, 0, 2, 1, 9, 255}, data);
  QuorFmrReport r;
  std::memset(&r, 0xaa, sizeof r);
  ASSERT_EQ(QuorLib_ParseFmrResponse(1, reply.data(), &r), 0);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.node_mask, 0x5u);
  EXPECT_EQ(r.node[0].reported, 1u);
  EXPECT_EQ(r.node[0].rate[0].byte_a, 5);
  EXPECT_EQ(r.node[0].rate[0].bits_a, 100);
  EXPECT_EQ(r.node[0].rate[0].rate_a, 16);  // 100 * 1200 / (5 * 52 + 6916)
  EXPECT_EQ(r.node[2].rate[15].byte_a, 31);
  EXPECT_EQ(r.node[2].rate[15].rate_a, 0x7ff * 1200 / (31 * 52 + 6916));
  EXPECT_EQ(r.node[1].reported, 0u);
  EXPECT_EQ(r.node[2].rate[3].byte_b, 0);  // kind 1 writes nothing else
}

TEST(QuorFmr, KindTwoValuesAndOfdmaBound) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 16; ++i) {
    data.push_back(i == 0 ? 0 : 2);  // byte A
    data.push_back(i % 2 ? 3 : 0);   // byte B
    put16(data, 1000);
    put16(data, 2000);
  }
  data.push_back(4);
  put16(data, 800);
  data.push_back(5);  // five OFDMA entries: three fit the block
  for (int j = 0; j < 5; ++j) {
    for (int b : {0x10, 0x20, 0x30, j}) data.push_back(static_cast<uint8_t>(b));
    data.push_back(1);
    data.push_back(6);
    put16(data, 1500 + j);
  }
  for (int i = 0; i < 16; ++i) put16(data, 0x2864);  // node 7's data (kind 2 reads it as bytes)
  const auto reply = fmrReply({3, 0, 7, 0, 1, 254}, data);
  QuorFmrReport r;
  ASSERT_EQ(QuorLib_ParseFmrResponse(2, reply.data(), &r), 0);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.node_mask, 0x88u);
  const QuorFmrNode& n = r.node[3];
  EXPECT_EQ(n.rate[0].rate_a, 0);                               // byte A 0
  EXPECT_EQ(n.rate[0].rate_b, 0);                               // byte B 0
  EXPECT_EQ(n.rate[2].rate_a, 1000 * 1200 / (2 * 52 + 6916));   // byte B 0: 50 MHz formula
  EXPECT_EQ(n.rate[1].rate_a, 1000 * 3900 / (2 * 92 + 24012));  // byte B non-zero
  EXPECT_EQ(n.rate[1].rate_b, 2000 * 3900 / (3 * 92 + 24012));
  EXPECT_EQ(n.gcd_byte, 4);
  EXPECT_EQ(n.gcd_bits, 800);
  EXPECT_EQ(n.gcd_rate, 800 * 1200 / (4 * 52 + 6916));
  EXPECT_EQ(n.ofdma_count, 3);
  EXPECT_EQ(n.ofdma[2].value, 0x10203002u);
  EXPECT_EQ(n.ofdma[2].byte, 1);
  EXPECT_EQ(n.ofdma[2].byte_c, 6);
  EXPECT_EQ(n.ofdma[2].rate, 1502 * 3900 / (6 * 92 + 24012));
  // The two entries beyond the block were read past: node 7 starts after them.
  EXPECT_EQ(r.node[7].rate[0].byte_a, 0x28);
  EXPECT_EQ(r.node[7].rate[0].byte_b, 0x64);
}

TEST(QuorFmr, StopsAtMarkersAndBounds) {
  QuorFmrReport r;
  auto reply = fmrReply({3, 255}, {});
  ASSERT_EQ(QuorLib_ParseFmrResponse(2, reply.data(), &r), 0);
  EXPECT_EQ(r.count, 0u);
  reply = fmrReply({16, 0}, {});
  ASSERT_EQ(QuorLib_ParseFmrResponse(1, reply.data(), &r), 0);
  EXPECT_EQ(r.count, 0u);
  // Sixteen pairs fill the node area; the reader stops there even though
  // no end marker follows.
  std::vector<uint8_t> pairs;
  for (int i = 0; i < 16; ++i) pairs.insert(pairs.end(), {0, 0});
  reply = fmrReply(pairs, {});
  ASSERT_EQ(QuorLib_ParseFmrResponse(2, reply.data(), &r), 0);
  EXPECT_EQ(r.count, 16u);
  EXPECT_EQ(QuorLib_ParseFmrResponse(3, reply.data(), &r), -1);
  EXPECT_EQ(QuorLib_ParseFmrResponse(1, nullptr, &r), -1);
}

TEST_F(QuorReports, FmrFromTheDaemon) {
  start();
  QuorFmrReport r;
  ASSERT_EQ(QuorLib_GetFmrInfo(&h, 0, 1, &r), 0);
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.node_mask, 0x7u);
  EXPECT_EQ(r.node[0].rate[0].rate_a, 16);
  EXPECT_EQ(log().back().words, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(log().back().out_len, 416u);
  ASSERT_EQ(QuorLib_GetFmrInfo(&h, 0, 2, &r), 0);
  EXPECT_EQ(r.node[2].ofdma_count, 1);
  EXPECT_EQ(r.node[2].gcd_bits, 800);
  EXPECT_EQ(QuorLib_GetFmrInfo(&h, 0, 0, &r), -1);
  EXPECT_EQ(log().size(), 2u);

  std::vector<uint32_t> bad(104, 0);
  bad[0] = 1;
  start(replyWords(QUOR_CMD_GET_FMR_INFO, bad));
  EXPECT_EQ(QuorLib_GetFmrInfo(&h, 0, 1, &r), -1);
}

TEST(QuorDd, UnpacksEntriesAndAttributes) {
  const std::vector<uint8_t> s = {
      2,    0, 0,    0,     // two entries
      0x11, 2, 0,    0,     // entry id 0x11, two attributes
      0,    4, 0xaa, 0xbb,  // type 0, length 4 (+1), two bytes
      9,    0, 1,    2,     // type 9: skip (0+1)*4-2 = 2 bytes
      0x22, 1, 0,    0,     // entry id 0x22, one attribute
      2,    1, 0xcc, 0xdd,  // type 2: one byte, one skipped
  };
  const auto w = streamWords(s);
  QuorDdReport r;
  std::memset(&r, 0xaa, sizeof r);
  ASSERT_EQ(QuorLib_ParseDdResponse(w.data(), static_cast<uint32_t>(w.size()), &r), 0);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.entry[0].id, 0x11u);
  EXPECT_EQ(r.entry[0].nattr, 2u);
  EXPECT_EQ(r.entry[0].attr[0].type, 0);
  EXPECT_EQ(r.entry[0].attr[0].length, 5);
  EXPECT_EQ(r.entry[0].attr[0].value[0], 0xaa);
  EXPECT_EQ(r.entry[0].attr[0].value[1], 0xbb);
  EXPECT_EQ(r.entry[0].attr[1].type, 9);
  EXPECT_EQ(r.entry[0].attr[1].length, 1);
  EXPECT_EQ(r.entry[0].attr[1].value[0], 0);
  EXPECT_EQ(r.entry[1].id, 0x22u);
  EXPECT_EQ(r.entry[1].attr[0].value[0], 0xcc);
  EXPECT_EQ(r.entry[1].attr[0].value[1], 0);
  EXPECT_EQ(r.entry[2].id, 0u);  // zeroed beyond the entries
}

TEST(QuorDd, RefusesStreamsThatDoNotFit) {
  QuorDdReport r;
  // Four attributes in one entry: three are stored, the result is -1.
  std::vector<uint8_t> s = {1, 0, 0, 0, 5, 4, 0, 0};
  for (int a = 0; a < 4; ++a) s.insert(s.end(), {1, 0, static_cast<uint8_t>(a), 0});
  auto w = streamWords(s);
  EXPECT_EQ(QuorLib_ParseDdResponse(w.data(), static_cast<uint32_t>(w.size()), &r), -1);
  EXPECT_EQ(r.entry[0].nattr, 3u);
  EXPECT_EQ(r.entry[0].attr[2].value[0], 2);
  // More entries than the record holds (and than the stream carries).
  std::vector<uint32_t> many(99, 0);
  many[0] = 0xff000000u;
  EXPECT_EQ(QuorLib_ParseDdResponse(many.data(), 99, &r), -1);
  EXPECT_EQ(r.count, 98u);
  // A stream that ends inside an entry.
  w = streamWords({3, 0, 0, 0, 1, 1, 0, 0});
  EXPECT_EQ(QuorLib_ParseDdResponse(w.data(), static_cast<uint32_t>(w.size()), &r), -1);
  EXPECT_EQ(QuorLib_ParseDdResponse(nullptr, 4, &r), -1);
}

TEST_F(QuorReports, DdFromTheDaemon) {
  start({"--nodes", "0x5"});
  QuorDdReport r;
  EXPECT_EQ(QuorLib_GetDdInfo(&h, 0, &r), -1);  // selector 0 refused locally
  EXPECT_TRUE(log().empty());
  ASSERT_EQ(QuorLib_GetDdInfo(&h, 1, &r), 0);
  EXPECT_EQ(log().back().out_len, 400u);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.entry[1].id, 2u);
  EXPECT_EQ(r.entry[1].nattr, 3u);
  EXPECT_EQ(r.entry[1].attr[0].value[1], 2);
  EXPECT_EQ(r.entry[1].attr[1].value[0], 0x34);
  EXPECT_EQ(r.entry[1].attr[2].type, 7);

  std::vector<uint32_t> bad(100, 0);
  bad[0] = 3;
  start(replyWords(QUOR_CMD_GET_DD_INFO, bad));
  EXPECT_EQ(QuorLib_GetDdInfo(&h, 1, &r), -1);
  start(refuse(QUOR_CMD_GET_DD_INFO, 6));
  EXPECT_EQ(QuorLib_GetDdInfo(&h, 1, &r), 6);
}
