// Socket lifecycle commands: create, bind, connect, accept, options, close.
#include "codec/cmd.h"
#include "codec/result.h"
#include "engine/vxe.h"
#include "engine/vxecontext.h"
#include "link/linkmgr.h"
#include "runtime/address.h"
#include "runtime/flow.h"
#include "runtime/socket.h"
#include "runtime/socketopt.h"

namespace {
// Backlog passed to socketListen when a bind asks for a listening socket.
constexpr uint32_t kListenBacklog = 5;
// Default wait limit for each read wait while a graceful close drains the peer's data; only the
// timed graceful mode arms a timeout handler for it.
constexpr uint32_t kCloseDrainTimeoutMs = 60000;
// Each drain read takes at most this many bytes into a stack buffer, and the bytes are thrown
// away.
constexpr uint32_t kDrainScratch = 10;

// Continuation states get only the flow, so they recover the command's context from it; each state
// turns a null context into E_FAULT.
VxeContext* contextOf(Flow* flow) { return static_cast<VxeContext*>(flowGetContext(flow)); }
}  // namespace

// Maps the requested kind to a domain and type pair, for example SOCK_KIND_UDP6 gives INET6 with
// DGRAM; any other kind ends the command with E_NOTSUPPORTED before a socket exists.
Status vxeCmdCreateSocket(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxeCmdCreateSocket");
  uint32_t domain, type;
  switch (cmd->createSocket.socketKind) {
    case SOCK_KIND_TCP4:
      domain = SOCK_DOMAIN_INET;
      type = SOCK_TYPE_STREAM;
      break;
    case SOCK_KIND_TCP6:
      domain = SOCK_DOMAIN_INET6;
      type = SOCK_TYPE_STREAM;
      break;
    case SOCK_KIND_UDP4:
      domain = SOCK_DOMAIN_INET;
      type = SOCK_TYPE_DGRAM;
      break;
    case SOCK_KIND_UDP6:
      domain = SOCK_DOMAIN_INET6;
      type = SOCK_TYPE_DGRAM;
      break;
    default: return vxeEndCmd(c, es.ret(E_NOTSUPPORTED), ctx);
  }
  Socket* s = nullptr;
  Status st = socketNew(&s, domain, type, SOCK_PROTO_DEFAULT, ctx);
  if (st == E_OK) st = socketSetNonblocking(s, 1, ctx);
  // Whether creation or the switch to nonblocking mode failed, the socket is deleted here, so the
  // context never holds a blocking or half-made socket.
  if (st != E_OK) {
    socketDelete(s);
    return vxeEndCmd(c, st, ctx);
  }
  vxeSetSocket(c, s);
  // The flow is marked as a pair and its pair count raised once per created socket; pairRaised
  // records this so the close command can lower the count again.
  flowSetPair(c->flow, 1);
  flowIncPairCount(c->flow);
  c->pairRaised++;
  return vxeEndCmd(c, E_OK, ctx);
}

Status vxeCmdBind(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  Address* a = cmd->bind.address;
  Status st = E_OK;
  // Address reuse is set only for listening binds, and before socketBind, since it has to be in
  // place when the bind happens.
  if (cmd->bind.listen) st = socketSetReuseAddress(c->socket, 1, ctx);
  if (st == E_OK) st = socketBind(c->socket, a, ctx);
  if (st != E_OK) return vxeEndCmd(c, st, ctx);
  // The bound address is read back into the command's address, so the result port is the one
  // actually bound, including one chosen by the system.
  st = socketGetLocalAddress(c->socket, a, ctx);
  c->result.bind.port = addressGetPortUInt16(a);
  if (cmd->bind.listen && st == E_OK) {
    // A socket that cannot listen (a datagram socket) is still bound; the
    // failure stays in the context for the trace dump of the result.
    socketListen(c->socket, kListenBacklog, ctx);
  }
  return vxeEndCmd(c, st, ctx);
}

Status vxeCmdConnect(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  Status st = socketConnect(c->socket, cmd->connect.address, ctx);
  // A nonblocking connect reports E_AGAIN while it is in progress; the command then stays open and
  // waits, with no timeout, for the connect event. Returning E_OK without vxeEndCmd keeps it open,
  // and if no wait was set up the wait status ends it.
  if (st == E_AGAIN) {
    bool waits = false;
    st = vxeWait(c, vxeCmdConnectContState, SOCK_EV_CONNECT, VXE_TIMEOUT_NONE, nullptr, &waits, ctx);
    if (waits) return E_OK;
  }
  return vxeEndCmd(c, st, ctx);
}

Status vxeCmdConnectContState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  (void)event;
  VxeContext* c = contextOf(flow);
  if (!c) return errorExit(ctx, E_FAULT, "vxeCmdConnectContState");
  int32_t osError = 0;
  // After the connect event the outcome is in the socket's pending error; a successful read clears
  // the context of earlier errors, and errorOS turns osError into the command's status.
  Status st = socketGetPendingError(c->socket, &osError, ctx);
  if (st == E_OK) errorClear(ctx);
  if (st == E_OK) st = errorOS(ctx, osError, "vxeCmdConnectContState", "pending socket error");
  return vxeEndCmd(c, st, ctx);
}

