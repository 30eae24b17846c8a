// vxLinkMgr: the agent's life after start-up. Opens the trace log, builds
// the listening address and runs the link manager until it returns.
#pragma once
#include <cstdint>

void vxLinkMgr(void);

// Log switches of other modules, kept here until their modules exist.
void dmplexerEnableLog(uint32_t enable);
void flowEnableLog(uint32_t enable);
void vxLmEnableLog(uint32_t enable);
void vxLmClkSyncEnableLog(uint32_t enable);
void vxeEnableLog(uint32_t enable);
