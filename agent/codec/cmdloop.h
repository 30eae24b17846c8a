// Loop command (CMD_LOOP): a list of commands run repeatCount times; loops may
// hold loops, up to CMD_LOOP_MAX_DEPTH inside one another on decoding.
#pragma once
#include <cstdint>

#include "codec/msgdecoder.h"
#include "codec/msgencoder.h"

struct Cmd;

inline constexpr uint32_t CMD_LOOP_MAX_DEPTH = 32;

struct CmdLoop {
  uint32_t repeatCount;   // BTAG_UINT32
  MsgList<Cmd> commands;  // BTAG_LIST of complete command envelopes
};

Status cmdLoopInit(Cmd* cmd);
void cmdLoopCleanup(Cmd* cmd);
Status cmdLoopEncode(const Cmd* cmd, MsgEncoder* encoder);
Status cmdLoopDecode(Cmd* cmd, MsgDecoder* decoder);

// Grows the array and returns the new record (cleared to type 0, for the
// caller to initialise); null when it cannot grow. Pop cleans up the record
// it removes.
Cmd* cmdLoopPush(Cmd* cmd);
void cmdLoopPop(Cmd* cmd);
