/*
 * QuorLib: the MoCA management library's operations. Each operation that
 * talks to the daemon sends one request over the handle's channel
 * (QuorApiLio.h) and waits for its reply.
 *
 * Results (int32_t): 0 success, -1 local failure (null argument, value out
 * of range, allocation or socket failure, no acceptable reply), any other
 * value is the daemon's status word unchanged. Outputs are written only on
 * success unless an operation's comment says otherwise.
 *
 * Every record below is a wire format: 32-bit words in host byte order,
 * sizes fixed (checked at compile time in the library).
 *
 * This header is C-compatible; the library is written in C++.
 */
#ifndef QUOR_LIB_H
#define QUOR_LIB_H

#include <stddef.h>
#include <stdint.h>

#include "QuorApiLio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------
 * Configuration records
 * ------------------------------------------------------------------- */

#define QUOR_CFG_CURRENT 0u /* configuration selector: current */
#define QUOR_CFG_DEFAULT 1u /* configuration selector: default */

/* Static configuration: 188 bytes, 47 words. Field names are quorcfg's
 * option names; the library checks none of the values. */
typedef struct QuorStaticCfg {
  uint32_t mocaversion;      /*   0 */
  uint32_t testmode;         /*   4 */
  uint32_t turbomode;        /*   8 */
  uint32_t testparam1;       /*  12 */
  uint32_t testparam2;       /*  16 */
  uint32_t testparam3;       /*  20 */
  uint32_t testparam4;       /*  24 */
  int32_t miipauseprilevel;  /*  28 */
  uint32_t miispeed;         /*  32 */
  uint32_t policingmode;     /*  36 */
  uint32_t pqosclassifymode; /*  40 */
  uint32_t retxpriority;     /*  44 */
  uint32_t txpriorityper;    /*  48 */
  uint32_t failovermode;     /*  52 */
  uint32_t handoffmode;      /*  56 */
  uint32_t initialrole;      /*  60 */
  uint32_t lmomode;          /*  64 */
  char mocapassword[20];     /*  68: NUL-terminated text */
  uint32_t preferrednc;      /*  88 */
  uint32_t securitymode;     /*  92 */
  uint32_t networksearch;    /*  96 */
  uint32_t freqplan;         /* 100 */
  uint32_t channelmask;      /* 104 */
  int32_t lof;               /* 108 */
  uint32_t primchnoffset;    /* 112 */
  uint32_t secchnoffset;     /* 116 */
  uint32_t taboomask;        /* 120 */
  uint32_t taboooffset;      /* 124 */
  uint32_t tlpmin;           /* 128 */
  uint32_t tlpmax;           /* 132 */
  uint32_t tpcmode;          /* 136 */
  uint32_t tpcphyrate50;     /* 140 */
  uint32_t tpcphyratenper;   /* 144 */
  uint32_t tpcphyratevlper;  /* 148 */
  uint32_t encwordlennper;   /* 152 */
  uint32_t encwordlenvlper;  /* 156 */
  uint32_t beacontxpower;    /* 160 */
  uint32_t maxtxpower;       /* 164 */
  uint32_t phymargin;        /* 168 */
  uint32_t phymarginnper;    /* 172 */
  uint32_t phymarginvlper;   /* 176 */
  uint32_t featureflags;     /* 180 */
  uint32_t mocaseqnummr;     /* 184 */
} QuorStaticCfg;

#define QUOR_MCAST_ENTRIES 48u

/* Multicast configuration: 388 bytes. Entries are packed from index 0; the
 * entry count is the number of leading entries whose high word is non-zero. */
typedef struct QuorMcastCfg {
  uint32_t addr_high[48]; /* octets 1-4, octet 1 in the most significant byte */
  uint32_t addr_low[48];  /* octets 5-6 in the two most significant bytes */
  uint32_t filter_mode;
} QuorMcastCfg;

/* Records carried whole, not interpreted. */
typedef struct QuorCfgV2 {
  uint32_t words[154];
} QuorCfgV2; /* 616 bytes */
typedef struct QuorRlapmCfg {
  uint32_t words[338];
} QuorRlapmCfg; /* 1352 bytes */
typedef struct QuorSapmCfg {
  uint32_t words[2066];
} QuorSapmCfg;                   /* 8264 bytes */
typedef struct QuorSapmProfile { /* 520 bytes */
  int32_t index;                 /* profile index */
  uint32_t words[129];
} QuorSapmProfile;

