#pragma once
// Runs the link manager to its end (the agent's life after start-up).
void vxLinkMgr(void);
