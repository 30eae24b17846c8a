/*
 * Handlers for the loop command: a repeat count plus a list of complete nested commands. Each
 * nested record is initialised by cmdDecode, and Cleanup and Pop run cmdCleanup on the records
 * before freeing them. Decoding recurses through cmdDecode and counts the nesting depth on the
 * decoder.
 */
#include "codec/cmdloop.h"

#include "codec/cmd.h"
#include "runtime/memop.h"

Status cmdLoopInit(Cmd* cmd) {
  cmd->loop = {};
  return E_OK;
}

void cmdLoopCleanup(Cmd* cmd) {
  MsgList<Cmd>& l = cmd->loop.commands;
  for (uint32_t i = 0; i < l.count; ++i) cmdCleanup(&l.items[i]);
  msgListFree(&l);
}

Cmd* cmdLoopPush(Cmd* cmd) {
  Cmd* c = msgListPush(&cmd->loop.commands);
  // Zeroed to type 0, so cmdCleanup on it does nothing until cmdDecode sets a type.
  if (c) memSet(c, 0, sizeof(*c));
  return c;
}

void cmdLoopPop(Cmd* cmd) {
  if (Cmd* c = msgListPop(&cmd->loop.commands)) cmdCleanup(c);
}

Status cmdLoopEncode(const Cmd* cmd, MsgEncoder* e) {
  Status st = msgEncodeUInt32(e, cmd->loop.repeatCount);
  if (st == E_OK) st = msgEncodeList(e, &cmd->loop.commands, [&](const Cmd& c) { return cmdEncode(&c, e); });
  return st;
}

// A failed command stays in the list (cleaned up with the loop) and its
// status is the loop's.
Status cmdLoopDecode(Cmd* cmd, MsgDecoder* d) {
  // Stops the recursion once CMD_LOOP_MAX_DEPTH loops are open, before any field is read.
  if (d->loopDepth >= CMD_LOOP_MAX_DEPTH) {
    d->malformed = 1;
    return E_BADMSG;
  }
  ++d->loopDepth;
  cmd->loop.repeatCount = msgDecodeUInt32(d);
  Status st = msgDecodeList(d, [&]() -> Status {
    Cmd* c = cmdLoopPush(cmd);
    if (!c) return E_NOMEM;
    return cmdDecode(c, d);
  });
  // Depth is restored on every path, so a sibling loop starts at the same level.
  --d->loopDepth;
  return st;
}