/* ---------------------------------------------------------------------
 * Status and statistics records (identity copies of the reply)
 * ------------------------------------------------------------------- */
typedef struct QuorAggrStats {
  uint32_t words[40];
} QuorAggrStats; /* 160 */
typedef struct QuorBridgeStats {
  uint32_t words[7];
} QuorBridgeStats; /* 28 */
typedef struct QuorEphyStats {
  uint32_t words[8];
} QuorEphyStats; /* 32 */
/* 216 bytes: counter k of group g is words[k * 6 + g] (the reply holds g * 9 + k). */
typedef struct QuorFrameStats {
  uint32_t words[54];
} QuorFrameStats;
/* 100 bytes: words[0] local node number, words[5] non-zero when the network
 * can take a flow, words[10] bitmask of the node numbers in the network. */
typedef struct QuorLocalInfo {
  uint32_t words[25];
} QuorLocalInfo;
/* 44 bytes: words[0..1] the node's MAC address. */
typedef struct QuorNetInfo {
  uint32_t words[11];
} QuorNetInfo;
typedef struct QuorCdInfo {
  uint32_t words[16];
} QuorCdInfo; /* 64 */
typedef struct QuorPhyTxProfile {
  uint32_t words[79];
} QuorPhyTxProfile; /* 316 */
typedef struct QuorPhyRxProfile {
  uint32_t words[81];
} QuorPhyRxProfile; /* 324 */
typedef struct QuorPhyNode {
  uint32_t words[5];
} QuorPhyNode; /* 20 */
typedef struct QuorPhyEvm {
  uint32_t words[129];
} QuorPhyEvm; /* 516 */
typedef struct QuorPhyMisc {
  uint32_t words[2];
} QuorPhyMisc; /* 8 */
typedef struct QuorPhyOfdma {
  uint32_t words[15];
} QuorPhyOfdma; /* 60 */
typedef struct QuorOfdmaParams {
  uint32_t words[4];
} QuorOfdmaParams; /* 16 */
typedef struct QuorOfdmaTxProfile {
  uint32_t words[81];
} QuorOfdmaTxProfile; /* 324 */
typedef struct QuorOfdmaRxProfile {
  uint32_t words[166];
} QuorOfdmaRxProfile; /* 664 */
typedef struct QuorFragStats {
  uint32_t words[2];
} QuorFragStats; /* 8 */
typedef struct QuorL2meStats {
  uint32_t words[4];
} QuorL2meStats; /* 16 */
typedef struct QuorRetxStats {
  uint32_t words[32];
} QuorRetxStats; /* 128 */
typedef struct QuorSecInfo {
  uint32_t words[44];
} QuorSecInfo; /* 176 */
typedef struct QuorSecStats {
  uint32_t words[9];
} QuorSecStats; /* 36 */
typedef struct QuorLmoRequest {
  uint32_t words[5];
} QuorLmoRequest; /* 20 */
typedef struct QuorLmoReply {
  uint32_t words[136];
} QuorLmoReply; /* 544 */
typedef struct QuorHandoffRequest {
  uint32_t words[2];
} QuorHandoffRequest; /* 8 */

/* Scan report: reply words 0..14 cut to bytes, word 15 to 16 bits, 16..17. */
typedef struct QuorScanInfo {
  uint8_t bytes[15];
  uint16_t half;
  uint32_t words[2];
} QuorScanInfo;

/* MoCA password: NUL-terminated text of at most 17 characters. */
typedef struct QuorPassword {
  char text[20];
} QuorPassword;

/* Bridge table entry: words[0] MAC octets 1-4; words[1] octets 5-6 in the top
 * half and the node number in the low byte. All zero means empty. */
typedef struct QuorBridgeEntry {
  uint32_t words[2];
} QuorBridgeEntry;
#define QUOR_BRIDGE_TABLE_MAX 192u /* caller's entry array */
#define QUOR_BRIDGE_PAGE_ENTRIES 32u

