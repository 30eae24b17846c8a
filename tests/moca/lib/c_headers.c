/* The public headers compile as C and the records have their wire sizes. */
#include "QuorApiLio.h"
#include "QuorLib.h"

/* Each assertion pins a record's size or a field's offset to the wire layout, so a header change
   that moves any of them stops the build. QuorFmrReport is 8 bytes plus 16 QuorFmrNode records of
   208 bytes. */
_Static_assert(sizeof(QuorLioHeader) == 48, "header");
_Static_assert(sizeof(QuorStaticCfg) == 188, "static cfg");
_Static_assert(offsetof(QuorStaticCfg, mocapassword) == 68, "password");
_Static_assert(offsetof(QuorStaticCfg, lof) == 108, "lof");
_Static_assert(offsetof(QuorStaticCfg, mocaseqnummr) == 184, "last");
_Static_assert(sizeof(QuorMcastCfg) == 388, "mcast");
_Static_assert(sizeof(QuorMocaResetReq) == 12, "reset req");
_Static_assert(sizeof(QuorMocaResetRsp) == 140, "reset rsp");
_Static_assert(sizeof(QuorFlowRequest) == 88, "flow req");
_Static_assert(offsetof(QuorFlowRequest, w76) == 76, "flow w76");
_Static_assert(sizeof(QuorFlowResponse) == 64, "flow rsp");
_Static_assert(sizeof(QuorFmrNode) == 208, "fmr node");
_Static_assert(offsetof(QuorFmrNode, gcd_byte) == 164, "fmr gcd");
_Static_assert(offsetof(QuorFmrNode, ofdma_count) == 170, "fmr m");
_Static_assert(offsetof(QuorFmrNode, ofdma) == 172, "fmr ofdma");
_Static_assert(sizeof(QuorFmrReport) == 8 + 16 * 208, "fmr report");
_Static_assert(sizeof(QuorDdEntry) == 20, "dd entry");
_Static_assert(sizeof(QuorSapmCfg) == 8264, "sapm");

/* Runs with no daemon. Both calls with a null handle must return -1, and any other result exits
   with 1. Closing the never-opened handle q must return normally. */
int main(void) {
  QuorIf q = {{0}, -1, 0};
  /* QUOR_LIO_IMM must expand to a constant that a C aggregate initializer accepts. */
  QuorLioRequest r = {QUOR_LIO_IMM(5), 0, 0, 0};
  QuorStaticCfg cfg;
  (void)r;
  if (QuorLib_GetStaticCfg(0, QUOR_CFG_CURRENT, &cfg) != -1) return 1;
  if (QuorLio_SendCmd(0, QUOR_CMD_READ_MEM, &r) != -1) return 1;
  QuorLib_Close(&q);
  return 0;
}
