/*
 * Builds the status texts and the OS mapping from the single status list and applies the context
 * update rules. Names and messages come from a constexpr row array indexed by status number, whose
 * order is checked at compile time. OS error numbers become statuses through a switch generated
 * from the same list. Contexts change only through errorClear, errorExitRecord and errorOS, which
 * the inline errorExit and ErrorScope reach.
 */
#include "runtime/error.h"

#include <cerrno>

namespace {
struct StatusText {
  Status value;
  const char* name;
  const char* cause;
};

constexpr StatusText kStatusText[] = {
#define ERROR_TEXT_OS(name, value, message, osError) {value, #name, message},
#define ERROR_TEXT_OWN(name, value, message) {value, #name, message},
    ERROR_STATUS_LIST(ERROR_TEXT_OS, ERROR_TEXT_OWN)
#undef ERROR_TEXT_OS
#undef ERROR_TEXT_OWN
};

// The list is indexed by number: row i must be status i.
constexpr bool listedInOrder() {
  for (Status i = 0; i < E_COUNT; ++i)
    if (kStatusText[i].value != i) return false;
  return true;
}
static_assert(sizeof kStatusText / sizeof kStatusText[0] == E_COUNT && listedInOrder());

constexpr const StatusText& textOf(Status s) {
  // Row 0 is E_UNKNOWN, so any out-of-range value, e.g. 0 or 74 (E_COUNT), falls back to that
  // row's texts.
  return (s >= 1 && s < E_COUNT) ? kStatusText[s] : kStatusText[E_UNKNOWN];
}
}  // namespace

const char* errorStr(Status status) { return textOf(status).name; }
const char* errorStrCause(Status status) { return textOf(status).cause; }

Status errorFromOS(int osError) { return errorFromOS_nix(osError); }

// One case for each OS row of the list (a repeated OS constant does not compile).
// clang-format off
#define ERROR_CASE_OS(name, value, message, osError) case osError: return name;
#define ERROR_CASE_OWN(name, value, message)
// clang-format on

Status errorFromOS_nix(int osError) {
  switch (osError) {
    // The E_OK row maps OS value 0 to E_OK, and every OWN row expands to nothing.
    ERROR_STATUS_LIST(ERROR_CASE_OS, ERROR_CASE_OWN)
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return E_AGAIN;
#endif
    default: return E_UNKNOWN;
  }
}

#undef ERROR_CASE_OS
#undef ERROR_CASE_OWN

void errorClear(ErrorContext* ctx) {
  if (!ctx) return;
  ctx->status = E_OK;
  ctx->function = nullptr;
  ctx->osError = 0;
  ctx->osFunction = nullptr;
}

// Reached from errorExit only after it has checked ctx for null and found a different status; a
// non-OK exit drops the OS details of any earlier failure.
void errorExitRecord(ErrorContext* ctx, Status s, const char* function) {
  if (s == E_OK) {
    errorClear(ctx);
  } else {
    ctx->status = s;
    ctx->function = function;
    ctx->osError = 0;
    ctx->osFunction = nullptr;
  }
}

Status errorOS(ErrorContext* ctx, int osError, const char* function, const char* osFunction) {
  Status s = errorFromOS(osError);
  // When the context already holds s, the first failure's function and OS details are kept, e.g. a
  // second EAGAIN leaves the earlier record as it is.
  if (ctx && ctx->status != s) {
    if (s == E_OK) {
      errorClear(ctx);
    } else {
      ctx->status = s;
      ctx->function = function;
      ctx->osError = osError;
      ctx->osFunction = osFunction;
    }
  }
  return s;
}

// errno is read at this call, so it must come straight after the failing OS call.
Status ErrorScope::os(const char* osFunction) const { return errorOS(ctx, errno, function, osFunction); }