/* ---- FMR (full-mesh rate) report ---- */
typedef struct QuorFmrRate { /* 10 bytes: towards one node */
  uint8_t byte_a;
  uint8_t byte_b;
  uint16_t bits_a;
  uint16_t bits_b;
  uint16_t rate_a;
  uint16_t rate_b;
} QuorFmrRate;

typedef struct QuorFmrOfdma { /* 12 bytes */
  uint32_t value;
  uint8_t byte;
  uint8_t byte_c;
  uint16_t bits;
  uint16_t rate;
} QuorFmrOfdma;

#define QUOR_FMR_NODES 16u
#define QUOR_FMR_OFDMA_MAX 3u /* OFDMA entries that fit a node block */

typedef struct QuorFmrNode { /* 208 bytes */
  uint32_t reported;         /*   0: 1 when the node was reported */
  QuorFmrRate rate[16];      /*   4 */
  uint8_t gcd_byte;          /* 164 */
  uint16_t gcd_bits;         /* 166 */
  uint16_t gcd_rate;         /* 168 */
  uint8_t ofdma_count;       /* 170: entries stored, at most 3 */
  QuorFmrOfdma ofdma[3];     /* 172 */
} QuorFmrNode;

typedef struct QuorFmrReport { /* 3336 bytes */
  uint32_t count;              /* nodes reported */
  uint32_t node_mask;          /* bit n: node n reported */
  QuorFmrNode node[16];
} QuorFmrReport;

#define QUOR_FMR_REPLY_SIZE 416u

/* ---- DD (device discovery) report ---- */
typedef struct QuorDdAttr { /* 4 bytes */
  uint8_t type;
  uint8_t length; /* stream value + 1 */
  uint8_t value[2];
} QuorDdAttr;

#define QUOR_DD_ATTRS_MAX 3u
#define QUOR_DD_ENTRIES_MAX 98u /* as many as a 400-byte reply can carry */

typedef struct QuorDdEntry { /* 20 bytes */
  uint32_t id;               /* top byte of the entry header */
  uint32_t nattr;            /* attributes stored, at most 3 */
  QuorDdAttr attr[3];
} QuorDdEntry;

typedef struct QuorDdReport { /* 1964 bytes */
  uint32_t count;
  QuorDdEntry entry[98];
} QuorDdReport;

#define QUOR_DD_REPLY_SIZE 400u

/* Byte-stream reader over 32-bit words: bytes are taken from each word most
 * significant first, so it is sequential byte order on the big-endian
 * device. Reads past the end give 0 and set `overrun`. */
typedef struct QuorSocBuffer {
  const uint32_t* words; /* first word */
  uint32_t nwords;       /* words available */
  uint32_t word;         /* current word, remaining bytes at the top */
  uint32_t count;        /* bytes read */
  uint32_t overrun;      /* non-zero once a read went past the end */
} QuorSocBuffer;

/* ---------------------------------------------------------------------
 * PQoS flows
 * ------------------------------------------------------------------- */

/* Flow request: 88 bytes, payload of CREATE_FLOW and UPDATE_FLOW. MAC
 * addresses are two words (see the MAC helpers). */
typedef struct QuorFlowRequest {
  uint32_t flow_id[2];      /*  0: must be a multicast address */
  uint32_t packet_size;     /*  8 */
  uint32_t node_addr[2];    /* 12 */
  uint32_t ingress_addr[2]; /* 20: must be a node of the network */
  uint32_t w28;             /* 28 */
  uint32_t dest_addr[2];    /* 32 */
  uint32_t w40;             /* 40: at most 0xffffff */
  uint32_t w44;             /* 44 */
  uint32_t w48;             /* 48 */
  uint32_t w52;             /* 52 */
  uint32_t w56;             /* 56 */
  uint32_t w60;             /* 60: non-zero refused with a multicast ingress */
  uint32_t w64;             /* 64 */
  uint32_t w68;             /* 68 */
  uint32_t w72;             /* 72 */
  uint32_t w76;             /* 76: one of 0, 4, 5, 6, 7 */
  uint32_t w80;             /* 80: at most 7; 0 when w76 is 0, 4 or 5 */
  uint32_t w84;             /* 84: at most 7; 0 when w76 is 0, 4 or 6 */
} QuorFlowRequest;

