// In-process engine harness: the real engine, socket-id manager, adapter,
// scheduler and sockets, with the test standing in for the controller link.
// Commands are queued on a socket id as the link manager would queue them,
// results are taken from the adapter's send queue and decoded.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentctl.h"
#include "codec/cmd.h"
#include "codec/result.h"
#include "peers.h"
#include "runtime/error.h"

struct Scheduler;
struct VxLm;
struct VxeContext;

namespace eh {

// One result as the controller would see it (the envelope's ids in msg, the
// decoded record in res), and a command record the test builds: the tests'
// controller's wrappers.
using agentctl::Command;
using agentctl::Result;
// The test's own ends of connections and datagrams (Fd, tcpListen, ...).
using namespace peers;

class Engine {
 public:
  Engine();
  ~Engine();
  // The controller announces a socket id: its engine flow starts.
  void open(uint32_t socketId);
  // Queues a command (encoded as the controller would) or raw payload bytes.
  // Whether the command was queued (allocation failures may keep it out).
  bool send(uint32_t socketId, const Cmd& cmd);
  bool send(uint32_t socketId, const Command& c) { return send(socketId, *c.get()); }
  bool sendRaw(uint32_t socketId, const std::vector<uint8_t>& bytes);
  // Runs scheduler iterations for about ms.
  void pump(uint32_t ms);
  // Runs until pred() holds or timeoutMs passed; returns pred().
  bool pumpUntil(const std::function<bool()>& pred, uint32_t timeoutMs);
  // Runs until n results have arrived in all (or timeoutMs); returns the count.
  size_t waitResults(size_t n, uint32_t timeoutMs = 5000);
  // Results for one socket id, in arrival order.
  std::vector<Result*> resultsFor(uint32_t socketId);
  // Live flows of the scheduler (engine flows).
  uint32_t flowCount() const;
  // Whether the socket id is still in use (its engine has not ended).
  bool idInUse(uint32_t socketId) const;
  // The engine context serving the socket id, or null.
  VxeContext* context(uint32_t socketId);
  // Aborts every socket id as a link failure would and runs until every
  // engine flow has ended.
  void abortAll();

  // Results queued on the link but not yet taken.
  uint32_t queuedResults() const;

  std::vector<std::unique_ptr<Result>> results;
  // Whether iterations take the results off the link (off while allocation
  // failures are injected, so only the agent's allocations can fail).
  bool collecting = true;
  ErrorContext ctx{};
  VxLm* adapter = nullptr;
  Scheduler* sched = nullptr;

 private:
  void iterate(uint32_t maxWaitMs);
  void collect();
};

// Milliseconds since an arbitrary start.
int64_t nowMs();

// ---- command builders ----

void setAddress(Address* a, const char* ip, uint16_t port);
Cmd* pushLoopCommand(Command& loop, uint32_t type, bool report = true);

// Pattern bytes used as test payloads.
std::vector<uint8_t> pattern(uint32_t size, uint32_t seed = 0);

}  // namespace eh
