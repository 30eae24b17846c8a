#include "codec/msgconsts.h"

const uint32_t g_btagSizeValue[128] = {
    0,  // 0x80 BTAG_NONE
    1,  // 0x81 BTAG_SINT8
    1,  // 0x82 BTAG_UINT8
    2,  // 0x83 BTAG_SINT16
    2,  // 0x84 BTAG_UINT16
    4,  // 0x85 BTAG_SINT32
    4,  // 0x86 BTAG_UINT32
    8,  // 0x87 BTAG_SINT64
    8,  // 0x88 BTAG_UINT64
    1,  // 0x89 BTAG_BOOL
    4,  // 0x8A BTAG_STATUS
    8,  // 0x8B BTAG_TIME
    4,  // 0x8C BTAG_BYTES (length field)
    4,  // 0x8D BTAG_LIST (count field)
    6,  // 0x8E BTAG_IP4ADDR
        // 0x8F-0xFF unassigned: a bare tag byte
};