/* Responses: words[0] is the response code. */
typedef struct QuorFlowResponse {
  uint32_t words[16];
} QuorFlowResponse; /* 64 */
typedef struct QuorFlowDeleteResponse {
  uint32_t words[2];
} QuorFlowDeleteResponse; /* 8 */
typedef struct QuorFlowListRequest {
  uint32_t words[4];
} QuorFlowListRequest; /* 16 */
typedef struct QuorFlowListResponse {
  uint32_t words[68];
} QuorFlowListResponse; /* 272 */
typedef struct QuorFlowQueryResponse {
  uint32_t words[25];
} QuorFlowQueryResponse; /* 100 */
typedef struct QuorFlowStats {
  uint32_t words[10];
} QuorFlowStats; /* 40 */

/* Result of QuorLib_QueryFlowCapacity. */
typedef struct QuorFlowCapacity {
  uint32_t code;   /* 16, 12 or 1 */
  uint32_t word14; /* response word 14 */
  uint32_t word15; /* response word 15 */
} QuorFlowCapacity;

/* Response codes produced by the library's own checks. */
#define QUOR_FLOW_CODE_OK 96u            /* passed (or no check applied) */
#define QUOR_FLOW_CODE_BAD_W40 80u       /* w40 above 0xffffff */
#define QUOR_FLOW_CODE_NOT_MULTICAST 92u /* flow identifier not multicast */
#define QUOR_FLOW_CODE_BAD_DEST 40u      /* destination unusable or not found */
#define QUOR_FLOW_CODE_NO_INGRESS 44u    /* ingress address is no node */
#define QUOR_FLOW_CODE_INGRESS_MCAST 66u /* w60 set with a multicast ingress */
#define QUOR_FLOW_CODE_BAD_W84 104u
#define QUOR_FLOW_CODE_BAD_W80 108u
#define QUOR_FLOW_CODE_BAD_W76 112u

/* ---------------------------------------------------------------------
 * Device control, memory, power management
 * ------------------------------------------------------------------- */

/* MoCA reset request: 12 bytes. */
typedef struct QuorMocaResetReq {
  uint32_t frequency; /* quorrst passes the static configuration's lof */
  uint32_t node_mask; /* bit n selects node n */
  uint32_t seconds;
} QuorMocaResetReq;

/* MoCA reset reply: 140 bytes; 255 in the per-node words means no value. */
typedef struct QuorMocaResetRsp {
  uint32_t mr_code; /* 0..7 */
  uint32_t issued_node_mask;
  uint32_t top_last_reset_status;
  uint32_t last_reset_status[16];
  uint32_t last_response_code[16];
} QuorMocaResetRsp;

typedef struct QuorPmState {
  uint32_t words[4];
} QuorPmState; /* 16 */
typedef struct QuorPmEventDetails {
  uint32_t words[3];
} QuorPmEventDetails; /* 12 */

#define QUOR_FIRMWARE_CHUNK 4096u

/* ---------------------------------------------------------------------
 * Handle and interfaces
 * ------------------------------------------------------------------- */

/* Connects the handle to iface: descriptor, -1 (null or name longer than 15
 * characters) or -2 (no daemon). */
int32_t conn_dev(QuorIf* handle, const char* iface);
/* Opens iface, or the first interface found when iface is null. 0 or -1.
 * The sequence counter is kept. */
int32_t QuorLib_OpenByName(QuorIf* handle, const char* iface);
int32_t QuorLib_Open(QuorIf* handle);
void QuorLib_Close(QuorIf* handle);
/* Fills up to count 16-byte slots with MoCA interface names (network
 * interfaces with a listening daemon, then "/dev/vemo*" nodes). Number
 * stored, or -1 when neither "/proc/net/dev" nor "/dev/" can be read. */
int32_t QuorLib_ListNames(char (*table)[16], int32_t count);
/* Parses one "/proc/net/dev" line: the name (with an alias suffix) goes to
 * out (16 bytes, cut at 15 characters); returns the rest of the line, or
 * null. */
const char* get_name(char* out, const char* line);
int32_t QuorLib_GetName(const QuorIf* handle, char* out);
/* Prints the interfaces and exits (status 0, or 1 on a listing error). */
void QuorLib_DisplayInterfaces(void)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((noreturn))
#endif
    ;

/* ---------------------------------------------------------------------
 * Configuration families
 * ------------------------------------------------------------------- */
