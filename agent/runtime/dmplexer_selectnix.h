// The select variant of the demultiplexer: a table with one slot per OS
// descriptor 0-1023 and a wake-up socket pair (writer, reader) carrying at
// most one byte.
#pragma once
#include <sys/select.h>

#include <cstdint>

#include "runtime/dmplexer.h"
#include "runtime/dpxevent.h"

struct Socket;
struct ThMutex;

inline constexpr uint32_t DPX_MAX_FD = 1024;

struct DmplexerSelect {
  DpxEvent table[DPX_MAX_FD];  // slot = descriptor; occupied when its socket is set
  DpxEvent signalEvent;        // returned once after a wake-up was received
  uint32_t registeredCount;    // 1 + occupied slots
  uint32_t readyCount;         // events still to be returned
  uint32_t signalReady;        // the signal event is still to be returned
  uint32_t scanIndex;          // where the next search of the table starts
  Socket* wakeWriter;
  Socket* wakeReader;
  uint32_t wakePending;  // a wake-up byte is in the pair
  ThMutex* lock;         // guards the pair and wakePending
  // The descriptor sets of the registered sockets and the wake-up reader,
  // kept up to date as sockets come and go (a wait copies them), and the
  // highest descriptor in them.
  fd_set watchRead;
  fd_set watchWrite;
  fd_set watchExcept;
  int32_t watchHighest;
};

// The variant's operation table (installed by dmplexerNewType).
extern const DmplexerOps g_dmplexerSelectOps;
