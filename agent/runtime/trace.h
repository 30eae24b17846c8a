// The error context as the agent's trace handle: creation on standard
// output or on a trace file, and the dump of the last error.
#pragma once
#include "runtime/error.h"

// New context on standard output, status E_OK. E_FAULT for a null output,
// E_NOMEM when the record cannot be allocated (*out stays null).
Status traceNew(ErrorContext** out);

// Opens path for writing (truncated, mode "w") and creates a context on it.
// E_IO when the file cannot be opened; when the record cannot be allocated
// the file is closed again and E_NOMEM returned. *out is null on failure.
Status traceNewFile(ErrorContext** out, const char* path);

// Frees the record; the stream is not closed. Null ignored.
void traceDelete(ErrorContext* ctx);

// Writes the six-line account of the failure the context holds to its stream
// and flushes it. Nothing for a null context or one that holds E_OK.
void traceDumpLastError(ErrorContext* ctx);