int32_t QuorLib_GetStaticCfg(QuorIf* handle, uint32_t selector, QuorStaticCfg* cfg);
int32_t QuorLib_SetStaticCfg(QuorIf* handle, const QuorStaticCfg* cfg);
int32_t QuorLib_GetQuorCfgV2(QuorIf* handle, uint32_t selector, QuorCfgV2* cfg);
int32_t QuorLib_SetQuorCfgV2(QuorIf* handle, const QuorCfgV2* cfg);
int32_t QuorLib_GetRlapmCfg(QuorIf* handle, uint32_t selector, QuorRlapmCfg* cfg);
int32_t QuorLib_SetRlapmCfg(QuorIf* handle, const QuorRlapmCfg* cfg);
/* The table is larger than one payload: at most its first 8188 bytes come
 * from the daemon (zeros after them), and only its first 8192 bytes are sent. */
int32_t QuorLib_GetSapmCfg(QuorIf* handle, uint32_t selector, QuorSapmCfg* cfg);
int32_t QuorLib_SetSapmCfg(QuorIf* handle, const QuorSapmCfg* cfg);

/* Multicast: count gets the entry count. A daemon refusal gives -1. */
int32_t QuorLib_GetMcastCfg(QuorIf* handle, uint32_t selector, QuorMcastCfg* cfg, uint32_t* count);
/* Stores the table; sends nothing when it equals the current one. */
int32_t QuorLib_SetMcastCfg(QuorIf* handle, const QuorMcastCfg* cfg);
int32_t QuorLib_GetMcastFilterMode(QuorIf* handle, uint32_t* mode);
int32_t QuorLib_SetMcastFilterMode(QuorIf* handle, uint32_t mode);
/* Adds (add non-zero) or removes one group address. */
int32_t QuorLib_SetMcastFilter(QuorIf* handle, uint32_t addr_high, uint32_t addr_low, uint32_t add);

int32_t QuorLib_GetSapmProfile(QuorIf* handle, QuorSapmProfile* profile, int32_t index);
/* index -1 or 0..15; it is written into the profile's first word. */
int32_t QuorLib_SetSapmProfile(QuorIf* handle, QuorSapmProfile* profile, int32_t index);
int32_t QuorLib_GetSapmProfileID(QuorIf* handle, int32_t* id);
int32_t QuorLib_SetSapmProfileID(QuorIf* handle, int32_t id); /* -1..15 */
int32_t QuorLib_SetSapmSocCfg(QuorIf* handle);
int32_t QuorLib_SetRlapmSoCCfg(QuorIf* handle, const QuorRlapmCfg* table);
int32_t QuorLib_SetPhyModBitmask(QuorIf* handle, uint32_t word1, uint32_t word2, uint32_t word3);
/* Sends word1, word2 and *value; on success the reply replaces *value. */
int32_t QuorLib_SetGetTxPwrVar(QuorIf* handle, uint32_t word1, uint32_t word2, uint32_t* value);

/* ---------------------------------------------------------------------
 * Status and statistics families
 * "also on failure": the record receives the zeroed reply area then too.
 * ------------------------------------------------------------------- */
