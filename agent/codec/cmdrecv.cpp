/*
 * Handlers for the receive commands: a list of parts, then the recvFrom flag, then a timeout. A
 * data part holds a length; a validate part holds a length, a payload type and a kept length. Init
 * sets the timeout to 0xFFFFFFFF, the no-timeout value. Each part is written as a structure tagged
 * with its kind, and decoding pushes one part per tag, fills it by kind, and passes a pop callback
 * for undoing the push.
 */
#include "codec/cmdrecv.h"

#include "codec/cmd.h"

Status cmdRecvInit(Cmd* cmd) {
  cmd->recv = {};
  cmd->recv.timeout = 0xFFFFFFFFu;
  return E_OK;
}

void cmdRecvCleanup(Cmd* cmd) { msgListFree(&cmd->recv.parts); }

RecvPart* cmdRecvPushPart(Cmd* cmd, uint32_t kind) {
  RecvPart* p = msgListPush(&cmd->recv.parts);
  if (p) *p = {kind, 0, 0, 0};
  return p;
}

void cmdRecvPopPart(Cmd* cmd) { msgListPop(&cmd->recv.parts); }

Status cmdRecvEncode(const Cmd* cmd, MsgEncoder* e) {
  const CmdRecv& r = cmd->recv;
  Status st = msgEncodeList(e, &r.parts, [&](const RecvPart& p) -> Status {
    if (p.kind == RECV_PART_DATA)
      return msgEncodeStruct(e, uint8_t(p.kind), [&] { return msgEncodeUInt32(e, p.length); });
    if (p.kind == RECV_PART_VALIDATE)
      return msgEncodeStruct(e, uint8_t(p.kind), [&] {
        Status s2 = msgEncodeUInt32(e, p.length);
        if (s2 == E_OK) s2 = msgEncodeUInt8(e, uint8_t(p.payloadType));
        if (s2 == E_OK) s2 = msgEncodeUInt32(e, p.keepLength);
        return s2;
      });
    // A part kind with no wire form gives E_BUG and stops the list.
    return E_BUG;
  });
  if (st == E_OK) st = msgEncodeBool(e, r.recvFrom);
  if (st == E_OK) st = msgEncodeUInt32(e, r.timeout);
  return st;
}

Status cmdRecvDecode(Cmd* cmd, MsgDecoder* d) {
  CmdRecv& r = cmd->recv;
  Status st = msgDecodeTaggedList(
      d, [&](uint32_t kind) { return cmdRecvPushPart(cmd, kind); },
      [&](RecvPart& p, uint32_t kind) -> Status {
        if (kind == RECV_PART_DATA) {
          p.length = msgDecodeUInt32(d);
        } else if (kind == RECV_PART_VALIDATE) {
          p.length = msgDecodeUInt32(d);
          p.payloadType = msgDecodeUInt8(d);
          p.keepLength = msgDecodeUInt32(d);
        } else {
          // An unknown part tag gives E_NOTSUPPORTED.
          return E_NOTSUPPORTED;
        }
        return E_OK;
      },
      [&] { cmdRecvPopPart(cmd); });
  // When the part list fails, the flag and timeout are not read and keep their Init values.
  if (st != E_OK) return st;
  r.recvFrom = msgDecodeBool(d);
  r.timeout = msgDecodeUInt32(d);
  return E_OK;
}
