// Process-wide socket layer set-up and tear-down.
#pragma once
#include "runtime/error.h"

// Nothing to set up on this platform: both clear the context and return E_OK.
Status socketGlobalInit(ErrorContext* ctx);
Status socketGlobalCleanup(ErrorContext* ctx);

// The calling thread's last OS error number (errno).
int socketGlobalGetOsError(void);
