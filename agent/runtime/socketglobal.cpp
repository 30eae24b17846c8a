/*
 * Set-up and clean-up do no work; each only clears the context with E_OK through errorExit.
 */
#include "runtime/socketglobal.h"

#include <cerrno>

Status socketGlobalInit(ErrorContext* ctx) { return errorExit(ctx, E_OK, "socketGlobalInit"); }
Status socketGlobalCleanup(ErrorContext* ctx) { return errorExit(ctx, E_OK, "socketGlobalCleanup"); }
int socketGlobalGetOsError(void) { return errno; }