Status vxeCmdAccept(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  (void)cmd;
  ErrorScope es(ctx, "vxeCmdAccept");
  // Only a socket put into listening by a bind can accept; anything else ends with E_INVAL.
  if (!socketIsListening(c->socket)) return vxeEndCmd(c, es.ret(E_INVAL), ctx);
  bool waits = false;
  // Accept always waits for the accept event first instead of trying socketAccept right away.
  Status st = vxeWait(c, vxeCmdAcceptContState, SOCK_EV_ACCEPT, VXE_TIMEOUT_NONE, nullptr, &waits, ctx);
  if (!waits) return vxeEndCmd(c, st, ctx);
  return E_OK;
}

Status vxeCmdAcceptContState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  (void)event;
  VxeContext* c = contextOf(flow);
  if (!c) return errorExit(ctx, E_FAULT, "vxeCmdAcceptContState");
  Socket* ns = nullptr;
  Status st = socketAccept(c->socket, &ns, c->result.accept.remoteAddress, ctx);
  // The event fired but no connection was ready, so the same wait is set up again.
  if (st == E_AGAIN) {
    bool waits = false;
    st = vxeWait(c, vxeCmdAcceptContState, SOCK_EV_ACCEPT, VXE_TIMEOUT_NONE, nullptr, &waits, ctx);
    if (waits) return E_OK;
    return vxeEndCmd(c, st, ctx);
  }
  // Ownership rule for the new connection: until vxeContextNew succeeds, the socket and the socket
  // id are released one by one; after vxeSetSocket the new context owns both, and deleting it
  // releases them.
  if (st == E_OK) {
    uint32_t newId = SOCK_ID_NONE;
    VxeContext* nc = nullptr;
    st = socketSetNonblocking(ns, 1, ctx);
    if (st == E_OK) st = vxLmNewSocketId(c->adapter, flow, &newId, ctx);
    if (st == E_OK) st = vxeContextNew(&nc, c->adapter, newId, ctx);
    if (st == E_OK) {
      vxeSetSocket(nc, ns);  // the new context owns the connection now
      ns = nullptr;
      // The accepted connection runs as its own parallel state machine starting in
      // vxeInitAcceptedState, with vxeContextDeleteFlow releasing the context when that machine is
      // done.
      st = flowParallelFsm(flow, vxeInitAcceptedState, nc, vxeContextDeleteFlow, ctx);
    }
    if (st == E_OK) {
      c->result.accept.socketId = newId;
    } else if (nc) {
      vxeContextDelete(nc);  // its socket id and connection with it
    } else {
      if (newId != SOCK_ID_NONE) vxLmDeleteSocketId(c->adapter, newId);
      socketDelete(ns);
    }
  }
  return vxeEndCmd(c, st, ctx);
}

Status vxeCmdSetSockOpt(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxeCmdSetSockOpt");
  Status st = E_OK;
  Socket* s = c->socket;
  const MsgList<SockOpt>& options = cmd->setSockOpt.options;
  // Options are applied in list order and the loop carries on past one that fails; the command
  // ends with the status left by the last option, and an empty list gives E_OK.
  for (uint32_t i = 0; i < options.count; ++i) {
    const SockOpt& o = options.items[i];
    switch (o.id) {
      case SOCK_OPT_TCP_NODELAY: st = socketSetTcpNoDelay(s, o.value != 0, ctx); break;
      case SOCK_OPT_SNDBUF: st = socketSetSendBufSize(s, o.value, ctx); break;
      case SOCK_OPT_RCVBUF: st = socketSetRecvBufSize(s, o.value, ctx); break;
      case SOCK_OPT_UDP_CHECKSUM: st = socketSetUdpChecksum(s, o.value != 0, ctx); break;
      case SOCK_OPT_TCP_MAXSEG: st = socketSetTcpMaxSeg(s, o.value, ctx); break;
      case SOCK_OPT_TOS: st = socketSetQosTos(s, o.value, ctx); break;
      case SOCK_OPT_MCAST_JOIN: st = socketMcastJoin(s, o.localAddress, o.groupAddress, ctx); break;
      case SOCK_OPT_MCAST_DROP: st = socketMcastDrop(s, o.localAddress, o.groupAddress, ctx); break;
      // Only the low byte of the value is used as the TTL, so 300 becomes 44.
      case SOCK_OPT_MCAST_TTL: st = socketMCastSetTtl(s, uint8_t(o.value & 0xFF), ctx); break;
      case SOCK_OPT_MCAST_IF: st = socketMcastSetInterface(s, o.localAddress, ctx); break;
      default: st = es.ret(E_NOTSUPPORTED); break;
    }
  }
  return vxeEndCmd(c, st, ctx);
}

// ---- CloseSocket ----