int32_t QuorLib_GetAggrStats(QuorIf* handle, uint32_t selector, QuorAggrStats* stats);     /* also on failure */
int32_t QuorLib_GetBridgeStats(QuorIf* handle, uint32_t selector, QuorBridgeStats* stats); /* also on failure */
int32_t QuorLib_GetEphyStats(QuorIf* handle, uint32_t selector, QuorEphyStats* stats);     /* also on failure */
int32_t QuorLib_GetFrameStats(QuorIf* handle, uint32_t selector, QuorFrameStats* stats);   /* also on failure */
int32_t QuorLib_GetLocalInfo(QuorIf* handle, QuorLocalInfo* info);                         /* also on failure */
int32_t QuorLib_GetNetInfo(QuorIf* handle, uint32_t node, QuorNetInfo* info);              /* also on failure */
int32_t QuorLib_GetCdInfo(QuorIf* handle, uint32_t selector, QuorCdInfo* info);            /* reply written in place */
int32_t QuorLib_GetPhyTxProfile(QuorIf* handle, uint32_t w1, uint32_t w2, uint32_t w3, QuorPhyTxProfile* profile);
int32_t QuorLib_GetPhyRxProfile(QuorIf* handle, uint32_t w1, uint32_t w2, uint32_t w3, QuorPhyRxProfile* profile);
int32_t QuorLib_GetPhyNode(QuorIf* handle, uint32_t node, QuorPhyNode* data);
int32_t QuorLib_GetPhyEvm(QuorIf* handle, uint32_t w1, uint32_t w2, QuorPhyEvm* evm);
int32_t QuorLib_GetPhyMisc(QuorIf* handle, QuorPhyMisc* data);         /* also on failure */
int32_t QuorLib_GetPhyOfdmaDef(QuorIf* handle, QuorPhyOfdma* data);    /* reply written in place */
int32_t QuorLib_GetPhyOfdmaAssign(QuorIf* handle, QuorPhyOfdma* data); /* reply written in place */
/* These three return reply word 0 on success. */
int32_t QuorLib_GetOfdmaParams(QuorIf* handle, QuorOfdmaParams* data);
int32_t QuorLib_GetOfdmaTxProfile(QuorIf* handle, QuorOfdmaTxProfile* data, uint32_t w1, uint32_t w2);
int32_t QuorLib_GetOfdmaRxProfile(QuorIf* handle, QuorOfdmaRxProfile* data, uint32_t w1, uint32_t w2);
int32_t QuorLib_GetFragStats(QuorIf* handle, uint32_t selector, QuorFragStats* stats);
int32_t QuorLib_GetL2meStats(QuorIf* handle, uint32_t selector, QuorL2meStats* stats);
int32_t QuorLib_GetRetxStats(QuorIf* handle, uint32_t selector, QuorRetxStats* stats);
/* A daemon refusal gives -1 for these three. */
int32_t QuorLib_GetSecInfo(QuorIf* handle, QuorSecInfo* info);
int32_t QuorLib_GetSecStats(QuorIf* handle, uint32_t selector, QuorSecStats* stats);
int32_t QuorLib_GetScanInfo(QuorIf* handle, QuorScanInfo* scan);
int32_t QuorLib_RequestLmo(QuorIf* handle, const QuorLmoRequest* request, QuorLmoReply* reply); /* also on failure */
int32_t QuorLib_RequestHandoff(QuorIf* handle, const QuorHandoffRequest* request);

/* Reads bridge table `table` page by page from entry `start` into the
 * caller's 192 entries (non-empty entries only); *count (optional) gets the
 * number stored. More than 192 non-empty entries gives -1. */
int32_t QuorLib_GetBridgeTable(QuorIf* handle, uint32_t table, uint32_t start, uint32_t* count,
                               QuorBridgeEntry* entries);

/* -1 on failure; 1 when password is null after a successful request. */
int32_t QuorLib_GetSecPassword(QuorIf* handle, QuorPassword* password);
/* kind 1 or 2. A reply whose word 0 is non-zero gives -1. */
int32_t QuorLib_GetFmrInfo(QuorIf* handle, uint32_t selector, uint32_t kind, QuorFmrReport* report);
/* selector non-zero. A reply whose word 0 is non-zero, or a report stream
 * that does not fit the record or the reply, gives -1. */
int32_t QuorLib_GetDdInfo(QuorIf* handle, uint32_t selector, QuorDdReport* report);

void QuorLib_ParseSocBufferInit(QuorSocBuffer* reader, const uint32_t* words, uint32_t nwords);
uint8_t QuorLib_ParseSocBufferGet8(QuorSocBuffer* reader);
uint16_t QuorLib_ParseSocBufferGet16(QuorSocBuffer* reader);
uint32_t QuorLib_ParseSocBufferGet32(QuorSocBuffer* reader);
/* Unpacks a 416-byte FMR reply (104 words) into report (zeroed first).
 * 0, or -1 for a null argument or a kind other than 1 and 2. */
int32_t QuorLib_ParseFmrResponse(uint32_t kind, const uint32_t* reply, QuorFmrReport* report);
/* Unpacks a DD stream of nwords words into report (zeroed first). 0, or -1
 * when the stream claims more entries or attributes than the record holds,
 * or runs past its end. */
int32_t QuorLib_ParseDdResponse(const uint32_t* stream, uint32_t nwords, QuorDdReport* report);

