#include "runtime/socketglobal.h"
// Placeholder until the socket wrapper is built.
Status socketGlobalInit(ErrorContext* ctx) { return errorExit(ctx, E_OK, "socketGlobalInit"); }
Status socketGlobalCleanup(ErrorContext* ctx) { return errorExit(ctx, E_OK, "socketGlobalCleanup"); }
