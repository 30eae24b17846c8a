#include "engine/vxtestbuf.h"
// Placeholder until the payload store is built.
Status vxTestBufInit(ErrorContext* ctx) { return errorExit(ctx, E_OK, "vxTestBufInit"); }
void vxTestBufCleanup(void) {}
