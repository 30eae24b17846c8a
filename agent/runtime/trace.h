// The error context as the agent's trace handle: creation on standard
// output or on a trace file, and the dump of the last error.
#pragma once
#include <cstdint>

#include "runtime/error.h"

// The trace file never grows past this: when the next account could take it
// further, the file starts over (its first line says so), keeping the
// newest accounts. The file lives in the device's RAM.
inline constexpr uint32_t TRACE_MAX_FILE_BYTES = 256 * 1024;
// Room kept for one account (or repeat line) below that bound.
inline constexpr uint32_t TRACE_ENTRY_ROOM = 512;
// Different accounts a collapse remembers; further ones are written in full.
inline constexpr uint32_t TRACE_COLLAPSE_KINDS = 8;

// New context on standard output, status E_OK. E_FAULT for a null output,
// E_NOMEM when the record cannot be allocated (*out stays null).
Status traceNew(ErrorContext** out);

// Opens path for writing (truncated, mode "w") and creates a context on it.
// E_IO when the file cannot be opened; when the record cannot be allocated
// the file is closed again and E_NOMEM returned. *out is null on failure.
// This file is the one kept within TRACE_MAX_FILE_BYTES.
Status traceNewFile(ErrorContext** out, const char* path);

// Frees the record; the stream is not closed. Null ignored.
void traceDelete(ErrorContext* ctx);

// Writes the six-line account of the failure the context holds to its stream
// and flushes it. Nothing for a null context or one that holds E_OK, nor
// for an account already written since traceCollapseStart (it is counted).
void traceDumpLastError(ErrorContext* ctx);

// A burst of alike failures is coming (every command flow ending with a
// lost link): from now on each account is written once, and its repeats
// are only counted until traceCollapseEnd writes, for each account that
// came again, one line "Repeated N more times: <status> in <function>".
void traceCollapseStart(ErrorContext* ctx);
void traceCollapseEnd(ErrorContext* ctx);
