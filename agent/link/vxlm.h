// vxLinkMgr: the agent's life after start-up. Opens the trace log, builds
// the listening address and runs the link manager until it returns.
#pragma once
#include <cstdint>

// The modules' log switches that start-up sets.
#include "engine/vxe.h"        // vxeEnableLog
#include "link/linkmgr.h"      // vxLmEnableLog
#include "link/lmclksync.h"    // vxLmClkSyncEnableLog
#include "runtime/dmplexer.h"  // dmplexerEnableLog
#include "runtime/flow.h"      // flowEnableLog

void vxLinkMgr(void);
