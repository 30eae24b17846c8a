// vxLinkMgr: the agent's life after start-up. Opens the trace log, builds
// the listening address and runs the link manager until it returns.
#pragma once
#include <cstdint>

// The modules' log switches that start-up sets.
#include "link/linkmgr.h"      // vxLmEnableLog
#include "link/lmclksync.h"    // vxLmClkSyncEnableLog
#include "runtime/dmplexer.h"  // dmplexerEnableLog
#include "runtime/flow.h"      // flowEnableLog

void vxLinkMgr(void);

// The engine's log switch, kept here until the engine has its own.
void vxeEnableLog(uint32_t enable);
