#include "link/vxlm.h"

#include "engine/vxe.h"
#include "link/linkmgr.h"
#include "runtime/address.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/trace.h"

namespace {
constexpr const char* kTraceFile = "log_vxlm.txt";
constexpr uint16_t kListenPort = 51234;
constexpr uint32_t kDomainInet = 2;  // SOCK_DOMAIN_INET

// The agent's trace context, listening address and link manager live until
// the process ends (they are never released); kept here so they stay
// reachable.
ErrorContext* g_ctx = nullptr;
Address* g_listenAddr = nullptr;
VxLm* g_linkMgr = nullptr;

// Creates the link manager on the listening address, with the engine's
// first state for every command flow, and runs it until its scheduler stops.
Status runLinkManager(Address* listenAddr, ErrorContext* ctx) {
  Status st = vxLmNewTcp(&g_linkMgr, listenAddr, vxeInitState, ctx);
  if (st == E_OK) st = vxLmStart(g_linkMgr, ctx);
  return st;
}
}  // namespace

void vxLinkMgr(void) {
  (void)traceNewFile(&g_ctx, kTraceFile);  // no trace log when it cannot be created
  ErrorContext* ctx = g_ctx;
  fileWriteOut("Link-Manager: start\n");

  // Without the address the agent cannot listen: it ends through the exit
  // line with E_NOMEM.
  Status st = addressNew(&g_listenAddr, kDomainInet);
  if (st == E_OK) {
    addressSetAddrStr(g_listenAddr, ADDRESS_ANY_STR);
    addressSetPortUInt16(g_listenAddr, kListenPort);
    st = runLinkManager(g_listenAddr, ctx);
  }

  fileWriteOut("vxLinkMgr: Exit: error = %s\n", errorStr(st));
  errorExit(ctx, st, "vxLinkMgr");
  traceDumpLastError(ctx);
}
