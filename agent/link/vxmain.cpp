#include "link/vxlm.h"
int main() { vxLinkMgr(); return 0; }