Status vxeCmdCloseSocket(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  (void)cmd;
  // Undoes the pair count raised when the socket was created; pairRaised never drops below zero.
  if (flowIsPair(c->flow)) {
    flowDecPairCount(c->flow);
    if (c->pairRaised > 0) c->pairRaised--;
  }
  // A non-stream socket has no half-close or drain, so it is detached from the context and the
  // command ends at once.
  if (socketGetType(c->socket) != SOCK_TYPE_STREAM) {
    vxeSetSocket(c, nullptr);
    return vxeCmdCloseSocketEnd(c, E_OK, ctx);
  }
  return vxeCmdCloseSocketStream(c, ctx);
}

Status vxeCmdCloseSocketStream(VxeContext* c, ErrorContext* ctx) {
  const uint32_t mode = c->current->closeSocket.closeMode;
  // Abort mode forces a hard disconnect and closes with no shutdown and no drain.
  if (mode == CLOSE_MODE_ABORT) {
    socketSetHardDisconnect(c->socket, 1);
    socketClose(c->socket);
    return vxeCmdCloseSocketEnd(c, E_OK, ctx);
  }
  // When the last operation was not a receive, the send side is shut first so the peer sees the
  // end of the stream while its data is drained; otherwise the shutdown waits until after the
  // drain.
  if (!c->lastWasRecv) {
    Status st = socketShutdown(c->socket, SOCK_SHUT_SEND, ctx);
    if (st != E_OK) return vxeCmdCloseSocketEnd(c, st, ctx);
  }
  return vxeCmdCloseSocketStreamRecv(c, ctx);
}

Status vxeCmdCloseSocketStreamRecv(VxeContext* c, ErrorContext* ctx) {
  const uint32_t mode = c->current->closeSocket.closeMode;
  uint8_t scratch[kDrainScratch];
  for (;;) {
    uint32_t n = 0;
    Status st = socketRecv(c->socket, scratch, sizeof scratch, &n);
    const bool more = st == E_OK && n > 0;
    // Reads continue only while data keeps arriving and vxeTurnOver says the turn is not used up.
    if (more && !vxeTurnOver(c)) continue;
    if (more || st == E_AGAIN) {
      // The peer has not ended its stream yet (or keeps sending, and the
      // drain has had its turn: it goes on after the others). A yield keeps
      // the time limit already running.
      const bool limited = !c->lastWasRecv && mode == CLOSE_MODE_GRACEFUL_TIMED;
      uint32_t limit = kCloseDrainTimeoutMs;
      // When the context is already waiting under the close timeout, the wait gets the time left
      // (for example 15000 ms) instead of a fresh 60000 ms.
      if (more && c->wait.timerState == vxeCmdCloseSocketStreamTimeoutState) limit = vxeWaitTimeLeft(c);
      bool waits = false;
      st = vxeWait(c, vxeCmdCloseSocketStreamContRecvState, SOCK_EV_READ, limit,
                   limited ? vxeCmdCloseSocketStreamTimeoutState : nullptr, &waits, ctx);
      if (waits) return E_OK;
      return vxeCmdCloseSocketEnd(c, st, ctx);
    }
    break;  // end of stream, or a failure: drained either way
  }
  return vxeCmdCloseSocketStreamAfterRecv(c, ctx);
}

Status vxeCmdCloseSocketStreamAfterRecv(VxeContext* c, ErrorContext* ctx) {
  const uint32_t mode = c->current->closeSocket.closeMode;
  Status st = E_OK;
  // After a drain that followed a receive, graceful mode now shuts the send side, and every other
  // mode hard disconnects; the close then happens in every case.
  if (c->lastWasRecv) {
    if (mode == CLOSE_MODE_GRACEFUL)
      st = socketShutdown(c->socket, SOCK_SHUT_SEND, ctx);
    else
      st = socketSetHardDisconnect(c->socket, 1, ctx);
  }
  socketClose(c->socket);
  return vxeCmdCloseSocketEnd(c, st, ctx);
}

Status vxeCmdCloseSocketStreamContRecvState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  (void)event;
  VxeContext* c = contextOf(flow);
  if (!c) return errorExit(ctx, E_FAULT, "vxeCmdCloseSocketStreamContRecvState");
  // A new turn starts at each wake-up, so vxeTurnOver counts from here.
  vxeTurnStart(c);
  return vxeCmdCloseSocketStreamRecv(c, ctx);
}

Status vxeCmdCloseSocketStreamTimeoutState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  (void)event;
  VxeContext* c = contextOf(flow);
  if (!c) return errorExit(ctx, E_FAULT, "vxeCmdCloseSocketStreamTimeoutState");
  // The drain time limit ran out, so draining stops and the socket is closed as it is.
  return vxeCmdCloseSocketStreamAfterRecv(c, ctx);
}

Status vxeCmdCloseSocketEnd(VxeContext* c, Status status, ErrorContext* ctx) {
  // Every close path, failed or not, marks the context closed before the command ends.
  c->closed = 1;
  return vxeEndCmd(c, status, ctx);
}
