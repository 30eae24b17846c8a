/*
 * Holds an ordered list of socket options, each a structure tagged with its id, whose fields
 * depend on that id: a 32-bit value, or a local address plus, for join and drop, a group address.
 * Push creates the address objects an id needs before it counts the entry, and pop and cleanup
 * delete them, so each counted entry owns exactly its addresses. Decoding pushes an entry per
 * tagged item, fills it, and drops ids it does not know.
 */
#include "codec/cmdsetsockopt.h"

#include "codec/cmd.h"

namespace {
// Ids 7, 8 and 10 carry a local address, 7 and 8 also a group address, and 1 to 6 and 9 a value.
bool hasLocal(uint32_t id) { return id == SOCK_OPT_MCAST_JOIN || id == SOCK_OPT_MCAST_DROP || id == SOCK_OPT_MCAST_IF; }
bool hasGroup(uint32_t id) { return id == SOCK_OPT_MCAST_JOIN || id == SOCK_OPT_MCAST_DROP; }
bool hasValue(uint32_t id) { return (id >= SOCK_OPT_TCP_NODELAY && id <= SOCK_OPT_TOS) || id == SOCK_OPT_MCAST_TTL; }

// Both pointers are reset so the entry holds no deleted addresses.
void releaseOpt(SockOpt* o) {
  addressDelete(o->localAddress);
  addressDelete(o->groupAddress);
  o->localAddress = o->groupAddress = nullptr;
}
}  // namespace

Status cmdSetSockOptInit(Cmd* cmd) {
  cmd->setSockOpt.options = {};
  return E_OK;
}

void cmdSetSockOptCleanup(Cmd* cmd) {
  MsgList<SockOpt>& l = cmd->setSockOpt.options;
  for (uint32_t i = 0; i < l.count; ++i) releaseOpt(&l.items[i]);
  msgListFree(&l);
}

SockOpt* cmdSetSockOptPush(Cmd* cmd, uint32_t id) {
  SockOpt* o = msgListReserve(&cmd->setSockOpt.options);
  if (!o) return nullptr;
  *o = {id, 0, nullptr, nullptr};
  // When an address cannot be created, whatever was made is released and count stays unchanged, so
  // the reserved slot simply stays free.
  if ((hasLocal(id) && addressNew(&o->localAddress, 0) != E_OK) ||
      (hasGroup(id) && addressNew(&o->groupAddress, 0) != E_OK)) {
    releaseOpt(o);
    return nullptr;
  }
  ++cmd->setSockOpt.options.count;
  return o;
}

void cmdSetSockOptPop(Cmd* cmd) {
  if (SockOpt* o = msgListPop(&cmd->setSockOpt.options)) releaseOpt(o);
}

Status cmdSetSockOptEncode(const Cmd* cmd, MsgEncoder* e) {
  return msgEncodeList(e, &cmd->setSockOpt.options, [&](const SockOpt& o) -> Status {
    // An id with neither a value nor addresses has no wire form: E_BUG before its structure is
    // written.
    if (!hasValue(o.id) && !hasLocal(o.id)) return E_BUG;
    return msgEncodeStruct(e, uint8_t(o.id), [&] {
      if (hasValue(o.id)) return msgEncodeUInt32(e, o.value);
      Status st = msgEncodeAddress(e, o.localAddress);
      if (st == E_OK && hasGroup(o.id)) st = msgEncodeAddress(e, o.groupAddress);
      return st;
    });
  });
}

Status cmdSetSockOptDecode(Cmd* cmd, MsgDecoder* d) {
  return msgDecodeTaggedList(
      d, [&](uint32_t id) { return cmdSetSockOptPush(cmd, id); },
      [&](SockOpt& o, uint32_t id) -> Status {
        if (hasValue(id)) {
          o.value = msgDecodeUInt32(d);
        } else if (hasLocal(id)) {
          // A missing or mistyped address resets to unset rather than failing; overruns are
          // recorded on the decoder.
          msgDecodeAddress(d, o.localAddress);
          if (hasGroup(id)) msgDecodeAddress(d, o.groupAddress);
        } else {
          // Unknown id: the tagged-list helper pops this entry again and steps over the item.
          return E_NOTSUPPORTED;
        }
        return E_OK;
      },
      [&] { cmdSetSockOptPop(cmd); });
}
