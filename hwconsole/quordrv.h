// Request layout shared with the MoCA kernel driver (and its simulator).
//
// ioctl(fd, QUOR_DRV_IOCTL_READ or QUOR_DRV_IOCTL_WRITE, &QuorDrvRequest)
//   QuorDrvRequest  { char name[16]; QuorDrvCommand* cmd; }
//   QuorDrvCommand  { 55; command code; QuorLioRequest* req; 1; }
//   QuorLioRequest  { in; in_len; out; out_cap; }
// Words are in host byte order with the platform's natural C alignment: on
// the 32-bit device this is a plain sequence of 32-bit words; on a 64-bit
// host the pointers are 8 bytes and 8-aligned.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The request descriptor (QuorLioRequest) and the memory command codes
// QUOR_CMD_READ_MEM / QUOR_CMD_WRITE_MEM are libquor's.
#include "QuorApiLio.h"

#ifdef __cplusplus
extern "C" {
#endif

// Private device requests: the first private request (0x89F0) plus 2 / 3.
#define QUOR_DRV_IOCTL_READ 0x89F2u
#define QUOR_DRV_IOCTL_WRITE 0x89F3u

// Fixed first and last words of the command block.
#define QUOR_DRV_CMD_FIRST 55u
#define QUOR_DRV_CMD_LAST 1u

// Largest transfer of one request, in bytes (for writes including the
// leading address word).
#define QUOR_DRV_MAX_XFER 8192u

#define QUOR_DRV_NAME_LEN 16

typedef struct QuorDrvCommand {
  uint32_t first;  // always 55
  uint32_t code;   // QUOR_CMD_READ_MEM or QUOR_CMD_WRITE_MEM
  QuorLioRequest* req;
  uint32_t last;  // always 1
} QuorDrvCommand;

typedef struct QuorDrvRequest {
  char name[QUOR_DRV_NAME_LEN];  // interface name or device path, cut to 15 characters
  QuorDrvCommand* cmd;
} QuorDrvRequest;

#ifdef __cplusplus
}  // extern "C"

// The layout for both word sizes the driver is built for.
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "32- or 64-bit platform");
static_assert(offsetof(QuorLioRequest, in) == 0);
static_assert(offsetof(QuorLioRequest, in_len) == (sizeof(void*) == 8 ? 8 : 4));
static_assert(offsetof(QuorLioRequest, out) == (sizeof(void*) == 8 ? 16 : 8));
static_assert(offsetof(QuorLioRequest, out_cap) == (sizeof(void*) == 8 ? 24 : 12));
static_assert(sizeof(QuorLioRequest) == (sizeof(void*) == 8 ? 32 : 16));
static_assert(offsetof(QuorDrvCommand, first) == 0);
static_assert(offsetof(QuorDrvCommand, code) == 4);
static_assert(offsetof(QuorDrvCommand, req) == 8);
static_assert(offsetof(QuorDrvCommand, last) == (sizeof(void*) == 8 ? 16 : 12));
static_assert(sizeof(QuorDrvCommand) == (sizeof(void*) == 8 ? 24 : 16));
static_assert(offsetof(QuorDrvRequest, name) == 0);
static_assert(offsetof(QuorDrvRequest, cmd) == 16);
static_assert(sizeof(QuorDrvRequest) == (sizeof(void*) == 8 ? 24 : 20));
#endif
