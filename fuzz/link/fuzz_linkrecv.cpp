// The link manager's receive path on an arbitrary byte stream: the first
// byte chooses the piece size the stream arrives in; the rest goes through
// a socket pair into linkMgrDoRecv, as from a controller, until the stream
// ends or the connection fails. Announced ids are registered; payloads are
// queued per id.
#include <cstddef>
#include <cstdint>

#include "link/linkmgr.h"
#include "runtime/socket.h"
#include "runtime/socketopt.h"

namespace {
Status acceptId(Flow*, void*, uint32_t, ErrorContext*) { return E_OK; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = size_t(data[0]) + 1;
  ++data;
  --size;
  Address any{};
  addressReset(&any, SOCK_DOMAIN_INET);
  addressSetAddrStr(&any, ADDRESS_ANY_STR);
  LinkMgr* lm = nullptr;
  if (linkMgrNewTcpVx(&lm, &any, acceptId, nullptr) != E_OK) return 0;
  Socket* peer = nullptr;
  if (socketPair(&lm->connSock, &peer, SOCK_TYPE_STREAM, SOCK_PROTO_DEFAULT) == E_OK &&
      socketSetNonblocking(lm->connSock, 1) == E_OK) {
    Status st = E_AGAIN;
    size_t off = 0;
    while (off < size && (st == E_OK || st == E_AGAIN)) {
      uint32_t sent = 0;
      size_t n = size - off < piece ? size - off : piece;
      if (socketSend(peer, data + off, uint32_t(n), &sent) != E_OK) break;
      off += sent;
      do {
        st = linkMgrDoRecv(nullptr, lm);
      } while (st == E_OK);
    }
    socketClose(peer);
    while (st == E_OK || st == E_AGAIN) st = linkMgrDoRecv(nullptr, lm);
  }
  socketDelete(peer);
  linkMgrDelete(lm);
  return 0;
}