/* ---------------------------------------------------------------------
 * PQoS flow management
 * ------------------------------------------------------------------- */
uint32_t QuorLib_ValidateCreateUpdatePfpCommon(const QuorFlowRequest* request);
/* Local refusals return 0 with the code in response->words[0]. */
int32_t QuorLib_CreateFlow(QuorIf* handle, const QuorFlowRequest* request, QuorFlowResponse* response);
int32_t QuorLib_UpdateFlow(QuorIf* handle, const QuorFlowRequest* request, QuorFlowResponse* response);
int32_t QuorLib_DeleteFlow(QuorIf* handle, const uint32_t* flow_id, QuorFlowDeleteResponse* response);
int32_t QuorLib_ListFlows(QuorIf* handle, const QuorFlowListRequest* request, QuorFlowListResponse* response);
int32_t QuorLib_QueryFlow(QuorIf* handle, const uint32_t* flow_id, QuorFlowQueryResponse* response);
int32_t QuorLib_GetFlowStats(QuorIf* handle, uint32_t selector, QuorFlowStats* stats);
/* Reads bridge table `table` into entries (192) and returns the entry for
 * address (two words), or null. */
QuorBridgeEntry* QuorLib_BridgeTableLocate(QuorIf* handle, const uint32_t* address, uint32_t table,
                                           QuorBridgeEntry* entries);
int32_t QuorLib_QueryFlowCapacity(QuorIf* handle, QuorFlowCapacity* result);

/* ---------------------------------------------------------------------
 * Device control, memory, power management
 * ------------------------------------------------------------------- */
int32_t QuorLib_Start(QuorIf* handle); /* releases the device from reset */
int32_t QuorLib_Stop(QuorIf* handle);  /* holds the device in reset */
int32_t QuorLib_Reset(QuorIf* handle); /* full device reset */
/* Sends nothing: status[0] = 0, status[1] = 10. */
int32_t QuorLib_GetDevStatus(QuorIf* handle, uint32_t* status);
/* Sends the image in 4096-byte chunks; only -1 stops the transfer. The
 * result is that of the last chunk. */
int32_t QuorLib_SetFirmware(QuorIf* handle, const void* image, uint32_t length);
/* Any byte address and length; 0 or -1. */
int32_t QuorLib_ReadMem(QuorIf* handle, uint32_t address, void* buffer, uint32_t length);
/* Read-modify-write at unaligned edges; 0 or -1. */
int32_t QuorLib_WriteMem(QuorIf* handle, uint32_t address, const void* data, uint32_t length);
int32_t QuorLib_IssueMocaReset(QuorIf* handle, const QuorMocaResetReq* request, QuorMocaResetRsp* reply);
int32_t QuorLib_RequestNms(QuorIf* handle, const uint32_t* value_in, uint32_t* value_out);

/* Power management: on success Sleep, Wake, GetPmCaps return reply word 1,
 * GetPmEvent reply word 4, HostIfReady reply word 0. */
int32_t QuorLib_Sleep(QuorIf* handle, uint32_t mode);
int32_t QuorLib_Wake(QuorIf* handle);
int32_t QuorLib_GetPmCaps(QuorIf* handle, uint32_t* caps);
int32_t QuorLib_QueryPmState(QuorIf* handle, uint32_t which, QuorPmState* state);
int32_t QuorLib_GetPmEvent(QuorIf* handle, uint32_t* event, QuorPmEventDetails* details, uint32_t which);
int32_t QuorLib_HostIfReady(QuorIf* handle);

/* Mailbox self-test: 0 pass, -1 fail; prints its diagnostics. */
int32_t QuorLib_DoMailboxTest(QuorIf* handle);

/* MAC-address helpers: address = two words (octets 1-4; octets 5-6 in the
 * top half of the second). */
int32_t QuorLib_MacAddrIsBroadcast(const uint32_t* address);
int32_t QuorLib_MacAddrIsMulticast(const uint32_t* address);
int32_t QuorLib_MacAddrIsUnicast(const uint32_t* address);
/* Octets 5-6 first, then octets 1-4; 32-bit wrap-around difference. */
int32_t QuorLib_MacAddrCompare(const uint32_t* a, const uint32_t* b);

#ifdef __cplusplus
}
#endif

#endif /* QUOR_LIB_H */
