// Control and information commands.
#include "codec/cmd.h"
#include "codec/result.h"
#include "engine/vxe.h"
#include "engine/vxecontext.h"
#include "link/vxinfo.h"
#include "runtime/flow.h"

namespace {
// Feature identifiers the agent supports.
constexpr bool featureSupported(uint32_t id) {
  // Ids 1, 3 and 5 through 9 are reported as supported; any other id, 2 and 4 included, returns
  // false and is simply left out of the answer.
  switch (id) {
    case 1:
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9: return true;
    default: return false;
  }
}
}  // namespace

// The result lists the asked ids that are supported, in the order they were asked, and unsupported
// ids do not fail the command. The loop stops at the first failing resCheckFeaturesAdd, and that
// status ends the command.
Status vxeCmdCheckFeatures(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxeCmdCheckFeatures");
  Status st = E_OK;
  const MsgList<uint32_t>& asked = cmd->checkFeatures.features;
  for (uint32_t i = 0; i < asked.count && st == E_OK; ++i)
    if (featureSupported(asked.items[i])) st = resCheckFeaturesAdd(&c->result.checkFeatures.features, asked.items[i]);
  return vxeEndCmd(c, es.ret(st), ctx);
}

// CFG_PAYLOAD_SIZE is the only key answered. Any other key stops the loop with E_NOTSUPPORTED, and
// values already pushed for earlier keys stay in the result. The period reported comes from
// vxTestBufGetMaxSize(2), not from the context's payloadPeriods.
Status vxeCmdGetConfig(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxeCmdGetConfig");
  Status st = E_OK;
  const MsgList<uint32_t>& keys = cmd->getConfig.keys;
  for (uint32_t i = 0; i < keys.count && st == E_OK; ++i) {
    if (keys.items[i] != CFG_PAYLOAD_SIZE) {
      st = E_NOTSUPPORTED;
      break;
    }
    CfgVal* v = resGetConfigPush(&c->result.getConfig.values, CFG_PAYLOAD_SIZE);
    // A null push means no value record could be added. E_NOMEM then ends the loop through its
    // condition.
    if (!v)
      st = E_NOMEM;
    else
      v->payloadSize.period = vxTestBufGetMaxSize(2);
  }
  return vxeEndCmd(c, es.ret(st), ctx);
}

// The pairs are added in table order. A failure stops the loop, and the pairs already added stay
// in the result.
Status vxeCmdGetUserInfo(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  (void)cmd;
  ErrorScope es(ctx, "vxeCmdGetUserInfo");
  struct Pair {
    const char* name;
    const char* (*value)(void);
  };
  // Each entry holds a function rather than a string, so every value is fetched when the command
  // runs.
  static constexpr Pair kPairs[] = {
      {"Product", vxInfoProductStr},     {"Build time", vxInfoBuildTimeStr}, {"Build For", vxInfoBuildPlatform},
      {"Compiler", vxInfoBuildCompiler}, {"Trace Level", vxInfoTraceLevel},
  };
  Status st = E_OK;
  for (const Pair& p : kPairs) {
    st = resGetUserInfoAddPair(&c->result.getUserInfo.pairs, p.name, p.value());
    if (st != E_OK) break;
  }
  return vxeEndCmd(c, es.ret(st), ctx);
}

// Never reached: the command does not decode (E_NOIMPL), so the cycle's
// decode-failure path answers it.
Status vxeCmdGetInterfaces(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  (void)cmd;
  ErrorScope es(ctx, "vxeCmdGetInterfaces");
  return vxeEndCmd(c, es.ret(E_NOIMPL), ctx);
}

Status vxeCmdSetPayload(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  Status st = vxTestBufSet(cmd->setPayload.payloadType, &cmd->setPayload.payload, ctx);
  return vxeEndCmd(c, st, ctx);
}

// A zero duration ends the command at once, without a timer. Otherwise vxeWait arms only a
// timeout. If it waits, the command ends later in vxeCmdSleepAfterSleepState; if it does not,
// vxeWait's status ends the command here.
Status vxeCmdSleep(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  if (cmd->sleep.duration == 0) return vxeEndCmd(c, E_OK, ctx);
  bool waits = false;
  Status st = vxeWait(c, nullptr, 0, cmd->sleep.duration, vxeCmdSleepAfterSleepState, &waits, ctx);
  if (!waits) return vxeEndCmd(c, st, ctx);
  return E_OK;
}

Status vxeCmdSleepAfterSleepState(Flow* flow, FsmEvent* event, ErrorContext* ctx) {
  (void)event;
  auto* c = static_cast<VxeContext*>(flowGetContext(flow));
  // Without a context there is nothing to end, so only the error is reported.
  if (!c) return errorExit(ctx, E_FAULT, "vxeCmdSleepAfterSleepState");
  return vxeEndCmd(c, E_OK, ctx);
}

// Values are applied in order, and values applied before a failure stay applied. Validation and
// timestamp failures end the command at once with their own status. An unknown kind instead stops
// the loop and ends the command through the scope with E_NOTSUPPORTED.
Status vxeCmdSetConfig(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  ErrorScope es(ctx, "vxeCmdSetConfig");
  Status st = E_OK;
  const MsgList<CfgVal>& values = cmd->setConfig.values;
  for (uint32_t i = 0; i < values.count && st == E_OK; ++i) {
    const CfgVal& v = values.items[i];
    switch (v.kind) {
      // The sender reads payloadPeriods[type - 1], so index 1 is the period of payload type 2
      // only. The periods of other types are left unchanged.
      case CFG_PAYLOAD_SIZE: c->payloadPeriods[1] = v.payloadSize.period; break;
      case CFG_VALIDATION_OFFSET:
      case CFG_VALIDATION_SEQ16:
      case CFG_VALIDATION_SEQ32:
      case CFG_VALIDATION_OFFSET_FIELD:
        st = vxValidationSetCfg(&c->validation, &v, ctx);
        if (st != E_OK) return vxeEndCmd(c, st, ctx);
        break;
      case CFG_TIMESTAMP32:
      case CFG_TIMESTAMP64:
        st = vxTimestampSetCfg(&c->timestamp, &v, ctx);
        if (st != E_OK) return vxeEndCmd(c, st, ctx);
        break;
      case CFG_DATA_RATE:
        // Data-rate settings report no status, so this case cannot fail the command.
        vxDataRateSetCfg(&c->dataRate, v.dataRate.rate, v.dataRate.totalBytes, v.dataRate.sendBytes);
        break;
      default: st = E_NOTSUPPORTED; break;
    }
  }
  return vxeEndCmd(c, es.ret(st), ctx);
}

// The loop is pushed with index -1 and its full repeat count. Pushing happens only when it has
// passes and elements and the stack has room. Either way the command ends with E_OK.
Status vxeCmdLoop(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  // A Loop without passes or elements runs nothing after its own result.
  if (cmd->loop.repeatCount > 0 && cmd->loop.commands.count > 0 && c->loopDepth < VXE_LOOP_STACK)
    c->loops[c->loopDepth++] = VxeLoopPos{cmd, -1, cmd->loop.repeatCount};
  return vxeEndCmd(c, E_OK, ctx);
}

// Ends at once with E_OK and adds nothing to the result here.
Status vxeCmdGetTime(VxeContext* c, Cmd* cmd, ErrorContext* ctx) {
  (void)cmd;
  return vxeEndCmd(c, E_OK, ctx);
}
