/*
 * QuorApiLio: the command channel to the MoCA management daemon.
 *
 * One daemon per MoCA interface listens on the UNIX datagram socket
 * "/tmp/quor.sock.<iface>". Every request is one datagram (a 48-byte
 * QuorLioHeader and the payload) answered by one reply datagram with the
 * same sequence number. Header words are in host byte order: both ends run
 * on the same host.
 *
 * Results: 0 success, -1 local failure (null argument, socket failure, no
 * acceptable reply), any other value is the daemon's status word unchanged.
 *
 * This header is C-compatible; the library is written in C++.
 */
#ifndef QUOR_API_LIO_H
#define QUOR_API_LIO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- channel constants ---- */
#define QUOR_LIO_MAGIC 0x51754F72u /* "QuOr" on a big-endian host */
#define QUOR_LIO_VERSION 1u
#define QUOR_LIO_HEADER_SIZE 48u
#define QUOR_LIO_MAX_PAYLOAD 8192u /* request payload and offered reply cap */
#define QUOR_LIO_RECV_SIZE 8448u   /* 48 + 8400: one buffer for both directions */
#define QUOR_SOCK_PREFIX "/tmp/quor.sock"
#define QUOR_IFNAME_SIZE 16u /* interface name slot, at most 15 characters */
#define QUOR_MAX_IFACES 29u  /* name table size used inside the library */

/* ---- command codes ---- */
#define QUOR_CMD_START 0x1c0000u
#define QUOR_CMD_STOP 0x180001u
#define QUOR_CMD_RESET 0x1c0000u /* same code as START */
#define QUOR_CMD_SET_FIRMWARE 0x100009u
#define QUOR_CMD_READ_MEM 0x100004u
#define QUOR_CMD_WRITE_MEM 0x100005u
#define QUOR_CMD_SET_RLAPM_SOC_CFG 0x100010u
#define QUOR_CMD_GET_SAPM_PROFILE_ID 0x100011u
#define QUOR_CMD_SET_SAPM_PROFILE_ID 0x100012u
#define QUOR_CMD_GET_SAPM_PROFILE 0x100013u
#define QUOR_CMD_SET_SAPM_PROFILE 0x100014u
#define QUOR_CMD_GET_CD_INFO 0x120008u
#define QUOR_CMD_GET_STATIC_CFG 0x1000001u
#define QUOR_CMD_SET_STATIC_CFG 0x1000002u
#define QUOR_CMD_GET_MCAST_CFG 0x1000003u
#define QUOR_CMD_SET_MCAST_CFG 0x1000004u
#define QUOR_CMD_GET_RLAPM_CFG 0x1000005u
#define QUOR_CMD_SET_RLAPM_CFG 0x1000006u
#define QUOR_CMD_GET_SAPM_CFG 0x1000007u
#define QUOR_CMD_SET_SAPM_CFG 0x1000008u
#define QUOR_CMD_GET_QUOR_CFG_V2 0x100000bu
#define QUOR_CMD_SET_QUOR_CFG_V2 0x100000cu
#define QUOR_CMD_GET_AGGR_STATS 0x1010010u
#define QUOR_CMD_GET_BRIDGE_STATS 0x1010011u
#define QUOR_CMD_GET_BRIDGE_TABLE 0x1010012u
#define QUOR_CMD_GET_EPHY_STATS 0x1010013u
#define QUOR_CMD_GET_FRAME_STATS 0x1010014u
#define QUOR_CMD_GET_LOCAL_INFO 0x1010015u
#define QUOR_CMD_GET_NET_INFO 0x1010016u
#define QUOR_CMD_SET_MCAST_FILTER 0x1010018u
#define QUOR_CMD_REQUEST_HANDOFF 0x1010019u
#define QUOR_CMD_REQUEST_LMO 0x101001au
#define QUOR_CMD_REQUEST_NMS 0x101001bu
#define QUOR_CMD_GET_FMR_INFO 0x101001du
#define QUOR_CMD_GET_DD_INFO 0x101001eu
#define QUOR_CMD_GET_PHY_TX_PROFILE 0x1010020u
#define QUOR_CMD_GET_PHY_RX_PROFILE 0x1010021u
#define QUOR_CMD_GET_PHY_NODE 0x1010022u
#define QUOR_CMD_GET_PHY_EVM 0x1010023u
#define QUOR_CMD_GET_PHY_MISC 0x1010024u
#define QUOR_CMD_GET_RETX_STATS 0x1010026u
#define QUOR_CMD_GET_MCAST_FILTER_MODE 0x1010027u
#define QUOR_CMD_SET_MCAST_FILTER_MODE 0x1010028u
#define QUOR_CMD_SET_PHY_MOD_BITMASK 0x1010029u
#define QUOR_CMD_SLEEP 0x1010030u
#define QUOR_CMD_WAKE 0x1010031u
#define QUOR_CMD_GET_PM_CAPS 0x1010032u
#define QUOR_CMD_QUERY_PM_STATE 0x1010033u
#define QUOR_CMD_GET_PM_EVENT 0x1010034u
#define QUOR_CMD_HOST_IF_READY 0x1010035u
#define QUOR_CMD_CREATE_FLOW 0x1010040u
#define QUOR_CMD_UPDATE_FLOW 0x1010041u
#define QUOR_CMD_DELETE_FLOW 0x1010042u
#define QUOR_CMD_LIST_FLOWS 0x1010043u
#define QUOR_CMD_QUERY_FLOW 0x1010044u
#define QUOR_CMD_GET_FLOW_STATS 0x1010045u
#define QUOR_CMD_GET_SEC_PASSWORD 0x1010050u
#define QUOR_CMD_GET_SEC_INFO 0x1010051u
#define QUOR_CMD_GET_SEC_STATS 0x1010052u
#define QUOR_CMD_GET_SCAN_INFO 0x1010053u
#define QUOR_CMD_GET_FRAG_STATS 0x1010054u
#define QUOR_CMD_ISSUE_MOCA_RESET 0x1010055u
#define QUOR_CMD_GET_L2ME_STATS 0x1010056u
#define QUOR_CMD_SET_MCAST_CFG_DEFAULT 0x1010061u /* sent before SET_MCAST_CFG when the table equals the default */
#define QUOR_CMD_GET_PHY_OFDMA_DEF 0x1010062u
#define QUOR_CMD_GET_PHY_OFDMA_ASSIGN 0x1010063u
#define QUOR_CMD_GET_OFDMA_PARAMS 0x1010064u
#define QUOR_CMD_GET_OFDMA_TX_PROFILE 0x1010065u
#define QUOR_CMD_GET_OFDMA_RX_PROFILE 0x1010066u
#define QUOR_CMD_SET_GET_TX_PWR_VAR 0x1010067u
#define QUOR_CMD_SET_SAPM_SOC_CFG 0x201001cu

