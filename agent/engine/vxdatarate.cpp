#include "engine/vxdatarate.h"

#include <cmath>

void vxDataRateInit(VxDataRate* dr) { *dr = VxDataRate{}; }

void vxDataRateSetCfg(VxDataRate* dr, uint32_t rate, uint32_t totalBytes, uint32_t bytesPerSend) {
  vxDataRateInit(dr);
  dr->rate = rate;
  dr->totalBytes = totalBytes;
  dr->bytesPerSend = bytesPerSend;
  if (rate != 0) dr->transferDuration = float(totalBytes) / float(rate) * VX_DATARATE_BITMS;
}

float vxDataRateAvgOversleep(const VxDataRate* dr) {
  return dr->oversleepCount ? dr->oversleepSum / float(dr->oversleepCount) : 0.0f;
}

void vxDataRateAddOversleep(VxDataRate* dr, uint32_t actualMs, uint32_t requestedMs) {
  dr->oversleepSum += float(actualMs - requestedMs);
  dr->oversleepCount++;
}

float vxDataRateApplyCarry(VxDataRate* dr, float sleep) {
  // The timers oversleep by avg on average: a sleep is asked for avg less
  // than is owed, once per timer actually taken.
  const float acc = dr->carry + sleep;
  const float take = acc - vxDataRateAvgOversleep(dr);
  if (take > VX_DATARATE_MIN_SLEEP) {
    dr->carry = 0.0f;
    return take;
  }
  dr->carry = acc;
  return 0.0f;
}

float vxDataRateComputeSleepTime(VxDataRate* dr, int32_t elapsedMs) {
  const float timeLeft = dr->transferDuration - float(elapsedMs);
  const float bytesLeft = float(dr->totalBytes) - float(dr->bytesSent);
  if (timeLeft <= 0.0f) return 0.0f;
  float sleep = 0.0f;
  if (bytesLeft > 0.0f) {
    // Without a nominal send size the sends so far give the estimate.
    float perSend = float(dr->bytesPerSend);
    if (dr->bytesPerSend == 0 && dr->sendsCounted != 0) perSend = float(dr->bytesSent) / float(dr->sendsCounted);
    if (perSend > 0.0f) {
      const float sendsLeft = bytesLeft / perSend;
      const float perSendTime = dr->sendsCounted ? float(dr->sendTime) / float(dr->sendsCounted) : 0.0f;
      const float needed = sendsLeft * perSendTime;
      // This send's share of the idle time still to spread.
      if (needed < timeLeft) sleep = (timeLeft - needed) / (sendsLeft + 1.0f);
    }
  } else {
    sleep = timeLeft;
  }
  return vxDataRateApplyCarry(dr, sleep);
}

uint32_t vxDataRateRoundMs(float sleep) {
  if (!(sleep > 0.0f)) return 0;
  if (sleep >= 4294967295.0f) return UINT32_MAX;
  uint32_t ms = uint32_t(sleep);
  if (sleep - float(ms) >= 0.5f) ms++;
  return ms;
}

void traceLogDataRate(const VxDataRate* dr) { (void)dr; }
