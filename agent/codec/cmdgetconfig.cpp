/*
 * Handlers for the get-configuration command, whose field is a list of configuration kinds. Each
 * key travels as an empty element whose tag is the key, so only the key's low byte survives a
 * round trip. Decoding reads nothing but the tag of each item and appends it through
 * cmdGetConfigAdd.
 */
#include "codec/cmdgetconfig.h"

#include "codec/cmd.h"

Status cmdGetConfigInit(Cmd* cmd) {
  cmd->getConfig.keys = {};
  return E_OK;
}

void cmdGetConfigCleanup(Cmd* cmd) { msgListFree(&cmd->getConfig.keys); }

Status cmdGetConfigEncode(const Cmd* cmd, MsgEncoder* e) {
  const MsgList<uint32_t>& keys = cmd->getConfig.keys;
  Status st = msgEncodeListBegin(e, keys.count);
  for (uint32_t i = 0; i < keys.count && st == E_OK; ++i) st = msgEncodeEmpty(e, uint8_t(keys.items[i]));
  return st;
}

// Each item's tag is the key, whatever the item holds.
Status cmdGetConfigDecode(Cmd* cmd, MsgDecoder* d) {
  return msgDecodeList(d, [&]() -> Status {
    // The start position lets msgDecodeEndTag step over whatever the item holds.
    uint32_t start = d->position;
    uint32_t tag = msgDecodeBeginTag(d);
    msgDecodeEndTag(d, start);
    // E_NOMEM from a failed push ends the list decode.
    return cmdGetConfigAdd(cmd, tag);
  });
}

uint32_t* cmdGetConfigPush(Cmd* cmd) { return msgListPush(&cmd->getConfig.keys); }
void cmdGetConfigPop(Cmd* cmd) { msgListPop(&cmd->getConfig.keys); }

Status cmdGetConfigAdd(Cmd* cmd, uint32_t key) {
  uint32_t* e = cmdGetConfigPush(cmd);
  if (!e) return E_NOMEM;
  *e = key;
  return E_OK;
}