/* ---- records ---- */

/* Library handle. Zero-initialise it; the first request then carries seq 1. */
typedef struct QuorIf {
  char name[16]; /* interface name, NUL-terminated, at most 15 characters */
  int32_t sock;  /* connected datagram socket; negative means not open */
  uint32_t seq;  /* incremented before each request */
} QuorIf;

/* The 48-byte header in front of every datagram, both directions. */
typedef struct QuorLioHeader {
  uint32_t magic;       /* QUOR_LIO_MAGIC */
  uint32_t version;     /* 1 in requests, ignored in replies */
  uint32_t command;     /* command code */
  uint32_t seq;         /* reply must carry the request's */
  uint32_t in_len;      /* request payload length (4 for the immediate form) */
  uint32_t out_len;     /* request: reply capacity offered; reply: payload bytes that follow */
  uint32_t status;      /* 0 in requests; the daemon's result in replies */
  uint32_t reserved[5]; /* zero */
} QuorLioHeader;

/*
 * Request descriptor. With in_len 0 the `in` word itself is the 4-byte
 * payload (the immediate form): build it with QUOR_LIO_IMM(value). On the
 * 32-bit device every field is one 32-bit word (this layout is also handed
 * to the MoCA kernel driver by the hardware console).
 */
typedef struct QuorLioRequest {
  const void* in;   /* request payload, or the immediate value */
  uint32_t in_len;  /* payload bytes; 0 selects the immediate form */
  void* out;        /* reply buffer; may be null when out_cap is 0 */
  uint32_t out_cap; /* reply buffer capacity in bytes */
} QuorLioRequest;

/* The immediate value as carried in QuorLioRequest.in, and back. */
#define QUOR_LIO_IMM(v) ((const void*)(uintptr_t)(uint32_t)(v))
#define QUOR_LIO_IMM_VALUE(p) ((uint32_t)(uintptr_t)(p))

/* ---- channel functions ---- */

/* Opens a datagram socket connected to "/tmp/quor.sock.<iface>": the
 * descriptor, or -1 (null iface, socket or connect failure). */
int32_t QuorLio_Open(const char* iface);

/* Does nothing (sockets are closed by QuorLib_Close); returns 0. */
int32_t QuorLio_Close(void);

/* One request, one reply: see the file comment for the result. Blocks
 * until a reply arrives (the daemon is expected always to answer). */
int32_t QuorLio_SendCmd(QuorIf* handle, uint32_t command, const QuorLioRequest* request);

#ifdef __cplusplus
}
#endif

#endif /* QUOR_API_LIO_H */
