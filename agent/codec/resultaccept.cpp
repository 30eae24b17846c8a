/*
 * Handles the accept result body. Init marks the socket id unset and allocates the peer address
 * object; Cleanup frees it, and the codec writes and reads that object in place.
 */
#include "codec/resultaccept.h"

#include "codec/result.h"

Status resAcceptInit(Res* res) {
  res->accept.socketId = 0xFFFFFFFFu;
  return addressNew(&res->accept.remoteAddress, 0);
}

void resAcceptCleanup(Res* res) {
  addressDelete(res->accept.remoteAddress);
  res->accept.remoteAddress = nullptr;
}

Status resAcceptEncode(const Res* res, MsgEncoder* e) {
  Status st = msgEncodeUInt32(e, res->accept.socketId);
  if (st == E_OK) st = msgEncodeAddress(e, res->accept.remoteAddress);
  return st;
}

Status resAcceptDecode(Res* res, MsgDecoder* d) {
  res->accept.socketId = msgDecodeUInt32(d);
  msgDecodeAddress(d, res->accept.remoteAddress);
  return E_OK;
}
