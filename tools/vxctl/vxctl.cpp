// vxctl: drives vxagent traffic-test agents from a PC.
//
//   vxctl info AGENT...                       identification, features, clock
//   vxctl tcp SENDER RECEIVER [options]       TCP test with report
//   vxctl udp SENDER RECEIVER [options]       UDP test: loss, reordering, one-way delay, jitter
//   vxctl plan PLAN.json [--agent NAME=HOST]  many flows across many agents at once
//   vxctl run SCRIPT.json [--agent NAME=HOST] commands from a script, results as JSON lines
//
// An agent is HOST or HOST:PORT (port 51234 by default). Exit status 0 when
// everything succeeded, 1 on any failure, 2 for a usage error.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "controller.h"
#include "htmlreport.h"
#include "info.h"
#include "plan.h"
#include "report.h"
#include "script.h"
#include "traffic.h"

namespace {

// "10M", "1.5G", "8000" with decimal multipliers k, M, G.
uint64_t parseAmount(const std::string& s, const char* what) {
  uint64_t v = 0;
  std::string why;
  // A rejected amount becomes a CLI::ValidationError named after the option, which main turns into
  // exit status 2 rather than 1.
  if (!ctl::parseAmount(s, &v, &why)) throw CLI::ValidationError(what, why);
  return v;
}

// One traffic subcommand's options as parsed: rate and bytes stay strings until runTraffic parses
// their k/M/G suffixes, and noValidate and noDelay are inverted there into TestParams.validate and
// FlowParams.delay.
struct TrafficArgs {
  ctl::FlowParams f;  // the test's flows, before --parallel, --reverse, --bidir
  std::string rate, bytes;
  uint32_t payloadType = 2, payloadSize = 32768;
  bool noValidate = false, noDelay = false;
  double interval = 1;
  int parallel = 1;
  bool reverse = false, bidir = false;
};

// What the command line sets: the common options and each subcommand's own.
struct Args {
  double timeout = 10;
  // Set in main from whether --timeout appeared, because timeout itself always holds a value; run
  // and plan pass 0 instead of this default when it was not given.
  bool timeoutGiven = false;
  bool json = false;
  std::string html;
  std::vector<std::string> infoAgents;
  int samples = 10;
  TrafficArgs tcp, udp;
  std::string script;
  std::vector<std::string> agentMap;
  std::string plan;
  // Stays -1 when plan gets no --interval and is handed to loadPlan as is.
  double planInterval = -1;
};

// Declares the options tcp and udp share on subcommand c, bound to the fields of a; with udp set
// it adds --recv-buffer and --no-delay and shows the datagram limits in the --size help.
void addTrafficOptions(CLI::App* c, TrafficArgs& a, bool udp) {
  c->add_option("SENDER", a.f.sender, "agent that sends (HOST or HOST:PORT)")->required();
  c->add_option("RECEIVER", a.f.receiver, "agent that receives (may be the sender)")->required();
  c->add_option("--rate", a.rate, "pace each sender at BITS_PER_S (k, M, G allowed); 0 or absent: unpaced");
  auto* b = c->add_option("--bytes", a.bytes, "total bytes each flow sends (k, M, G allowed; default 10M)");
  auto* t =
      c->add_option("--time", a.f.seconds, "send for SECONDS instead of a byte count")->check(CLI::PositiveNumber);
  // CLI11 rejects --bytes and --time together; with neither, FlowParams falls back to its 10 MB
  // default.
  b->excludes(t);
  c->add_option(
       "--size", a.f.size,
       udp ? "bytes per datagram, 13-65507 (5-65507 with --no-delay; default 1472)" : "bytes per send (default 131072)")
      ->check(CLI::PositiveNumber);
  c->add_option("--payload-type", a.payloadType, "test payload type 1-3 (3 is never validated; default 2)")
      ->check(CLI::Range(1, 3));
  c->add_option("--payload-size", a.payloadSize, "bytes of the test pattern set on the agents (default 32768)")
      ->check(CLI::PositiveNumber);
  c->add_flag("--no-validate", a.noValidate, "do not check the received bytes against the pattern");
  c->add_option("--data-address", a.f.receiverData,
                "the RECEIVER agent's address on the data path (default: its host)");
  c->add_option("--sender-data-address", a.f.senderData,
                "the SENDER agent's address on the data path, where it receives (--reverse, --bidir)");
  c->add_option("--interval", a.interval, "seconds per report interval (default 1; 0: none)")
      ->check(CLI::NonNegativeNumber);
  c->add_option("--parallel", a.parallel, "streams between the two agents, each its own sockets (default 1)")
      ->check(CLI::Range(1, 128));
  auto* rv = c->add_flag("--reverse", a.reverse, "RECEIVER sends and SENDER receives");
  auto* bd = c->add_flag("--bidir", a.bidir, "both directions at once");
  // CLI11 rejects --reverse and --bidir together, so runTraffic sees at most one of them set.
  rv->excludes(bd);
  if (udp) {
    c->add_option("--recv-buffer", a.f.recvBuffer, "receiver socket buffer in bytes (SO_RCVBUF; default 4194304)");
    c->add_flag("--no-delay", a.noDelay, "no one-way delay: datagrams carry no stamp");
  }
  // Test support: a send whose byte N is flipped must be reported as a
  // validation failure.
  c->add_option("--test-corrupt-byte", a.f.corruptByte, "")->group("");
}

// ---- Subcommands: their options, and what each runs ----

void declareInfo(CLI::App* c, Args& a) {
  c->add_option("AGENT", a.infoAgents, "HOST or HOST:PORT")->required();
  c->add_option("--count", a.samples, "GetTime round trips to measure (default 10)")->check(CLI::Range(1, 10000));
}

int runInfo(Args& a) {
  ctl::Controller c;
  std::string why;
  // Failing to start the clock-sync server only warns; the agents are still queried.
  if (!c.startClockServer(&why)) std::fprintf(stderr, "vxctl: warning: cannot answer clock sync (%s)\n", why.c_str());
  int rc = 0;
  // Agents are queried one after another; a CtlError from one is printed and sets exit status 1,
  // but the remaining agents are still queried.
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

// The report in the form asked for, and the exit status.
int finishTest(const ctl::TestReport& r, const Args& a) {
  // The JSON report is built even for text output because the HTML page is rendered from it;
  // dumping and reparsing turns the ordered_json into the plain json renderHtmlReport takes.
  nlohmann::ordered_json j = ctl::reportJson(r);
  std::fputs((a.json ? j.dump(1, '\t') + "\n" : ctl::reportText(r)).c_str(), stdout);
  int rc = r.ok() ? 0 : 1;
  if (!a.html.empty()) {
    std::ofstream out(a.html);
    out << ctl::renderHtmlReport(nlohmann::json::parse(j.dump()));
    // A failed write of the HTML file makes the exit status 1 even when every flow passed.
    if (!out.flush()) {
      std::fprintf(stderr, "vxctl: cannot write %s\n", a.html.c_str());
      rc = 1;
    }
  }
  for (const ctl::FlowReport& f : r.flows) {
    // Flows are only named when there are several: one flow prints "vxctl: <error>", while with
    // three the second prints "vxctl: flow 2: <error>".
    std::string who = r.flows.size() == 1 ? "" : "flow " + std::to_string(f.id) + ": ";
    // A flow's own error takes precedence; otherwise a flow that is not ok is blamed on validation
    // failures if there were any, else on lost bytes.
    if (!f.error.empty())
      std::fprintf(stderr, "vxctl: %s%s\n", who.c_str(), f.error.c_str());
    else if (!f.ok())
      std::fprintf(stderr, "vxctl: %s%s test failed: %s\n", who.c_str(), f.params.udp ? "UDP" : "TCP",
                   f.validationFailures ? "received data did not match the payload" : "bytes lost");
  }
  return rc;
}

// A test that could not run at all: its reason, as a report when JSON was
// asked for.
int failTest(const std::string& why, const Args& a) {
  // With --json, a report is still printed on stdout so a reader always gets one JSON document;
  // the reason also goes to stderr.
  if (a.json) std::fputs((ctl::failedJson(why).dump(1, '\t') + "\n").c_str(), stdout);
  std::fprintf(stderr, "vxctl: %s\n", why.c_str());
  return 1;
}

// Runs the flows of a test or plan and reports them.
int runWithParams(ctl::TestParams& params, const Args& a) {
  // The live progress line is shown only for text output and only when stderr is a terminal.
  params.progress = !a.json && isatty(STDERR_FILENO);
  ctl::TestReport r;
  try {
    // Only whole-test failures are thrown here; failed flows come back inside the report and are
    // handled by finishTest.
    r = ctl::runTest(params);
  } catch (const ctl::CtlError& e) {
    return failTest(e.what(), a);
  }
  return finishTest(r, a);
}

// --agent NAME=HOST[:PORT], as many as given.
std::map<std::string, std::string> agentsGiven(const Args& a) {
  std::map<std::string, std::string> agents;
  for (auto& m : a.agentMap) {
    // Splits at the first '=', so everything after it is the host: "x=h:1" maps name x to "h:1". A
    // missing or leading '=' is a usage error, and a repeated NAME keeps its last value.
    size_t eq = m.find('=');
    if (eq == std::string::npos || eq == 0) throw CLI::ValidationError("--agent", "expected NAME=HOST[:PORT]: " + m);
    agents[m.substr(0, eq)] = m.substr(eq + 1);
  }
  return agents;
}

int runTraffic(TrafficArgs& t, bool udp, const Args& a) {
  ctl::TestParams params;
  params.kind = udp ? "udp" : "tcp";
  params.timeout = a.timeout;
  params.validate = !t.noValidate;
  params.payloadType = t.payloadType;
  params.payloadSize = t.payloadSize;
  params.interval = t.interval;
  params.parallel = t.parallel;
  params.reverse = t.reverse;
  params.bidir = t.bidir;
  ctl::FlowParams f = t.f;
  f.udp = udp;
  f.delay = !t.noDelay;
  if (!t.rate.empty()) f.rate = parseAmount(t.rate, "--rate");
  if (!t.bytes.empty()) {
    f.bytes = parseAmount(t.bytes, "--bytes");
    // Zero is rejected because a bytes value of 0 in FlowParams means the 10 MB default, not an
    // empty flow.
    if (f.bytes == 0) throw CLI::ValidationError("--bytes", "must be at least 1");
  }
  // The other direction: the agents swap, and so do their data addresses.
  ctl::FlowParams back = f;
  // The reverse flow swaps the agents and their data addresses, so --sender-data-address becomes
  // the receiving side's data address.
  std::swap(back.sender, back.receiver);
  std::swap(back.senderData, back.receiverData);
  back.reverse = true;
  // Only the forward flow may carry the test corruption.
  back.corruptByte = -1;
  // Each parallel stream adds a forward flow, a reverse flow, or both: --parallel 2 --bidir gives
  // f, back, f, back (four flows), --parallel 3 --reverse gives three reverse flows.
  for (int i = 0; i < t.parallel; ++i) {
    if (!t.reverse) params.flows.push_back(f);
    if (t.reverse || t.bidir) params.flows.push_back(back);
    // Cleared after the first pass, so only the first forward flow flips a byte.
    f.corruptByte = -1;
  }
  return runWithParams(params, a);
}

int runTcp(Args& a) { return runTraffic(a.tcp, false, a); }
int runUdp(Args& a) { return runTraffic(a.udp, true, a); }

void declareRun(CLI::App* c, Args& a) {
  c->add_option("SCRIPT", a.script, "script file (see docs/vxctl.md)")->required();
  c->add_option("--agent", a.agentMap, "NAME=HOST[:PORT], overriding the script's agents");
}

int runRun(Args& a) {
  ctl::ScriptOptions so;
  // The script gets 0 unless --timeout was given, while connecting always uses a.timeout, which
  // defaults to 10 seconds.
  so.timeout = a.timeoutGiven ? a.timeout : 0;
  so.connectTimeout = a.timeout;
  so.agents = agentsGiven(a);
  // runScript writes results to stdout and diagnostics to stderr; its return value becomes the
  // exit status.
  return ctl::runScript(a.script, so, stdout, stderr);
}

void declarePlan(CLI::App* c, Args& a) {
  c->add_option("PLAN", a.plan, "plan file (see docs/vxctl.md)")->required();
  c->add_option("--agent", a.agentMap, "NAME=HOST[:PORT], overriding the plan's agents");
  c->add_option("--interval", a.planInterval, "seconds per report interval (default: the plan's, else 1; 0: none)")
      ->check(CLI::NonNegativeNumber);
}

int runPlan(Args& a) {
  ctl::PlanOptions po;
  po.interval = a.planInterval;
  po.timeout = a.timeoutGiven ? a.timeout : 0;
  po.agents = agentsGiven(a);
  ctl::TestParams params = ctl::loadPlan(a.plan, po);
  return runWithParams(params, a);
}

// declare registers a subcommand's options before parsing; run is called only for the subcommand
// that was parsed.
struct Subcommand {
  const char* name;
  const char* help;
  void (*declare)(CLI::App*, Args&);
  int (*run)(Args&);  // the exit status; throws CtlError (1) or CLI::ValidationError (2)
};

// The entries' order gives the indices of the chosen array in main.
constexpr Subcommand kSubcommands[] = {
    {"info", "identification, features, clock offset and round trip of agents", declareInfo, runInfo},
    {"tcp", "TCP traffic test from SENDER to RECEIVER", declareTcp, runTcp},
    {"udp", "UDP traffic test: loss, reordering, one-way delay and jitter", declareUdp, runUdp},
    {"plan", "many flows across many agents at once, from a JSON plan", declarePlan, runPlan},
    {"run", "run a JSON script of commands; each result is printed as one JSON line", declareRun, runRun},
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vxctl: controller for vxagent traffic-test agents"};
  app.require_subcommand(1);
  // Lets the global options --timeout, --json and --html also follow the subcommand's own options.
  app.fallthrough();  // --timeout and --json also after the subcommand
  Args a;
  auto* timeout = app.add_option("--timeout", a.timeout, "seconds to wait for a result before giving up (default 10)")
                      ->check(CLI::PositiveNumber);
  app.add_flag("--json", a.json, "print a machine-readable report (info; tcp, udp and plan in iperf3's layout)");
  app.add_option("--html", a.html, "also write the report as an HTML page to FILE (tcp, udp, plan)");
  // chosen[i] is the CLI11 subcommand built from kSubcommands[i], so the same index finds its run
  // function after parsing.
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
  // Counted here because a.timeout holds 10 whether or not the option was given.
  a.timeoutGiven = timeout->count() > 0;

  try {
    // A subcommand object converts to true only when it was given on the command line, so only the
    // parsed one runs.
    for (size_t i = 0; i < std::size(kSubcommands); ++i)
      if (*chosen[i]) return kSubcommands[i].run(a);
  } catch (const CLI::ValidationError& e) {
    std::fprintf(stderr, "vxctl: %s\n", e.what());
    return 2;
  } catch (const ctl::CtlError& e) {
    // An unreachable agent or other whole-run failure thrown from a run function ends with status
    // 1.
    std::fprintf(stderr, "vxctl: %s\n", e.what());
    return 1;
  }
  return 0;
}
