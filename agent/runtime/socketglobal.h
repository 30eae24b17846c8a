#pragma once
#include "runtime/error.h"
// Process-wide socket layer set-up and tear-down.
Status socketGlobalInit(ErrorContext* ctx);
Status socketGlobalCleanup(ErrorContext* ctx);
