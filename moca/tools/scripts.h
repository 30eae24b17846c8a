// Memory transaction scripts of quormem: one transaction per line, four
// hexadecimal numbers "address data mask code".
#pragma once

#include <cstdint>

#include "QuorLib.h"

// Transaction codes.
enum : uint32_t {
  SCRIPT_WRITE = 0,  // 0, 1: masked write
  SCRIPT_WRITE1 = 1,
  SCRIPT_COMPARE = 2,  // 2, 4: compare under the mask
  SCRIPT_READ = 3,
  SCRIPT_COMPARE4 = 4,
  SCRIPT_NOT_BELOW = 5,  // mismatch when data < current (under the mask)
  SCRIPT_NOT_ABOVE = 6,  // mismatch when current < data
  SCRIPT_POLL = 7,
};

constexpr uint32_t SCRIPT_BASE = 0x100000;  // device address of script address 0
constexpr uint32_t SCRIPT_ADDR_MASK = 0x0fffffff;
constexpr int SCRIPT_POLL_TRIES = 5001;
constexpr unsigned SCRIPT_POLL_GAP_US = 10;

// Runs the script at `path` on the open handle, printing progress and the
// summary. Returns 0 when every read and write succeeded, -1 when the file
// could not be opened, a read failed (which ends the script) or a write
// failed.
int scripts_process(QuorIf* handle, const char* path);
