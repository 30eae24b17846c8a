#include "link/vxlm.h"
void vxLinkMgr(void) {}
