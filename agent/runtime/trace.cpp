#include "runtime/trace.h"

#include "runtime/file.h"
#include "runtime/memop.h"

namespace {
Status traceNewOnStream(ErrorContext** out, FILE* stream) {
  auto* ctx = static_cast<ErrorContext*>(memAlloc(sizeof(ErrorContext)));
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
  if (s != E_OK) fileClose(f);
  return s;
}

void traceDelete(ErrorContext* ctx) { memFree(ctx); }

void traceDumpLastError(ErrorContext* ctx) {
  if (!ctx || ctx->status == E_OK) return;
  FILE* f = ctx->stream;
  fileWrite(f, "\n\n");
  fileWrite(f, "Last error: %s\n", errorStr(ctx->status));
  fileWrite(f, "Function: %s\n", ctx->function ? ctx->function : "n/a");
  fileWrite(f, "Last OS error: %d\n", static_cast<int>(ctx->osError));
  fileWrite(f, "OS function: %s\n", ctx->osFunction ? ctx->osFunction : "n/a");
  fileWrite(f, "Trace: \n");
  fileFlush(f);
}
