/*
 * Creates error contexts that write failure accounts to a stream, keeps the trace file opened by
 * traceNewFile within TRACE_MAX_FILE_BYTES, and collapses repeated accounts during a burst. One
 * file-scope Collapse belongs to at most one context: traceCollapseStart claims it,
 * traceDumpLastError consults it before writing, and traceCollapseEnd writes the repeat counts and
 * resets it. traceDelete drops both the collapse and the bounded-file pointer when they refer to
 * the deleted context.
 */
#include "runtime/trace.h"

#include <unistd.h>

#include <cstring>

#include "runtime/file.h"
#include "runtime/memop.h"

namespace {
// The trace file traceNewFile opened last: the one whose size is bounded.
FILE* g_traceFile = nullptr;

// Accounts already written since traceCollapseStart, and how often each
// came again since.
struct CollapsedAccount {
  Status status;
  const char* function;
  int32_t osError;
  const char* osFunction;
  uint32_t repeats;
};
struct Collapse {
  const ErrorContext* ctx;  // null: no collapse running
  CollapsedAccount accounts[TRACE_COLLAPSE_KINDS];
  // Number of filled entries in accounts, never above TRACE_COLLAPSE_KINDS.
  uint32_t count;
};
Collapse g_collapse;

// Equal pointers, both null included, match without strcmp; a null and a non-null name never
// match.
bool sameName(const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); }

// Compares every field except repeats.
bool sameAccount(const CollapsedAccount& a, const ErrorContext* ctx) {
  return a.status == ctx->status && a.osError == ctx->osError && sameName(a.function, ctx->function) &&
         sameName(a.osFunction, ctx->osFunction);
}

// Whether the account was written before in the running collapse (it is
// then counted); a new one is remembered while there is room.
bool collapsed(const ErrorContext* ctx) {
  // Only the context that started the collapse is collapsed; accounts of any other context are
  // always written.
  if (g_collapse.ctx != ctx) return false;
  for (uint32_t i = 0; i < g_collapse.count; ++i) {
    if (sameAccount(g_collapse.accounts[i], ctx)) {
      // The count saturates at UINT32_MAX instead of wrapping to 0.
      if (g_collapse.accounts[i].repeats < UINT32_MAX) ++g_collapse.accounts[i].repeats;
      return true;
    }
  }
  // Once eight kinds are stored, further kinds are neither remembered nor counted, so they are
  // written in full each time.
  if (g_collapse.count < TRACE_COLLAPSE_KINDS)
    g_collapse.accounts[g_collapse.count++] = {ctx->status, ctx->function, ctx->osError, ctx->osFunction, 0};
  return false;
}

// Starts the trace file over when the next lines could take it past its
// bound.
void keepBounded(FILE* f) {
  // Only the trace file is bounded; standard output and other streams are left to grow.
  if (!f || f != g_traceFile) return;
  const long at = ftell(f);
  // Example: at 261700 bytes, 261700 + 512 = 262212 exceeds 262144, so the file restarts; a
  // failing ftell skips the check.
  if (at < 0 || uint32_t(at) + TRACE_ENTRY_ROOM <= TRACE_MAX_FILE_BYTES) return;
  // Buffered lines are flushed first so that they are not written out after the truncation.
  fileFlush(f);
  // If truncation fails the file is left as it is.
  if (ftruncate(fileno(f), 0) != 0) return;
  // Moves the position back to 0 so that the next write starts at the beginning of the emptied
  // file.
  rewind(f);
  fileWrite(f, "Trace restarted: the file had reached %ld bytes\n", at);
}

Status traceNewOnStream(ErrorContext** out, FILE* stream) {
  auto* ctx = static_cast<ErrorContext*>(memAlloc(sizeof(ErrorContext)));
  // *out keeps the null the public callers stored.
  if (!ctx) return E_NOMEM;
  ctx->stream = stream;
  errorClear(ctx);
  *out = ctx;
  return E_OK;
}
}  // namespace

Status traceNew(ErrorContext** out) {
  if (!out) return E_FAULT;
  *out = nullptr;
  return traceNewOnStream(out, fileOut());
}

Status traceNewFile(ErrorContext** out, const char* path) {
  if (!out) return E_FAULT;
  *out = nullptr;
  FILE* f = fileOpen(path, "w");
  if (!f) return E_IO;
  Status s = traceNewOnStream(out, f);
  // On allocation failure the file is closed and g_traceFile keeps its earlier value.
  if (s != E_OK) {
    fileClose(f);
    return s;
  }
  // Only a successful creation makes this file the bounded one, replacing any earlier trace file.
  g_traceFile = f;
  return s;
}

void traceDelete(ErrorContext* ctx) {
  if (!ctx) return;
  // Resetting the collapse here keeps a context later allocated at the same address from
  // inheriting it.
  if (g_collapse.ctx == ctx) g_collapse = Collapse{};
  if (ctx->stream == g_traceFile) g_traceFile = nullptr;
  memFree(ctx);
}

void traceDumpLastError(ErrorContext* ctx) {
  if (!ctx || ctx->status == E_OK) return;
  // A repeat of an account already written is only counted here and not written.
  if (collapsed(ctx)) return;
  FILE* f = ctx->stream;
  // The bound is checked once, before all six lines are written.
  keepBounded(f);
  fileWrite(f, "\n\n");
  fileWrite(f, "Last error: %s\n", errorStr(ctx->status));
  fileWrite(f, "Function: %s\n", ctx->function ? ctx->function : "n/a");
  fileWrite(f, "Last OS error: %d\n", static_cast<int>(ctx->osError));
  fileWrite(f, "OS function: %s\n", ctx->osFunction ? ctx->osFunction : "n/a");
  fileWrite(f, "Trace: \n");
  fileFlush(f);
}

void traceCollapseStart(ErrorContext* ctx) {
  if (!ctx || g_collapse.ctx == ctx) return;
  g_collapse = Collapse{};
  g_collapse.ctx = ctx;
}

void traceCollapseEnd(ErrorContext* ctx) {
  if (!ctx || g_collapse.ctx != ctx) return;
  FILE* f = ctx->stream;
  for (uint32_t i = 0; i < g_collapse.count; ++i) {
    const CollapsedAccount& a = g_collapse.accounts[i];
    if (a.repeats == 0) continue;
    // The bound is checked again before each repeat line.
    keepBounded(f);
    fileWrite(f, "Repeated %u more times: %s in %s\n", unsigned(a.repeats), errorStr(a.status),
              a.function ? a.function : "n/a");
  }
  fileFlush(f);
  // Ends the collapse even when no account came again.
  g_collapse = Collapse{};
}
