// vxctl: drives vxagent traffic-test agents from a PC.
//
//   vxctl info AGENT...                       identification, features, clock
//   vxctl tcp SENDER RECEIVER [options]       TCP test with report
//   vxctl udp SENDER RECEIVER [options]       UDP test with loss and reordering
//   vxctl run SCRIPT.json [--agent NAME=HOST] commands from a script, results as JSON lines
//
// An agent is HOST or HOST:PORT (port 51234 by default). Exit status 0 when
// everything succeeded, 1 on any failure, 2 for a usage error.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "controller.h"
#include "info.h"
#include "script.h"
#include "traffic.h"

namespace {

// "10M", "1.5G", "8000" with decimal multipliers k, M, G.
uint64_t parseAmount(const std::string& s, const char* what) {
  size_t used = 0;
  double v = 0;
  try {
    v = std::stod(s, &used);
  } catch (...) {
    throw CLI::ValidationError(what, "not a number: " + s);
  }
  std::string unit = s.substr(used);
  double mul = 1;
  if (unit == "k" || unit == "K")
    mul = 1e3;
  else if (unit == "M")
    mul = 1e6;
  else if (unit == "G")
    mul = 1e9;
  else if (!unit.empty())
    throw CLI::ValidationError(what, "unknown unit \"" + unit + "\" (use k, M or G)");
  if (v < 0 || v * mul > 1.8e19) throw CLI::ValidationError(what, "out of range: " + s);
  return uint64_t(v * mul + 0.5);
}

struct TrafficArgs {
  ctl::TrafficOptions o;
  std::string rate, bytes;
  bool noValidate = false;
};

// What the command line sets: the common options and each subcommand's own.
struct Args {
  double timeout = 10;
  bool timeoutGiven = false;
  bool json = false;
  std::vector<std::string> infoAgents;
  int samples = 10;
  TrafficArgs tcp, udp;
  std::string script;
  std::vector<std::string> agentMap;
};

void addTrafficOptions(CLI::App* c, TrafficArgs& a, bool udp) {
  c->add_option("SENDER", a.o.sender, "agent that sends (HOST or HOST:PORT)")->required();
  c->add_option("RECEIVER", a.o.receiver, "agent that receives (may be the sender)")->required();
  c->add_option("--rate", a.rate, "pace the sender at BITS_PER_S (k, M, G allowed); 0 or absent: unpaced");
  auto* b = c->add_option("--bytes", a.bytes, "total bytes to send (k, M, G allowed; default 10M)");
  auto* t =
      c->add_option("--time", a.o.seconds, "send for SECONDS instead of a byte count")->check(CLI::PositiveNumber);
  b->excludes(t);
  c->add_option("--size", a.o.size,
                udp ? "bytes per datagram, 5-65507 (default 1472)" : "bytes per send (default 131072)")
      ->check(CLI::PositiveNumber);
  c->add_option("--payload-type", a.o.payloadType, "test payload type 1-3 (3 is never validated; default 2)")
      ->check(CLI::Range(1, 3));
  c->add_option("--payload-size", a.o.payloadSize, "bytes of the test pattern set on the agents (default 32768)")
      ->check(CLI::PositiveNumber);
  c->add_flag("--no-validate", a.noValidate, "do not check the received bytes against the pattern");
  c->add_option("--data-address", a.o.dataAddress,
                "the receiver's address as the sender reaches it (default: its host)");
  if (udp) c->add_option("--recv-buffer", a.o.recvBuffer, "receiver socket buffer in bytes (SO_RCVBUF)");
  // Test support: a send whose byte N is flipped must be reported as a
  // validation failure.
  c->add_option("--test-corrupt-byte", a.o.corruptByte, "")->group("");
}

// ---- Subcommands: their options, and what each runs ----

void declareInfo(CLI::App* c, Args& a) {
  c->add_option("AGENT", a.infoAgents, "HOST or HOST:PORT")->required();
  c->add_option("--count", a.samples, "GetTime round trips to measure (default 10)")->check(CLI::Range(1, 10000));
}

int runInfo(Args& a) {
  ctl::Controller c;
  std::string why;
  if (!c.startClockServer(&why)) std::fprintf(stderr, "vxctl: warning: cannot answer clock sync (%s)\n", why.c_str());
  int rc = 0;
  for (auto& endpoint : a.infoAgents) {
    try {
      ctl::Agent& agent = c.connect(endpoint, a.timeout);
      ctl::AgentInfo i = ctl::queryInfo(c, agent, a.samples, a.timeout, 3);
      std::fputs((a.json ? ctl::infoJson(i) + "\n" : ctl::infoText(i)).c_str(), stdout);
    } catch (const ctl::CtlError& e) {
      std::fprintf(stderr, "vxctl: %s\n", e.what());
      rc = 1;
    }
  }
  return rc;
}

void declareTcp(CLI::App* c, Args& a) { addTrafficOptions(c, a.tcp, false); }
void declareUdp(CLI::App* c, Args& a) { addTrafficOptions(c, a.udp, true); }

int runTraffic(TrafficArgs& t, bool udp, const Args& a) {
  t.o.udp = udp;
  t.o.timeout = a.timeout;
  t.o.validate = !t.noValidate;
  if (!t.rate.empty()) t.o.rate = parseAmount(t.rate, "--rate");
  if (!t.bytes.empty()) {
    t.o.bytes = parseAmount(t.bytes, "--bytes");
    if (t.o.bytes == 0) throw CLI::ValidationError("--bytes", "must be at least 1");
  }
  t.o.progress = !a.json && isatty(STDERR_FILENO);
  ctl::TrafficReport r = ctl::runTraffic(t.o);
  std::fputs((a.json ? ctl::reportJson(r) + "\n" : ctl::reportText(r)).c_str(), stdout);
  if (!r.error.empty())
    std::fprintf(stderr, "vxctl: %s\n", r.error.c_str());
  else if (!r.ok())
    std::fprintf(stderr, "vxctl: %s test failed: %s\n", r.udp ? "UDP" : "TCP",
                 r.validationFailures ? "received data did not match the payload" : "bytes lost");
  return r.ok() ? 0 : 1;
}

int runTcp(Args& a) { return runTraffic(a.tcp, false, a); }
int runUdp(Args& a) { return runTraffic(a.udp, true, a); }

void declareRun(CLI::App* c, Args& a) {
  c->add_option("SCRIPT", a.script, "script file (see docs/vxctl.md)")->required();
  c->add_option("--agent", a.agentMap, "NAME=HOST[:PORT], overriding the script's agents");
}

int runRun(Args& a) {
  ctl::ScriptOptions so;
  so.timeout = a.timeoutGiven ? a.timeout : 0;
  so.connectTimeout = a.timeout;
  for (auto& m : a.agentMap) {
    size_t eq = m.find('=');
    if (eq == std::string::npos || eq == 0) throw CLI::ValidationError("--agent", "expected NAME=HOST[:PORT]: " + m);
    so.agents[m.substr(0, eq)] = m.substr(eq + 1);
  }
  return ctl::runScript(a.script, so, stdout, stderr);
}

struct Subcommand {
  const char* name;
  const char* help;
  void (*declare)(CLI::App*, Args&);
  int (*run)(Args&);  // the exit status; throws CtlError (1) or CLI::ValidationError (2)
};

constexpr Subcommand kSubcommands[] = {
    {"info", "identification, features, clock offset and round trip of agents", declareInfo, runInfo},
    {"tcp", "TCP traffic test from SENDER to RECEIVER", declareTcp, runTcp},
    {"udp", "UDP traffic test with sequence numbers: loss and reordering", declareUdp, runUdp},
    {"run", "run a JSON script of commands; each result is printed as one JSON line", declareRun, runRun},
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vxctl: controller for vxagent traffic-test agents"};
  app.require_subcommand(1);
  app.fallthrough();  // --timeout and --json also after the subcommand
  Args a;
  auto* timeout = app.add_option("--timeout", a.timeout, "seconds to wait for a result before giving up (default 10)")
                      ->check(CLI::PositiveNumber);
  app.add_flag("--json", a.json, "print one machine-readable report (info, tcp, udp)");
  CLI::App* chosen[std::size(kSubcommands)];
  for (size_t i = 0; i < std::size(kSubcommands); ++i) {
    chosen[i] = app.add_subcommand(kSubcommands[i].name, kSubcommands[i].help);
    kSubcommands[i].declare(chosen[i], a);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  a.timeoutGiven = timeout->count() > 0;

  try {
    for (size_t i = 0; i < std::size(kSubcommands); ++i)
      if (*chosen[i]) return kSubcommands[i].run(a);
  } catch (const CLI::ValidationError& e) {
    std::fprintf(stderr, "vxctl: %s\n", e.what());
    return 2;
  } catch (const ctl::CtlError& e) {
    std::fprintf(stderr, "vxctl: %s\n", e.what());
    return 1;
  }
  return 0;
}
