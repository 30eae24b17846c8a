#pragma once
#include "runtime/error.h"
// Global test payload store: prepared once at start, released at exit.
Status vxTestBufInit(ErrorContext* ctx);
void vxTestBufCleanup(void);
