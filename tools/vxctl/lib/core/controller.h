// The controller side of the agent link: one TCP connection per agent
// (port 51234), the clock-sync server on UDP 6789 that answers every
// agent's requests, socket-id allocation and announcement, pipelined
// commands and results matched per socket id. Single-threaded: everything
// happens inside Controller::runUntil.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clocksrv.h"
#include "link.h"
#include "records.h"

namespace ctl {

// What became of one command.
struct Outcome {
  std::shared_ptr<Result> result;  // the result, when one came (Form::full, or a failed one)
  const RecvView* view = nullptr;  // Form::view: the result read in place (valid during the call)
  bool suppressed = false;         // succeeded without a result (reportResult false)
  std::string linkError;           // no result will come: the link failed
  int element = -1;                // -1: the command itself; else the position among its Loop's runs
  bool ok() const;                 // a result with E_OK, or a suppressed success
};
using ResultFn = std::function<void(const Outcome&)>;

// What a command's outcome carries: the decoded result, or (for the many
// results of a data transfer) a view of it read in place, plus the decoded
// result when it failed, for its error text.
enum class Form { full, view };

class Controller;

class Agent {
 public:
  Agent(Controller& c, Endpoint ep);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const Endpoint& endpoint() const { return ep_; }
  std::string name() const { return ep_.text(); }
  bool up() const { return link_.isOpen(); }
  const std::string& failure() const { return failure_; }
  double connectedAt() const { return connectedAt_; }

  // A new controller-side socket id (announced with its first command).
  uint32_t newSocketId();
  // Queues a command for the socket id; fn receives its outcome (and, for a
  // Loop, that of every command the Loop runs). Throws CtlError when the
  // link is down, the id was closed or is unknown.
  void send(uint32_t sid, const Command& cmd, ResultFn fn, Form form = Form::full);
  // Commands still waiting for an outcome (suppressed ones count until a
  // later result confirms them).
  size_t pending() const;
  size_t pending(uint32_t sid) const;
  // Pending entries on sid that only a later result can confirm.
  bool onlyUnreportedPending(uint32_t sid) const;
  std::vector<uint32_t> pendingSids() const;
  bool knows(uint32_t sid) const { return ids_.knows(sid); }
  bool closed(uint32_t sid) const { return ids_.closed(sid); }

  // Drops the link (all pending commands fail with the reason).
  void fail(const std::string& why);

 private:
  friend class Controller;
  struct Pending {
    uint32_t type;
    bool report;
    bool view;
    int element;
    std::shared_ptr<ResultFn> fn;
  };
  void onReadable();
  void onWritable();
  void linkFailed(Status st);
  void handleMessage(const Message& m);
  void deliver(uint32_t sid, std::span<const uint8_t> payload, const RecvView& v, std::shared_ptr<Result> full);

  Controller& ctl_;
  Endpoint ep_;
  Link link_;
  double connectedAt_ = 0;
  std::string failure_;
  SocketIds ids_;
  std::map<uint32_t, std::deque<Pending>> pending_;
};

class Controller {
 public:
  explicit Controller(uint16_t clockPort = CLOCK_PORT);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Binds the clock-sync port (shared with other controllers on the host,
  // which answer with the same clock). Returns false, with the reason, when
  // it cannot: the agents then stay unsynchronised unless another
  // controller answers them.
  bool startClockServer(std::string* why);
  // Connects to an agent ("HOST" or "HOST:PORT"); throws CtlError with a
  // clear reason when it cannot.
  Agent& connect(const std::string& endpoint, double timeoutS);
  // Runs the loop until done() holds. Throws CtlError("time-out ...") when
  // no result arrived for idleS seconds while done() stayed false.
  void runUntil(const std::function<bool()>& done, double idleS, const std::string& what);
  void runFor(double seconds);
  // Waits until the agent has sent a clock-sync request since it connected
  // and has been answered. False after timeoutS.
  bool waitClockSync(Agent& a, double timeoutS);
  ClockStats clock(const Agent& a) const;
  // Sends one command and waits for its result (throws on time-out or link
  // failure; a refused command is returned, not thrown).
  std::shared_ptr<Result> call(Agent& a, uint32_t sid, const Command& cmd, double idleS);

  // Results that match no command, and a tick every ~100 ms of the loop.
  std::function<void(Agent&, uint32_t sid, const Result&)> onUnexpected;
  std::function<void()> onTick;

  const std::vector<std::unique_ptr<Agent>>& agents() const { return agents_; }
  void noteProgress() { lastProgress_ = monoNow(); }

 private:
  uint16_t clockPort_;
  ClockServer clock_;
  std::vector<std::unique_ptr<Agent>> agents_;
  double lastProgress_ = 0;
};

// Expected outcomes of one command: the command itself and, for a Loop,
// every command it runs, in order (type and whether it reports success).
struct Expected {
  uint32_t type;
  bool report;
};
void expectedResults(const Cmd& c, std::vector<Expected>& out);

}  // namespace ctl
