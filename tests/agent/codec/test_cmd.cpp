// Command records: wire vectors both ways, forward compatibility, round
// trips of every type, hostile input and allocation failures.
#include <gtest/gtest.h>

#include <functional>

#include "codec_util.h"

namespace {

using Build = std::function<void(Cmd*)>;

// One row of the wire table: a label for failure messages, the type the record is created with, a
// builder that fills the fresh record, and the exact bytes expected. Each wire must be the only
// encoding of its record, because the tests also re-encode the decoded record and compare it byte
// for byte.
struct Vector {
  const char* what;
  uint32_t type;
  Build build;  // fills the record after cmdInit(type)
  Bytes wire;
};

// Pushes a data part and copies the bytes into its buffer. The part is returned so that callers
// can change it further.
SendPart* dataPart(Cmd* c, const std::string& bytes) {
  SendPart* p = cmdSendPushPart(c, SEND_PART_DATA);
  bufSet(&p->data, bytes);
  return p;
}

// The send command of the examples: one data part "AB", no address, 100
// bytes a send.
void exampleSend(Cmd* c, uint32_t repeatCount) {
  dataPart(c, "AB");
  c->send.sendSize = 100;
  c->send.repeatCount = repeatCount;
}

// Encoded fields that every send vector built by exampleSend shares, ending just before the repeat
// count. Each vector appends its own repeat count and variant list, so a change to exampleSend
// must be mirrored here.
const Bytes kSendFields = hex("80 8D 00 00 00 01 01 00 00 00 07 8C 00 00 00 02 41 42 86 00 00 00 64");

// Builds a fresh table on each call, so each test gets its own builders and byte vectors.
std::vector<Vector> vectors() {
  return {
      {"close socket, fresh record", CMD_CLOSE_SOCKET, [](Cmd*) {}, hex("09 00 00 00 04 89 01 82 03")},
      {"bind 192.168.1.2:5001 listening", CMD_BIND,
       [](Cmd* c) {
         // The address is given as a host-order 32-bit value. On the wire it is four bytes
         // followed by the port: 5001 is 0x1389, which is the "13 89" after "C0 A8 01 02".
         setAddress(c->bind.address, 0xC0A80102, 5001);
         c->bind.listen = 1;
       },
       hex("06 00 00 00 0B 89 01 8E C0 A8 01 02 13 89 89 01")},
      {"bind with an unset address", CMD_BIND, [](Cmd*) {}, S(6, "89 01 80 89 00")},
      {"connect", CMD_CONNECT, [](Cmd* c) { setAddress(c->connect.address, 0x7F000001, 9); },
       S(7, "89 01 8E 7F 00 00 01 00 09")},
      {"get configuration, keys 3 and 7", CMD_GET_CONFIG,
       [](Cmd* c) {
         // Keys keep the order in which they are added; the decoder gives them back in that order
         // (DecodedFieldsOfTheExamples checks items 0 and 1).
         cmdGetConfigAdd(c, 3);
         cmdGetConfigAdd(c, 7);
       },
       S(2, "89 01 8D 00 00 00 02 03 00 00 00 00 07 00 00 00 00")},
      {"get configuration, key with a value tag's number", CMD_GET_CONFIG, [](Cmd* c) { cmdGetConfigAdd(c, 0x90); },
       S(2, "89 01 8D 00 00 00 01 90")},
      {"check features", CMD_CHECK_FEATURES,
       [](Cmd* c) {
         // Both features are written as two-byte values, so 0xABCD comes out as "AB CD" and 1 as
         // "00 01".
         cmdCheckFeaturesAdd(c, 1);
         cmdCheckFeaturesAdd(c, 0xABCD);
       },
       S(1, "89 01 8D 00 00 00 02 84 00 01 84 AB CD")},
      {"set configuration", CMD_SET_CONFIG,
       [](Cmd* c) {
         // The three data-rate numbers appear in this order on the wire: 1000000 = 0x0F4240,
         // 125000 = 0x01E848 and 1000 = 0x03E8. ForwardCompatibility reads the first of them back
         // as dataRate.rate.
         CfgVal* v = cmdSetConfigPush(c, CFG_DATA_RATE);
         v->dataRate = {1000000, 125000, 1000};
         cmdSetConfigPush(c, CFG_TIMESTAMP64)->timestamp64.position = 8;
       },
       S(18, hex("89 01 8D 00 00 00 02 08 00 00 00 0F 86 00 0F 42 40 86 00 01 E8 48 86 00 00 03 E8") +
                 S(7, "86 00 00 00 08"))},
      {"create socket", CMD_CREATE_SOCKET, [](Cmd* c) { c->createSocket.socketKind = SOCK_KIND_UDP4; },
       S(8, "89 01 82 03")},
      {"sleep 1 s, not reported", CMD_SLEEP,
       [](Cmd* c) {
         // A false reportResult is still written, as "89 00", so that the decoder can tell it
         // apart from an absent field, which also yields 0.
         c->reportResult = 0;
         c->sleep.duration = 1000;
       },
       S(17, "89 00 86 00 00 03 E8")},
      {"fetch, fresh record", CMD_RECV_FETCH, [](Cmd*) {}, S(15, "89 01 86 FF FF FF FF")},
      {"silent send", CMD_SEND_SILENT,
       [](Cmd* c) {
         // 1400 is 0x0578 and is written as "00 00 05 78"; the step count 9 follows it.
         c->sendSilent.stepSize = 1400;
         c->sendSilent.stepCount = 9;
       },
       S(12, "89 01 86 00 00 05 78 86 00 00 00 09")},
      {"accept", CMD_ACCEPT, [](Cmd*) {}, S(10, "89 01")},
      {"get user info", CMD_GET_USER_INFO, [](Cmd*) {}, S(3, "89 01")},
      {"get time", CMD_GET_TIME, [](Cmd*) {}, S(20, "89 01")},
      {"set payload", CMD_SET_PAYLOAD,
       [](Cmd* c) {
         // The payload type is written as one byte ("82 02"), and the payload as a 3-byte string
         // "78 79 7A".
         c->setPayload.payloadType = 2;
         bufSet(&c->setPayload.payload, "xyz");
       },
       S(5, "89 01 82 02 8C 00 00 00 03 78 79 7A")},
      {"send, one data part, no repetition", CMD_SEND, [](Cmd* c) { exampleSend(c, 0); },
       S(11, hex("89 01") + kSendFields + hex("86 00 00 00 00 80"))},
      {"send repeated twice with a 16-bit counter", CMD_SEND,
       [](Cmd* c) {
         // The repeat count of 2 is what keeps the variant list on the wire. With a repeat count
         // of 0 the decoder skips variants, as ForwardCompatibility shows.
         exampleSend(c, 2);
         // The size passed to the push, 2, becomes the tag of the variant's structure. Offset and
         // modulus stay 0, and only the increment of 1 is set; it is written as the last, signed
         // field.
         SendVariant* v = cmdSendPushVariant(c, 2);
         v->increment = 1;
       },
       S(11, hex("89 01") + kSendFields +
                 hex("86 00 00 00 02 8D 00 00 00 01 02 00 00 00 0F 86 00 00 00 00 86 00 00 00 00 85 00 00 00 01"))},
      {"send to an address with a payload part", CMD_SEND,
       [](Cmd* c) {
         // 0x0A000002 port 7000; 7000 is 0x1B58, which gives "1B 58" after the four address bytes.
         setAddress(c->send.address, 0x0A000002, 7000);
         // The whole part is reassigned, but p->data is passed back in so that the buffer created
         // by the push is kept. Length 1000, type 3, offset 12 and step -4 then show up as "03
         // E8", "03", "0C" and "FF FF FF FC".
         SendPart* p = cmdSendPushPart(c, SEND_PART_PAYLOAD);
         *p = {SEND_PART_PAYLOAD, p->data, 1000, 3, 12, -4};
         // A repeat count of 1 lets the size-3 variant be encoded. sendSize keeps its zero and
         // appears as "86 00 00 00 00" before the count.
         c->send.repeatCount = 1;
         SendVariant* v = cmdSendPushVariant(c, 3);
         *v = {3, 4, 65536, -1};
       },
       S(11, hex("89 01 8E 0A 00 00 02 1B 58 8D 00 00 00 01") +
                 S(2, "86 00 00 03 E8 82 03 86 00 00 00 0C 85 FF FF FF FC") +
                 hex("86 00 00 00 00 86 00 00 00 01 8D 00 00 00 01") +
                 S(3, "86 00 00 00 04 86 00 01 00 00 85 FF FF FF FF"))},
      {"receive, one validated part", CMD_RECV,
       [](Cmd* c) {
         // The validate part carries length 1000, payload type 2 and keep length 16. The data part
         // after it carries only its length, 20 = 0x14.
         RecvPart* p = cmdRecvPushPart(c, RECV_PART_VALIDATE);
         *p = {RECV_PART_VALIDATE, 1000, 2, 16};
         cmdRecvPushPart(c, RECV_PART_DATA)->length = 20;
         // Both fields are set explicitly: recvFrom is written as "89 01" and the timeout of 500
         // as "00 00 01 F4". cmdInit alone would give a timeout of 0xFFFFFFFF, which is what the
         // fresh persistent-receive and fetch vectors carry.
         c->recv.recvFrom = 1;
         c->recv.timeout = 500;
       },
       S(13, hex("89 01 8D 00 00 00 02") + S(2, "86 00 00 03 E8 82 02 86 00 00 00 10") + S(1, "86 00 00 00 14") +
                 hex("89 01 86 00 00 01 F4"))},
      {"persistent receive, fresh record", CMD_RECV_PERSISTENT, [](Cmd*) {},
       S(14, "89 01 8D 00 00 00 00 89 00 86 FF FF FF FF")},
      {"socket options", CMD_SET_SOCK_OPT,
       [](Cmd* c) {
         // 65536 is written as "00 01 00 00".
         cmdSetSockOptPush(c, SOCK_OPT_RCVBUF)->value = 65536;
         // A join option comes with both addresses from the push; ListHelpers shows that the push
         // fails when the group address cannot be allocated. The MCAST_IF option pushed below is
         // left untouched, and its unset address encodes as a lone "80".
         SockOpt* j = cmdSetSockOptPush(c, SOCK_OPT_MCAST_JOIN);
         setAddress(j->localAddress, 0x0A000001, 0);
         setAddress(j->groupAddress, 0xE0000001, 0);
         cmdSetSockOptPush(c, SOCK_OPT_MCAST_IF);
       },
       S(16, hex("89 01 8D 00 00 00 03") + S(3, "86 00 01 00 00") + S(7, "8E 0A 00 00 01 00 00 8E E0 00 00 01 00 00") +
                 S(10, "80"))},
      {"loop of a sleep and a loop", CMD_LOOP,
       [](Cmd* c) {
         // Elements returned by cmdLoopPush have type 0 until cmdInit is called on them
         // (ListHelpers checks this), so each one is initialised before its fields are set.
         c->loop.repeatCount = 3;
         Cmd* s = cmdLoopPush(c);
         cmdInit(s, CMD_SLEEP);
         s->sleep.duration = 5;
         Cmd* inner = cmdLoopPush(c);
         cmdInit(inner, CMD_LOOP);
         inner->loop.repeatCount = 2;
         // The innermost close-socket keeps its cmdInit values and encodes exactly like the first
         // vector.
         cmdInit(cmdLoopPush(inner), CMD_CLOSE_SOCKET);
       },
       S(19, hex("89 01 86 00 00 00 03 8D 00 00 00 02") + S(17, "89 01 86 00 00 00 05") +
                 S(19, hex("89 01 86 00 00 00 02 8D 00 00 00 01 09 00 00 00 04 89 01 82 03")))},
  };
}

// Each vector is encoded and compared with its wire. The wire is then decoded with an extra
// trailing byte 0x90, which must be left unread, so `end` has to stop at the envelope's length.
// Last, the decoded record is re-encoded and must give the same bytes, which shows that every
// field survived.
TEST(Cmd, WireVectorsBothWays) {
  for (const Vector& v : vectors()) {
    Command c(v.type);
    v.build(c.get());
    Status st;
    Bytes got = encodeCmd(c.get(), &st);
    EXPECT_EQ(st, E_OK) << v.what;
    EXPECT_EQ(toHex(got), toHex(v.wire)) << v.what;

    Command back = Command::empty();
    uint32_t end = 0;
    // The extra "90" would be consumed or rejected if the decoder ran past the envelope, so its
    // presence checks where decoding stops.
    EXPECT_EQ(decodeCmd(back.get(), v.wire + hex("90"), &end), E_OK) << v.what;
    EXPECT_EQ(end, v.wire.size()) << v.what;
    EXPECT_EQ(back->type, v.type) << v.what;
    EXPECT_EQ(toHex(encodeCmd(back.get())), toHex(v.wire)) << v.what << " (decoded record re-encoded)";
  }
}

// Spot checks of single decoded fields where a round trip alone could hide two matching mistakes.
TEST(Cmd, DecodedFieldsOfTheExamples) {
  Command close = Command::empty();
  uint32_t end = 0;
  // The trailing UINT32 is outside the envelope: `end` is 9, the 5-byte header plus the 4 bytes it
  // announces. The "82 03" decodes as CLOSE_MODE_ABORT, the same value cmdInit writes in the first
  // vector.
  ASSERT_EQ(decodeCmd(close.get(), hex("09 00 00 00 04 89 01 82 03 86 00 00 00 01"), &end), E_OK);
  EXPECT_EQ(close->type, CMD_CLOSE_SOCKET);
  EXPECT_EQ(close->reportResult, 1u);
  EXPECT_EQ(close->closeSocket.closeMode, CLOSE_MODE_ABORT);
  EXPECT_EQ(end, 9u);

  Command bind = Command::empty();
  ASSERT_EQ(decodeCmd(bind.get(), hex("06 00 00 00 0B 89 01 8E C0 A8 01 02 13 89 89 01")), E_OK);
  EXPECT_EQ(addressIp4GetAddrUInt32(bind->bind.address), 0xC0A80102u);
  EXPECT_EQ(addressGetPortUInt16(bind->bind.address), 5001);
  EXPECT_EQ(bind->bind.listen, 1u);

  Command unset = Command::empty();
  // A bare "80" where the address goes leaves an address whose domain is 0.
  ASSERT_EQ(decodeCmd(unset.get(), S(6, "89 01 80 89 00")), E_OK);
  EXPECT_EQ(addressGetDomain(unset->bind.address), 0u);

  Command keys = Command::empty();
  ASSERT_EQ(decodeCmd(keys.get(), S(2, "89 01 8D 00 00 00 02 03 00 00 00 00 07 00 00 00 00")), E_OK);
  ASSERT_EQ(keys->getConfig.keys.count, 2u);
  EXPECT_EQ(keys->getConfig.keys.items[0], 3u);
  EXPECT_EQ(keys->getConfig.keys.items[1], 7u);
}

// Mistyped fields, and fields past the end of their structure, take their
// absent value (not the Init value); unknown list entries are dropped,
// trailing fields are stepped over.
TEST(Cmd, ForwardCompatibility) {
  // A wire body and a check run on the record it decodes to. The decoded record starts from
  // Command::empty(), so every expected value comes from the decoder and not from a constructor.
  struct Case {
    const char* what;
    Bytes wire;
    std::function<void(const Cmd*)> check;
  } cases[] = {
      {"sleep duration as UINT16", S(17, "89 01 84 00 05"), [](const Cmd* c) { EXPECT_EQ(c->sleep.duration, 0u); }},
      {"close mode as UINT32 gives 0, not the Init value 3", S(9, "89 01 86 00 00 00 01"),
       [](const Cmd* c) { EXPECT_EQ(c->closeSocket.closeMode, 0u); }},
      {"reportResult as UINT8", S(9, "82 01 82 01"), [](const Cmd* c) { EXPECT_EQ(c->reportResult, 0u); }},
      {"reportResult byte 5 is true", S(9, "89 05 82 01"), [](const Cmd* c) { EXPECT_NE(c->reportResult, 0u); }},
      {"check-features item as UINT32", S(1, "89 01 8D 00 00 00 02 86 00 00 00 07 84 00 09"),
       [](const Cmd* c) {
         // The mistyped item is not dropped: it stays in the list as 0, so the count is still 2.
         // An unknown socket option, by contrast, is removed entirely.
         ASSERT_EQ(c->checkFeatures.features.count, 2u);
         EXPECT_EQ(c->checkFeatures.features.items[0], 0u);
         EXPECT_EQ(c->checkFeatures.features.items[1], 9u);
       }},
      {"features not a list", S(1, "89 01 84 00 09"),
       [](const Cmd* c) { EXPECT_EQ(c->checkFeatures.features.count, 0u); }},
      {"get-config keys of any form", S(2, hex("89 01 8D 00 00 00 03 86 00 00 00 09 90") + S(5, "86 00 00 00 01")),
       [](const Cmd* c) {
         // Each key is taken from the tag byte of its entry, whatever follows the tag. A UINT32
         // element gives 0x86, the bare tag gives 0x90, and a structure of tag 5 gives 5.
         ASSERT_EQ(c->getConfig.keys.count, 3u);
         EXPECT_EQ(c->getConfig.keys.items[0], 0x86u);
         EXPECT_EQ(c->getConfig.keys.items[1], 0x90u);
         EXPECT_EQ(c->getConfig.keys.items[2], 5u);
       }},
      {"socket options 3 and 42", S(16, hex("89 01 8D 00 00 00 02") + S(3, "86 00 00 10 00") + S(42, "86 00 00 00 01")),
       [](const Cmd* c) {
         // Option 42 is unknown and is dropped along with its value. Option 3 keeps its 4096
         // (0x1000).
         ASSERT_EQ(c->setSockOpt.options.count, 1u);
         EXPECT_EQ(c->setSockOpt.options.items[0].id, 3u);
         EXPECT_EQ(c->setSockOpt.options.items[0].value, 4096u);
       }},
      {"socket option 0x90 as a bare tag is dropped", S(16, "89 01 8D 00 00 00 02 90 80"),
       [](const Cmd* c) { EXPECT_EQ(c->setSockOpt.options.count, 0u); }},
      {"send with repeatCount 0 still carrying variants",
       S(11, hex("89 01") + kSendFields + hex("86 00 00 00 00 8D 00 00 00 01") +
                 S(2, "86 00 00 00 00 86 00 00 00 00 85 00 00 00 01")),
       [](const Cmd* c) {
         // The parts are decoded, but with a repeat count of 0 the variant list is skipped even
         // though it is present.
         EXPECT_EQ(c->send.parts.count, 1u);
         EXPECT_EQ(c->send.variants.count, 0u);
       }},
      {"receive timeout as UINT16",
       S(13, hex("89 01 8D 00 00 00 01") + S(2, "86 00 00 03 E8 82 02 86 00 00 00 10") + hex("89 00 84 00 05")),
       [](const Cmd* c) {
         // The receive part decodes fully, and "89 00" gives recvFrom 0. The timeout, sent as
         // UINT16, becomes 0 rather than the 0xFFFFFFFF that cmdInit would set.
         ASSERT_EQ(c->recv.parts.count, 1u);
         EXPECT_EQ(c->recv.parts.items[0].length, 1000u);
         EXPECT_EQ(c->recv.parts.items[0].payloadType, 2u);
         EXPECT_EQ(c->recv.parts.items[0].keepLength, 16u);
         EXPECT_EQ(c->recv.recvFrom, 0u);
         EXPECT_EQ(c->recv.timeout, 0u);
       }},
      {"trailing fields of any kind",
       S(17, hex("89 01 86 00 00 00 07 8D 00 00 00 02 90 91 F0") + S(0x7F, "86 00 00 00 01")),
       [](const Cmd* c) { EXPECT_EQ(c->sleep.duration, 7u); }},
      {"unknown tag where an address is expected", S(7, "89 01 F0"),
       [](const Cmd* c) { EXPECT_EQ(addressGetDomain(c->connect.address), 0u); }},
      // Structures that end before the fields their decoder reads.
      {"empty envelope", S(9, ""),
       [](const Cmd* c) {
         // Only the type comes from the envelope tag. With no fields present, reportResult and
         // closeMode are 0, not the 1 and CLOSE_MODE_ABORT set by cmdInit.
         EXPECT_EQ(c->type, uint32_t(CMD_CLOSE_SOCKET));
         EXPECT_EQ(c->reportResult, 0u);
         EXPECT_EQ(c->closeSocket.closeMode, 0u);
       }},
      {"bind without listen", S(6, "89 01 8E 7F 00 00 01 00 09"),
       [](const Cmd* c) {
         // The address is complete with port 9 ("00 09"); listen is missing and becomes 0.
         EXPECT_EQ(addressGetPortUInt16(c->bind.address), 9);
         EXPECT_EQ(c->bind.listen, 0u);
       }},
      {"bind without address", S(6, "89 01"), [](const Cmd* c) { EXPECT_EQ(addressGetDomain(c->bind.address), 0u); }},
      {"receive without timeout", S(13, "89 01 8D 00 00 00 00 89 01"),
       [](const Cmd* c) {
         // The structure ends after recvFrom, so the timeout falls back to 0.
         EXPECT_EQ(c->recv.recvFrom, 1u);
         EXPECT_EQ(c->recv.timeout, 0u);
       }},
      {"set-config data rate carrying only the rate", S(18, hex("89 01 8D 00 00 00 01") + S(8, "86 00 0F 42 40")),
       [](const Cmd* c) {
         // The data-rate structure holds only its first field, so the two byte totals read as 0.
         ASSERT_EQ(c->setConfig.values.count, 1u);
         const CfgVal& v = c->setConfig.values.items[0];
         EXPECT_EQ(v.kind, uint32_t(CFG_DATA_RATE));
         EXPECT_EQ(v.dataRate.rate, 1000000u);
         EXPECT_EQ(v.dataRate.totalBytes, 0u);
         EXPECT_EQ(v.dataRate.sendBytes, 0u);
       }},
      {"send payload part without step, then a data part",
       S(11, hex("89 01 80 8D 00 00 00 02") + S(2, "86 00 00 00 64 82 02 86 00 00 00 10") + S(1, "8C 00 00 00 01 41") +
                 hex("86 00 00 00 64")),
       [](const Cmd* c) {
         // The payload part holds length, type and offset but no step, so step is 0. The data part
         // after it still decodes. After the list come sendSize 100 and no repeat count, so
         // repeatCount is 0.
         ASSERT_EQ(c->send.parts.count, 2u);
         const SendPart& p = c->send.parts.items[0];
         EXPECT_EQ(p.kind, uint32_t(SEND_PART_PAYLOAD));
         EXPECT_EQ(p.length, 100u);
         EXPECT_EQ(p.payloadType, 2u);
         EXPECT_EQ(p.offset, 16u);
         EXPECT_EQ(p.step, 0);
         EXPECT_EQ(bufText(&c->send.parts.items[1].data), "A");
         EXPECT_EQ(c->send.sendSize, 100u);
         EXPECT_EQ(c->send.repeatCount, 0u);
       }},
      {"send variant without increment",
       S(11, hex("89 01 80 8D 00 00 00 00 86 00 00 00 00 86 00 00 00 02 8D 00 00 00 01") + S(3, "86 00 00 00 04")),
       [](const Cmd* c) {
         // A variant of size 3 that carries only its offset of 4; modulus and increment are 0.
         ASSERT_EQ(c->send.variants.count, 1u);
         EXPECT_EQ(c->send.variants.items[0].offset, 4u);
         EXPECT_EQ(c->send.variants.items[0].modulus, 0u);
         EXPECT_EQ(c->send.variants.items[0].increment, 0);
       }},
      {"receive part of kind 2 with its length only", S(13, hex("89 01 8D 00 00 00 01") + S(2, "86 00 00 03 E8")),
       [](const Cmd* c) {
         // A validate part, tag 2, that holds only its length: the payload type and keep length
         // read as 0.
         ASSERT_EQ(c->recv.parts.count, 1u);
         EXPECT_EQ(c->recv.parts.items[0].length, 1000u);
         EXPECT_EQ(c->recv.parts.items[0].payloadType, 0u);
         EXPECT_EQ(c->recv.parts.items[0].keepLength, 0u);
       }},
      {"socket option without its group address", S(16, hex("89 01 8D 00 00 00 01") + S(7, "8E 0A 00 00 01 00 00")),
       [](const Cmd* c) {
         // The local address decodes. The missing group address yields domain 0 rather than a
         // failure.
         ASSERT_EQ(c->setSockOpt.options.count, 1u);
         EXPECT_EQ(addressGetDomain(c->setSockOpt.options.items[0].localAddress), uint32_t(SOCK_DOMAIN_INET));
         EXPECT_EQ(addressGetDomain(c->setSockOpt.options.items[0].groupAddress), 0u);
       }},
      {"loop of an empty close-socket", S(19, hex("89 01 86 00 00 00 02 8D 00 00 00 01") + S(9, "")),
       [](const Cmd* c) {
         // An empty close-socket structure inside a loop is still a valid element, and every field
         // in it is absent.
         ASSERT_EQ(c->loop.commands.count, 1u);
         EXPECT_EQ(c->loop.commands.items[0].type, uint32_t(CMD_CLOSE_SOCKET));
         EXPECT_EQ(c->loop.commands.items[0].closeSocket.closeMode, 0u);
       }},
  };
  // Each case gets a trailing UINT32 appended. `end` must equal the case's own length, which shows
  // that trailing or unknown content inside the envelope was stepped over and nothing outside it
  // was read.
  for (const auto& c : cases) {
    Command got = Command::empty();
    uint32_t end = 0;
    EXPECT_EQ(decodeCmd(got.get(), c.wire + hex("86 00 00 00 01"), &end), E_OK) << c.what;
    EXPECT_EQ(end, c.wire.size()) << c.what;
    c.check(got.get());
  }
}

// The parts list holds an unknown kind 9 with "A" and a kind-1 part with "B"; only the "B" part is
// kept. The variant list holds an empty size-4 structure, which is dropped (ListHelpers shows that
// size 4 also fails to encode), and a size-1 variant with offset 3. The count of 1 that precedes
// the list lets the variants be read.
TEST(Cmd, SendDropsUnknownPartKinds) {
  Command got = Command::empty();
  Bytes wire = S(11, hex("89 01 80 8D 00 00 00 02") + S(9, "8C 00 00 00 01 41") + S(1, "8C 00 00 00 01 42") +
                         hex("86 00 00 00 00 86 00 00 00 01 8D 00 00 00 02") + S(4, "") +
                         S(1, "86 00 00 00 03 86 00 00 00 00 85 00 00 00 01"));
  ASSERT_EQ(decodeCmd(got.get(), wire), E_OK);
  ASSERT_EQ(got->send.parts.count, 1u);
  EXPECT_EQ(bufText(&got->send.parts.items[0].data), "B");
  EXPECT_EQ(got->send.repeatCount, 1u);
  ASSERT_EQ(got->send.variants.count, 1u);
  EXPECT_EQ(got->send.variants.items[0].size, 1u);
  EXPECT_EQ(got->send.variants.items[0].offset, 3u);
}

// Tags outside the known command types, and envelopes that are not structures, give
// E_NOTSUPPORTED. Type 4 (get interfaces) is recognised but gives E_NOIMPL. In every case `end`
// lands after the element, so a caller can skip it and go on with the next one.
TEST(Cmd, UnsupportedAndUnimplementedTypes) {
  struct Case {
    const char* what;
    Bytes wire;
    Status want;
  } cases[] = {
      {"tag 0x15", S(0x15, "89 01 86 00 00 00 01"), E_NOTSUPPORTED},
      {"tag 0", S(0, "89 01"), E_NOTSUPPORTED},
      {"value tag as envelope", hex("86 00 00 00 05"), E_NOTSUPPORTED},
      {"unassigned tag as envelope", hex("90"), E_NOTSUPPORTED},
      {"get interfaces", S(4, "89 01"), E_NOIMPL},
  };
  for (const Case& c : cases) {
    Command got = Command::empty();
    uint32_t end = 0;
    EXPECT_EQ(decodeCmd(got.get(), c.wire + hex("86 00 00 00 01"), &end), c.want) << c.what;
    EXPECT_EQ(end, c.wire.size()) << c.what << ": decoder ends after the element";
  }
  // Encoding mirrors decoding: get interfaces is E_NOIMPL. A record with type 21, set by hand
  // without cmdInit, gives E_BUG rather than E_NOTSUPPORTED.
  Command gi(CMD_GET_INTERFACES);
  Status st;
  encodeCmd(gi.get(), &st);
  EXPECT_EQ(st, E_NOIMPL);
  Cmd bad{};
  bad.type = 21;
  encodeCmd(&bad, &st);
  EXPECT_EQ(st, E_BUG);
}

// Types 1 to 20 are all accepted by the constructor, including 4. Each fresh record reports its
// result, has a result type equal to its command type, and has a name. The context stays E_OK
// through all twenty calls.
TEST(Cmd, ResultTypeAndInit) {
  ErrorContext ctx{nullptr, E_OK, nullptr, 0, nullptr};
  for (uint32_t t = 1; t <= 20; ++t) {
    Command c(t);
    EXPECT_EQ(c->reportResult, 1u);
    EXPECT_EQ(cmdGetResultType(c.get(), &ctx), t);
    EXPECT_NE(cmdTypeName(t), nullptr);
  }
  EXPECT_EQ(ctx.status, E_OK);
  // cmdInit accepts 33 with E_OK, but cmdGetResultType then returns 0 and records E_BUG under its
  // own name. cmdCleanup afterwards resets the type to 0.
  Cmd c{};
  EXPECT_EQ(cmdInit(&c, 33), E_OK);
  EXPECT_EQ(cmdGetResultType(&c, &ctx), 0u);
  EXPECT_EQ(ctx.status, E_BUG);
  EXPECT_STREQ(ctx.function, "cmdGetResultType");
  cmdCleanup(&c);
  EXPECT_EQ(c.type, 0u);
  Command f(CMD_RECV_FETCH);
  EXPECT_EQ(f->recvFetch.timeout, 0xFFFFFFFFu);
  Command r(CMD_RECV);
  EXPECT_EQ(r->recv.timeout, 0xFFFFFFFFu);
}

// On failure cmdDecodeBuf writes its own function name and status into the context. A later
// success sets the status back to E_OK, so a stale error does not survive.
TEST(Cmd, DecodeBufNamesItself) {
  ErrorContext ctx{nullptr, E_OK, nullptr, 0, nullptr};
  Buffer b(S(0x15, "89 01"));
  Command c = Command::empty();
  EXPECT_EQ(cmdDecodeBuf(c.get(), b.get(), &ctx), E_NOTSUPPORTED);
  EXPECT_EQ(ctx.status, E_NOTSUPPORTED);
  EXPECT_STREQ(ctx.function, "cmdDecodeBuf");
  Command d = Command::empty();
  ASSERT_EQ(b.assign(hex("09 00 00 00 04 89 01 82 03")), E_OK);
  EXPECT_EQ(cmdDecodeBuf(d.get(), b.get(), &ctx), E_OK);
  EXPECT_EQ(ctx.status, E_OK);
}

// The loop claims three commands. The second has the unsupported tag 0x15, so decoding stops with
// E_NOTSUPPORTED and the third sleep is never read. The failed record still stays in the list with
// its type, so that cleaning the loop also frees it, and `end` still covers the whole loop
// envelope.
TEST(CmdLoop, FailedCommandStaysInTheList) {
  Bytes wire = S(19, hex("89 01 86 00 00 00 01 8D 00 00 00 03") + S(17, "89 01 86 00 00 00 01") + S(0x15, "89 01") +
                         S(17, "89 01 86 00 00 00 02"));
  Command c = Command::empty();  // both records cleaned with it (ASan checks)
  uint32_t end = 0;
  EXPECT_EQ(decodeCmd(c.get(), wire, &end), E_NOTSUPPORTED);
  EXPECT_EQ(end, wire.size());
  ASSERT_EQ(c->loop.commands.count, 2u);
  EXPECT_EQ(c->loop.commands.items[0].type, CMD_SLEEP);
  EXPECT_EQ(c->loop.commands.items[1].type, 0x15u);
}

TEST(CmdLoop, NestedLoopsRoundTripAndAreBounded) {
  // levels loops around a close-socket command, built in one pass.
  auto nested = [](uint32_t levels) {
    // The 12 bytes that follow each loop header: reportResult, a repeat count of 2, and a list
    // count of 1.
    const Bytes loopHead = hex("89 01 86 00 00 00 02 8D 00 00 00 01");
    const Bytes inner = S(9, "89 01 82 01");
    // len[i] is the total size of level i, including its own 5-byte header. It is computed from
    // the innermost level outwards, so each header can be written in a single forward pass.
    std::vector<uint32_t> len(levels + 1);
    len[levels] = uint32_t(inner.size());
    // Counting down with `i-- > 0` visits levels-1 down to 0 without wrapping the unsigned index.
    // For 2 levels and an inner of n bytes, len is {n+34, n+17, n}.
    for (uint32_t i = levels; i-- > 0;) len[i] = 5 + uint32_t(loopHead.size()) + len[i + 1];
    Bytes out;
    out.reserve(len[0]);
    for (uint32_t i = 0; i < levels; ++i) {
      // The length field counts the bytes after the 5-byte header and is written big-endian after
      // the tag 19, which is the loop tag also used in the vectors.
      uint32_t n = len[i] - 5;
      out.insert(out.end(), {19, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
      out.insert(out.end(), loopHead.begin(), loopHead.end());
    }
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  };
  // Exactly CMD_LOOP_MAX_DEPTH levels must decode and re-encode unchanged. The walk down the chain
  // then checks that each level holds one loop, and the innermost command holds closeMode 1 from
  // "82 01".
  Bytes ok = nested(CMD_LOOP_MAX_DEPTH);
  Command c = Command::empty();
  ASSERT_EQ(decodeCmd(c.get(), ok), E_OK);
  EXPECT_EQ(toHex(encodeCmd(c.get())), toHex(ok));
  const Cmd* p = c.get();
  for (uint32_t i = 0; i < CMD_LOOP_MAX_DEPTH; ++i) {
    ASSERT_EQ(p->type, CMD_LOOP);
    ASSERT_EQ(p->loop.commands.count, 1u);
    p = &p->loop.commands.items[0];
  }
  EXPECT_EQ(p->type, CMD_CLOSE_SOCKET);
  EXPECT_EQ(p->closeSocket.closeMode, 1u);

  // One level past the bound is refused with E_BADMSG. `end` still reaches the end of the
  // outermost envelope, so the bytes can be skipped as a unit.
  Bytes deep = nested(CMD_LOOP_MAX_DEPTH + 1);
  Command d = Command::empty();
  uint32_t end = 0;
  EXPECT_EQ(decodeCmd(d.get(), deep, &end), E_BADMSG);
  EXPECT_EQ(end, deep.size());

  // Far deeper than any stack could take if each level recursed.
  Bytes hostile = nested(20000);
  // 20000 levels must also be refused, with E_BADMSG, and `end` must still reach the end of the
  // input.
  Command h = Command::empty();
  EXPECT_EQ(decodeCmd(h.get(), hostile, &end), E_BADMSG);
  EXPECT_EQ(end, hostile.size());
}

// Elements that run past their enclosing element or the buffer, and lists
// that claim more items than their structure holds: E_BADMSG, cleanable
// record, position past the intact envelope.
TEST(Cmd, MalformedIsRefused) {
  // Each case also names the type the envelope carries: the test expects the record to hold that
  // type even when decoding fails, and `end` must sit right after the intact envelope.
  struct Case {
    const char* what;
    Bytes wire;
    uint32_t type;
  } cases[] = {
      {"last field cut inside its value", S(6, "89 01 80 89"), CMD_BIND},
      {"byte string past the envelope", S(5, "89 01 82 01 8C 00 00 10 00 41"), CMD_SET_PAYLOAD},
      {"list count beyond its bytes", S(1, "89 01 8D 00 10 00 00 84 00 01"), CMD_CHECK_FEATURES},
      {"list whose second item is missing", S(1, "89 01 8D 00 00 00 02 84 00 01"), CMD_CHECK_FEATURES},
      {"part structure longer than the list's envelope", S(11, hex("89 01 80 8D 00 00 00 01 01 00 00 01 00 8C")),
       CMD_SEND},
      {"loop command truncated inside the loop",
       S(19, hex("89 01 86 00 00 00 01 8D 00 00 00 01 11 00 00 00 07 89 01 86")), CMD_LOOP},
      {"set-config value whose field runs past it",
       S(18, hex("89 01 8D 00 00 00 01") + hex("08 00 00 00 03 86 00 00 00 01")), CMD_SET_CONFIG},
      {"socket option address cut short", S(16, hex("89 01 8D 00 00 00 01") + S(7, "80 8E 0A 00")), CMD_SET_SOCK_OPT},
  };
  // The appended UINT32 lies outside every envelope here, so it must never be reached, even on
  // failure.
  for (const Case& c : cases) {
    Command got = Command::empty();
    uint32_t end = 0;
    EXPECT_EQ(decodeCmd(got.get(), c.wire + hex("86 00 00 00 01"), &end), E_BADMSG) << c.what;
    EXPECT_EQ(end, c.wire.size()) << c.what;
    EXPECT_EQ(got->type, c.type) << c.what;
  }
  // Envelopes whose own length runs past the bytes: nothing beyond is read.
  for (const char* w : {"09 00 00 00 FF 89 01 82 03", "09 00", "13 00 00 00 0C 89 01 86 00 00 00 01 8D 7F FF FF FF"}) {
    // When the envelope's own length runs past the input, the test only requires `end` to stay
    // within the bytes given, not to reach any particular position.
    Command got = Command::empty();
    uint32_t end = 0;
    EXPECT_EQ(decodeCmd(got.get(), hex(w), &end), E_BADMSG) << w;
    EXPECT_LE(end, hex(w).size()) << w;
  }
}

// Every vector decoded and encoded with each allocation failing in turn:
// E_NOMEM, a record that cleans up without leaks.
TEST(Cmd, AllocationFailures) {
  // For each vector, decoding is swept first. `d.position` must reach the end even when an
  // allocation fails, and every attempt cleans up its own record. Decoding, encoding and bare
  // cmdInit are swept separately, so a leak or a wrong status can be traced to one of them.
  for (const Vector& v : vectors()) {
    Buffer wire(v.wire);
    expectNoMemSweep(v.what, [&] {
      Cmd c{};
      MsgDecoder d = msgDecoderOn(wire.get());
      Status st = cmdDecode(&c, &d);
      EXPECT_EQ(d.position, v.wire.size()) << v.what;
      cmdCleanup(&c);
      return st;
    });
    // A fully decoded record is the input for the encoding sweep; it is decoded once, outside the
    // sweep.
    Command c = Command::empty();
    ASSERT_EQ(decodeCmd(c.get(), v.wire), E_OK);
    Buffer out;
    expectNoMemSweep(v.what, [&] {
      // The output buffer is cleared on each attempt, so a partial write from a failed run does
      // not carry over.
      out.clear();
      MsgStackEncoder enc(out.get());
      return cmdEncode(c.get(), enc.get());
    });
    expectNoMemSweep(v.what, [&] {
      Cmd fresh{};
      Status st = cmdInit(&fresh, v.type);
      cmdCleanup(&fresh);
      return st;
    });
  }
}

// One loop holding every kind of list entry, addresses and nested loops: it
// must come back field for field.
TEST(Cmd, RichLoopRoundTrip) {
  // The repeat count of 4 is set before any element is pushed. Each pushed element is then passed
  // through cmdInit before its fields are filled.
  Command loop(CMD_LOOP);
  loop->loop.repeatCount = 4;
  Cmd* send = cmdLoopPush(loop.get());
  ASSERT_EQ(cmdInit(send, CMD_SEND), E_OK);
  setAddress(send->send.address, 0x0A010101, 5000);
  dataPart(send, "hello");
  // The payload part has no buffer of its own and carries length, type, offset and a negative
  // step. The repeat count of 5 set below keeps the two variants on the wire.
  SendPart* pp = cmdSendPushPart(send, SEND_PART_PAYLOAD);
  pp->length = 1000;
  pp->payloadType = 3;
  pp->offset = 12;
  pp->step = -4;
  send->send.sendSize = 1000;
  send->send.repeatCount = 5;
  *cmdSendPushVariant(send, 1) = {1, 0, 255, 1};
  *cmdSendPushVariant(send, 3) = {3, 8, 0, -2};

  Cmd* inner = cmdLoopPush(loop.get());
  ASSERT_EQ(cmdInit(inner, CMD_LOOP), E_OK);
  inner->loop.repeatCount = 2;
  Cmd* opts = cmdLoopPush(inner);
  ASSERT_EQ(cmdInit(opts, CMD_SET_SOCK_OPT), E_OK);
  // The join option gets both addresses and the TTL option gets a value. The IF option sets only
  // its local address, so its group address stays null after the round trip, as checked further
  // down.
  SockOpt* join = cmdSetSockOptPush(opts, SOCK_OPT_MCAST_JOIN);
  setAddress(join->localAddress, 0x0A000001, 0);
  setAddress(join->groupAddress, 0xEF000001, 0);
  cmdSetSockOptPush(opts, SOCK_OPT_MCAST_TTL)->value = 5;
  setAddress(cmdSetSockOptPush(opts, SOCK_OPT_MCAST_IF)->localAddress, 0x0A000002, 0);
  Cmd* cfgs = cmdLoopPush(inner);
  ASSERT_EQ(cmdInit(cfgs, CMD_SET_CONFIG), E_OK);
  // The 64-bit baseTime given to the timestamp value below checks that all eight bytes survive.
  cmdSetConfigPush(cfgs, CFG_VALIDATION_SEQ32)->validationSeq = {4, 100, 65536, 3000, 1000};
  CfgVal* ts = cmdSetConfigPush(cfgs, CFG_TIMESTAMP32);
  ts->timestamp32 = {20, 90000, 0x123456789ABCDEF0ull};
  Cmd* recv = cmdLoopPush(inner);
  ASSERT_EQ(cmdInit(recv, CMD_RECV_PERSISTENT), E_OK);
  cmdRecvPushPart(recv, RECV_PART_DATA)->length = 10;
  *cmdRecvPushPart(recv, RECV_PART_VALIDATE) = {RECV_PART_VALIDATE, 1000, 2, 16};
  recv->recv.recvFrom = 1;
  recv->recv.timeout = 3000;

  Cmd* feat = cmdLoopPush(loop.get());
  ASSERT_EQ(cmdInit(feat, CMD_CHECK_FEATURES), E_OK);
  for (uint32_t f : {1u, 2u, 3u}) cmdCheckFeaturesAdd(feat, f);
  Cmd* pay = cmdLoopPush(loop.get());
  ASSERT_EQ(cmdInit(pay, CMD_SET_PAYLOAD), E_OK);
  pay->setPayload.payloadType = 1;
  std::string all;
  // Every byte value from 0 to 255, including 0, so the payload must be carried by its length
  // rather than read as text.
  for (int i = 0; i < 256; ++i) all += char(i);
  bufSet(&pay->setPayload.payload, all);

  Bytes wire = encodeCmd(loop.get());
  ASSERT_FALSE(wire.empty());
  Command back = Command::empty();
  uint32_t end = 0;
  ASSERT_EQ(decodeCmd(back.get(), wire, &end), E_OK);
  EXPECT_EQ(end, wire.size());
  // Re-encoding the decoded loop must give the same bytes. The field checks that follow spot-check
  // values a byte match alone could not pin down, such as negative step and increment values and a
  // null group address.
  EXPECT_EQ(toHex(encodeCmd(back.get())), toHex(wire));

  ASSERT_EQ(back->loop.commands.count, 4u);
  const CmdSend& s = back->loop.commands.items[0].send;
  EXPECT_EQ(addressIp4GetAddrUInt32(s.address), 0x0A010101u);
  EXPECT_EQ(addressGetPortUInt16(s.address), 5000);
  ASSERT_EQ(s.parts.count, 2u);
  EXPECT_EQ(bufText(&s.parts.items[0].data), "hello");
  EXPECT_EQ(s.parts.items[1].step, -4);
  ASSERT_EQ(s.variants.count, 2u);
  EXPECT_EQ(s.variants.items[1].increment, -2);
  const CmdLoop& in = back->loop.commands.items[1].loop;
  ASSERT_EQ(in.commands.count, 3u);
  const MsgList<SockOpt>& o = in.commands.items[0].setSockOpt.options;
  ASSERT_EQ(o.count, 3u);
  EXPECT_EQ(addressIp4GetAddrUInt32(o.items[0].groupAddress), 0xEF000001u);
  EXPECT_EQ(o.items[1].value, 5u);
  EXPECT_EQ(addressIp4GetAddrUInt32(o.items[2].localAddress), 0x0A000002u);
  EXPECT_EQ(o.items[2].groupAddress, nullptr);
  const MsgList<CfgVal>& v = in.commands.items[1].setConfig.values;
  ASSERT_EQ(v.count, 2u);
  EXPECT_EQ(v.items[0].validationSeq.seqModulus, 65536u);
  EXPECT_EQ(v.items[1].timestamp32.baseTime, 0x123456789ABCDEF0ull);
  EXPECT_EQ(in.commands.items[2].type, CMD_RECV_PERSISTENT);
  EXPECT_EQ(in.commands.items[2].recv.parts.items[1].keepLength, 16u);
  EXPECT_EQ(back->loop.commands.items[2].checkFeatures.features.count, 3u);
  EXPECT_EQ(bufText(&back->loop.commands.items[3].setPayload.payload), all);

  // Every allocation of decoding this failing in turn.
  Buffer in2(wire);
  // The same sweep as AllocationFailures, run over this larger record so that failures inside
  // nested lists and buffers are reached.
  expectNoMemSweep("rich loop", [&] {
    Cmd c{};
    MsgDecoder d = msgDecoderOn(in2.get());
    Status st = cmdDecode(&c, &d);
    cmdCleanup(&c);
    return st;
  });
}

TEST(Cmd, ListHelpers) {
  Command sock(CMD_SET_SOCK_OPT);
  // When the group address allocation fails, the push returns null and leaves the option count at
  // 0, with no half-built entry left behind.
  memfault::failAt(2);  // the join option's group address
  EXPECT_EQ(cmdSetSockOptPush(sock.get(), SOCK_OPT_MCAST_JOIN), nullptr);
  memfault::reset();
  EXPECT_EQ(sock->setSockOpt.options.count, 0u);
  // A pushed DROP option is removed again by pop, which brings the count back to 0.
  ASSERT_NE(cmdSetSockOptPush(sock.get(), SOCK_OPT_MCAST_DROP), nullptr);
  cmdSetSockOptPop(sock.get());
  EXPECT_EQ(sock->setSockOpt.options.count, 0u);

  Command send(CMD_SEND);
  dataPart(send.get(), "hello");
  cmdSendPushPart(send.get(), 9);  // unknown kind: only its kind
  EXPECT_EQ(send->send.parts.items[1].kind, 9u);
  Status st;
  // An unknown part kind can be pushed, but encoding it reports E_BUG.
  encodeCmd(send.get(), &st);
  EXPECT_EQ(st, E_BUG);
  cmdSendPopPart(send.get());
  cmdSendPopPart(send.get());
  EXPECT_EQ(send->send.parts.count, 0u);
  // A repeat count of 1 makes the encoder write the variant list, so the variant of size 4 is
  // checked and gives E_BUG.
  send->send.repeatCount = 1;
  cmdSendPushVariant(send.get(), 4);
  encodeCmd(send.get(), &st);
  EXPECT_EQ(st, E_BUG);

  Command loop(CMD_LOOP);
  Cmd* inner = cmdLoopPush(loop.get());
  // A pushed loop element has type 0 until cmdInit gives it one.
  EXPECT_EQ(inner->type, 0u);
  cmdInit(inner, CMD_BIND);
  cmdLoopPop(loop.get());  // the bind's address is freed with it
  EXPECT_EQ(loop->loop.commands.count, 0u);

  Command feat(CMD_CHECK_FEATURES);
  // When the first allocation of the add fails, the result is E_NOMEM and the count does not grow.
  // The same call succeeds once allocations work again.
  memfault::failAt(1);
  EXPECT_EQ(cmdCheckFeaturesAdd(feat.get(), 1), E_NOMEM);
  memfault::reset();
  EXPECT_EQ(cmdCheckFeaturesAdd(feat.get(), 1), E_OK);
  cmdCheckFeaturesPop(feat.get());
  EXPECT_EQ(feat->checkFeatures.features.count, 0u);
}

}  // namespace

namespace {
// Loop elements that are Receive commands of `parts` parts each: the items
// of every list (the Loop's and each Receive's) count together.
void addReceives(Cmd* loop, uint32_t receives, uint32_t parts) {
  // Adds `receives` receive commands to the loop, each with `parts` data parts of length 1. Every
  // push counts toward the decoder's item bound.
  for (uint32_t i = 0; i < receives; ++i) {
    Cmd* r = cmdLoopPush(loop);
    cmdInit(r, CMD_RECV);
    for (uint32_t j = 0; j < parts; ++j) cmdRecvPushPart(r, RECV_PART_DATA)->length = 1;
  }
}
// Adds n join options; each join also allocates two addresses.
void addJoins(Cmd* c, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) cmdSetSockOptPush(c, SOCK_OPT_MCAST_JOIN);
}
}  // namespace

// One decoder takes at most MSG_DECODER_MAX_ITEMS list items in all, at
// every depth: each becomes an entry of up to a hundred bytes however few
// bytes it took on the wire.
TEST(Cmd, ListItemsOfOneCommandAreBounded) {
  // Sixteen receives plus 16 × perReceive parts add up to 16 × (MSG_DECODER_MAX_ITEMS / 16). When
  // the bound is a multiple of 16, that is exactly the bound: a bound of 4096 gives perReceive 255
  // and 16 + 4080 = 4096.
  const uint32_t perReceive = MSG_DECODER_MAX_ITEMS / 16 - 1;  // 16 Receives and their parts: the bound
  struct Case {
    const char* what;
    uint32_t type;
    Build build;
    Status want;
  } cases[] = {
      {"options up to the bound", CMD_SET_SOCK_OPT, [](Cmd* c) { addJoins(c, MSG_DECODER_MAX_ITEMS); }, E_OK},
      {"one option more", CMD_SET_SOCK_OPT, [](Cmd* c) { addJoins(c, MSG_DECODER_MAX_ITEMS + 1); }, E_MSGSIZE},
      {"nested lists up to the bound", CMD_LOOP, [&](Cmd* c) { addReceives(c, 16, perReceive); }, E_OK},
      {"nested lists one item more", CMD_LOOP,
       [&](Cmd* c) {
         addReceives(c, 16, perReceive);
         // One part more on any of the receives pushes the command-wide total one past the bound;
         // the fourth receive is used here.
         cmdRecvPushPart(&c->loop.commands.items[3], RECV_PART_DATA)->length = 1;
       },
       E_MSGSIZE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The sender side is never bounded, so the oversized wire always encodes. The bound applies
    // only when that wire is decoded again.
    Command sent(k.type);
    k.build(sent.get());
    const Bytes wire = encodeCmd(sent.get());
    Command got = Command::empty();
    EXPECT_EQ(decodeCmd(got.get(), wire), k.want);
    EXPECT_EQ(got->type, k.type) << "the type is known either way";
    if (k.want == E_OK) {
      EXPECT_EQ(toHex(encodeCmd(got.get())), toHex(wire));
    }
    // A decoder that gave up holds no more than the bound allows.
    EXPECT_LT(cmdGetHeapSize(got.get()), 4u << 20);
  }
}

// What a decoded command holds on the heap, by its lists and buffers.
TEST(Cmd, HeapSizeFollowsTheRecord) {
  // An initialised record with empty lists owns no heap memory, and a null record counts as 0.
  Command empty(CMD_SET_SOCK_OPT);
  EXPECT_EQ(cmdGetHeapSize(empty.get()), 0u);
  EXPECT_EQ(cmdGetHeapSize(nullptr), 0u);
  Command opts(CMD_SET_SOCK_OPT);
  for (int i = 0; i < 1000; ++i) cmdSetSockOptPush(opts.get(), SOCK_OPT_MCAST_JOIN);
  // Each join entry owns two addresses, so 1000 joins need at least 1000 × (SockOpt + 2 Address).
  EXPECT_GE(cmdGetHeapSize(opts.get()), 1000 * (sizeof(SockOpt) + 2 * sizeof(Address)));
  Command payload(CMD_SET_PAYLOAD);
  bufSet(&payload->setPayload.payload, std::string(100000, 'x'));
  EXPECT_GE(cmdGetHeapSize(payload.get()), 100000u);
  // The upper limit leaves room for buffer capacity above the 100000 bytes stored, but no more
  // than about double plus 1 KiB.
  EXPECT_LT(cmdGetHeapSize(payload.get()), 2 * 100000u + 1024);
  Command send(CMD_SEND);
  dataPart(send.get(), std::string(5000, 'y'));
  // This send is not checked directly; it is the yardstick for the loop below. Its payload part
  // adds no buffer of its own.
  cmdSendPushPart(send.get(), SEND_PART_PAYLOAD)->length = 100;  // no buffer of its own
  Command loop(CMD_LOOP);
  cmdInit(cmdLoopPush(loop.get()), CMD_GET_TIME);
  // A loop with one element counts at least that element's Cmd in its list storage.
  const uint32_t one = cmdGetHeapSize(loop.get());
  EXPECT_GE(one, sizeof(Cmd));
  Cmd* inner = cmdLoopPush(loop.get());
  cmdInit(inner, CMD_SEND);
  dataPart(inner, std::string(5000, 'y'));
  // A send built like `send` and placed inside the loop must add at least the heap that `send`
  // owns by itself.
  EXPECT_GE(cmdGetHeapSize(loop.get()), one + cmdGetHeapSize(send.get()));
}
