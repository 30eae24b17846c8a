// A hostile controller against the real vxagent (private network
// namespace): commands that never end, floods, huge counts and huge
// records. After each attack the agent is alive, its peak resident memory
// stayed within the device budget, another socket id is answered within a
// second (where the attack leaves the link readable), and the next
// controller is served within 3 s of the hostile one leaving.
#include <poll.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "../link/e2e_common.h"
#include "link/linkmgr.h"
#include "runtime/address.h"
#include "runtime/socketconsts.h"

using namespace e2e;
using agentctl::Command;
using agentctl::Controller;

namespace {

constexpr long kBudgetKb = 64 * 1024;  // peak resident memory of the agent
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif
constexpr uint32_t kAll = 0xFFFFFFFFu;

long vmHwmKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Writes as much of the bytes as the link takes, giving up when it has
// taken nothing for stallMs (the agent stopped reading). Returns the bytes
// written.
size_t pushRaw(int fd, const agentctl::Bytes& bytes, int stallMs) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, stallMs) <= 0) break;
  }
  return off;
}

// One link message per command, announcing the id the first time.
agentctl::Bytes messageFor(uint32_t sid, const Command& cmd, bool announce) {
  agentctl::Message m;
  m.socketId = sid;
  if (announce) m.announcedSocketId = sid;
  m.payload = cmd.encode();
  return agentctl::encodeMessage(m);
}

// A peer thread that writes into a connection as fast as it can until the
// connection fails or it is told to stop.
struct Flooder {
  std::atomic<bool> stop{false};
  std::thread t;
  int fd = -1;
  void start(int connected) {
    fd = connected;
    t = std::thread([this] {
      std::vector<uint8_t> chunk(1 << 16, 0x5A);
      while (!stop) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        if (send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) break;
      }
    });
  }
  ~Flooder() {
    stop = true;
    if (t.joinable()) t.join();
    if (fd >= 0) close(fd);
  }
};

struct Hostile : Agent {
  Controller c;
  uint32_t nextSid = 0;
  long baseKb = 0;  // resident memory before any controller came
  Flooder flooder;  // a peer of the test that floods a connection of the agent

  void SetUp() override {
    Agent::SetUp();
    if (HasFatalFailure()) return;
    baseKb = agent.rssKb();
    connect(c);
  }

  uint32_t sid() { return nextSid++; }

  std::optional<agentctl::Result> call(uint32_t id, const Command& cmd, int ms = 5000) {
    if (!c.sendCmd(id, cmd)) return std::nullopt;
    return c.waitResult(id, ms * SLOW);
  }
  Status callStatus(uint32_t id, const Command& cmd, int ms = 5000) {
    auto r = call(id, cmd, ms);
    return r && r->decodeStatus == E_OK ? r->res.status : E_UNKNOWN;
  }

  // A fresh socket id answers a GetTime within a second.
  bool otherIdAnswered() {
    const double t0 = agentctl::monotonic();
    auto r = call(sid(), Command(CMD_GET_TIME), 1000);
    return r && r->res.status == E_OK && agentctl::monotonic() - t0 < 1.0 * SLOW;
  }

  // The hostile controller leaves; a new one must get a GetTime answered
  // within 3 s.
  void leaveAndCheckNextServed() {
    c.link().close();
    const double t0 = agentctl::monotonic();
    const int ms = 3000 * SLOW;
    Controller next;
    ASSERT_TRUE(next.start("127.0.0.1", agentctl::AGENT_PORT, ms, false)) << agent.out().substr(agent.out().size() / 2);
    Command t(CMD_GET_TIME);
    ASSERT_TRUE(next.sendCmd(0, t));
    const int left = ms - int((agentctl::monotonic() - t0) * 1000);
    auto r = next.waitResult(0, left > 1 ? left : 1);
    ASSERT_TRUE(r) << "not served within 3 s of the hostile controller leaving";
    EXPECT_EQ(r->res.status, E_OK);
    EXPECT_LT(agentctl::monotonic() - t0, 3.0 * SLOW);
  }

  void checkAliveAndWithinBudget() {
    EXPECT_TRUE(agent.running());
    // Under the sanitizers shadow memory makes the figure meaningless. Under
    // the user-mode emulator the process also holds the emulator: its share
    // is what the process had before any controller came.
    if (!kMemoryMeasured) return;
    const long hwm = vmHwmKb(agent.pid());
    const long emulator = SLOW > 1 ? baseKb : 0;
    EXPECT_GT(hwm, 0);
    EXPECT_LT(hwm - emulator, kBudgetKb) << "peak resident memory (KiB), emulator's share " << emulator;
    RecordProperty("peakKiB", int(hwm - emulator));
    std::cout << "peak resident memory " << hwm - emulator << " KiB\n";
  }

  void create(uint32_t id, uint32_t kind) { EXPECT_EQ(callStatus(id, ctl::cmdCreateSocketOf(kind)), E_OK); }
  // A UDP socket id bound to a port of loopback; returns the port.
  uint16_t udpBound(uint32_t id) {
    create(id, SOCK_KIND_UDP4);
    auto b = call(id, ctl::cmdBindOf({INADDR_LOOPBACK, 0}, false));
    EXPECT_TRUE(b && b->res.status == E_OK);
    return b ? b->res.bind.port : 0;
  }
  // A stream socket id connected to the flooder.
  void tcpToFlooder(uint32_t id) {
    uint16_t port = 0;
    peers::Fd lsn = peers::tcpListen(&port, false);
    create(id, SOCK_KIND_TCP4);
    EXPECT_EQ(callStatus(id, ctl::cmdConnectOf({INADDR_LOOPBACK, port})), E_OK);
    flooder.start(accept(lsn.fd, nullptr, nullptr));
  }
};

// ---- the attacks ----

// SendSilent over every 32-bit step count without pacing: it ends at once.
void sendSilentOverEveryStep(Hostile& h) {
  Command ss(CMD_SEND_SILENT);
  ss->sendSilent.stepSize = 1000;
  ss->sendSilent.stepCount = kAll;
  EXPECT_EQ(h.callStatus(h.sid(), ss), E_OK);
}

// SendSilent whose paced steps are too small ever to sleep: it runs for a
// long time beside everything else.
void sendSilentTooFineToSleep(Hostile& h) {
  const uint32_t s = h.sid();
  Command rate(CMD_SET_CONFIG);
  CfgVal* v = cmdSetConfigPush(rate.get(), CFG_DATA_RATE);
  v->dataRate.rate = kAll;
  v->dataRate.totalBytes = kAll;
  v->dataRate.sendBytes = 1;
  ASSERT_EQ(h.callStatus(s, rate), E_OK);
  Command ss(CMD_SEND_SILENT);
  ss->sendSilent.stepSize = 1;
  ss->sendSilent.stepCount = kAll;
  ASSERT_TRUE(h.c.sendCmd(s, ss));
  h.c.serve(200);
}

// A UDP Send repeated 2^32 times on the only socket.
void udpSendForever(Hostile& h) {
  const uint32_t s = h.sid();
  h.create(s, SOCK_KIND_UDP4);
  Command send(CMD_SEND);
  // Nobody listens on port 9: the datagrams go nowhere.
  addressReset(send->send.address, SOCK_DOMAIN_INET);
  addressIp4SetAddrUInt32(send->send.address, INADDR_LOOPBACK);
  addressSetPortUInt16(send->send.address, 9);
  SendPart* p = cmdSendPushPart(send.get(), SEND_PART_DATA);
  const agentctl::Bytes data(64, 0xA5);
  bufAppendMem(&p->data, data.data(), uint32_t(data.size()));
  send->send.sendSize = 64;
  send->send.repeatCount = kAll;
  ASSERT_TRUE(h.c.sendCmd(s, send));
  h.c.serve(200);
}

// An orderly close whose peer never stops sending: the drain goes on.
void orderlyCloseAgainstAFlood(Hostile& h) {
  const uint32_t s = h.sid();
  h.tcpToFlooder(s);
  h.c.serve(100);
  Command close1(CMD_CLOSE_SOCKET);
  close1->closeSocket.closeMode = CLOSE_MODE_GRACEFUL;
  ASSERT_TRUE(h.c.sendCmd(s, close1));
  h.c.serve(200);
}

// Kept bytes reaching past their part, in every part of one datagram: the
// result is what the parts ask for, within the bound of a result.
void keptBytesOfADatagram(Hostile& h) {
  const uint32_t s = h.sid();
  const uint16_t port = h.udpBound(s);
  Command recv(CMD_RECV);
  for (int i = 0; i < 63; ++i) {
    RecvPart* p = cmdRecvPushPart(recv.get(), RECV_PART_VALIDATE);
    p->length = 1024;
    p->payloadType = 3;
    p->keepLength = kAll;
  }
  recv->recv.timeout = 5000;
  ASSERT_TRUE(h.c.sendCmd(s, recv));
  h.c.serve(100);
  peers::udpSendTo(peers::udpSocket().fd, port, agentctl::Bytes(63 * 1024, 0x33));
  auto r = h.c.waitResult(s, 5000 * SLOW);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->res.status, E_OK);
  ASSERT_EQ(r->res.recv.parts.count, 63u);
  EXPECT_EQ(bufGetLength(&r->res.recv.parts.items[62].data), 1024u);
}

// A stream receive of many small parts, each keeping everything after it:
// refused before anything is received.
void keptBytesOfAStream(Hostile& h) {
  const uint32_t s = h.sid();
  h.tcpToFlooder(s);
  Command recv(CMD_RECV);
  for (int i = 0; i < 4096; ++i) {
    RecvPart* p = cmdRecvPushPart(recv.get(), RECV_PART_VALIDATE);
    p->length = 1024;
    p->payloadType = 3;
    p->keepLength = kAll;
  }
  recv->recv.timeout = 5000;
  EXPECT_EQ(h.callStatus(s, recv), E_MSGSIZE);
}

// A Loop of GetTime from a controller that stops reading its results, then
// reads for a while (results flow again, another id is answered), then
// stops again and leaves.
void resultsNobodyReads(Hostile& h) {
  Command loop(CMD_LOOP);
  loop->loop.repeatCount = kAll;
  cmdInit(cmdLoopPush(loop.get()), CMD_GET_TIME);
  const uint32_t s = h.sid();
  ASSERT_TRUE(h.c.link().sendRaw(messageFor(s, loop, true)));
  auto idle = [&](int ms) {
    for (int i = 0; i < ms / 100; ++i) {
      usleep(100000);
      h.c.clock().serve();
      h.agent.pump();
    }
  };
  idle(2000);
  size_t got = 0;
  const double t0 = agentctl::monotonic();
  while (agentctl::monotonic() - t0 < 1.0 * SLOW && h.c.waitMessage(200)) ++got;
  EXPECT_GT(got, 10000u) << "results flow again once the controller reads";
  EXPECT_TRUE(h.otherIdAnswered());
  idle(1000);
}

// Background receives nobody fetches, 64 KiB each.
void backgroundResultsNobodyFetches(Hostile& h) {
  const uint32_t s = h.sid();
  const uint16_t port = h.udpBound(s);
  Command rp(CMD_RECV_PERSISTENT);
  cmdRecvPushPart(rp.get(), RECV_PART_DATA)->length = 65507;
  ASSERT_EQ(h.callStatus(s, rp), E_OK);
  peers::Fd u = peers::udpSocket();
  const agentctl::Bytes big(65507, 0x77);
  for (int i = 0; i < 1500; ++i) {
    peers::udpSendTo(u.fd, port, big);
    h.c.serve(1);  // one at a time, so the socket does not drop them
  }
  h.c.serve(200);
}

// Socket ids 0, 1, 2, ... announced with a GetTime each, without end: the
// agent refuses the id beyond its bound by dropping the link, and its
// trace file gets a few accounts, not one per id.
void everMoreSocketIds(Hostile& h) {
  Command t(CMD_GET_TIME, false);
  uint32_t id = 0;
  for (bool dropped = false; id < 70000 && !dropped;) {
    agentctl::Bytes batch;
    for (int i = 0; i < 1000; ++i, ++id) {
      agentctl::Bytes m = messageFor(id, t, true);
      batch.insert(batch.end(), m.begin(), m.end());
    }
    dropped = pushRaw(h.c.link().fd(), batch, 2000 * SLOW) < batch.size();
    h.c.serve(1);
    dropped = dropped || h.c.link().peerClosed();
  }
  EXPECT_TRUE(h.c.waitClosed(5000 * SLOW)) << "refused after " << id << " ids";
  EXPECT_NE(h.agent.waitFor("Clk-Sync: End\n", 5000 * SLOW), npos);
  const std::string trace = h.agent.trace();
  EXPECT_NE(trace.find("Last error: E_NORESOURCES\nFunction: sockIdMgrSidNewRemote\n"), npos) << trace;
  EXPECT_LT(trace.size(), 4096u) << trace;
}

// A SetSockOpt as large as a message may be, of multicast options without
// addresses: refused for its entries, not decoded into memory.
void hugeSetSockOpt(Hostile& h) {
  const uint32_t s = h.sid();
  h.create(s, SOCK_KIND_UDP4);
  Command opt(CMD_SET_SOCK_OPT);
  const uint32_t options = (LINK_MGR_MAX_MSG_LENGTH - 64) / 7;  // 7 bytes each
  for (uint32_t i = 0; i < options; ++i) ASSERT_NE(cmdSetSockOptPush(opt.get(), SOCK_OPT_MCAST_JOIN), nullptr);
  agentctl::Bytes m = messageFor(s, opt, false);
  ASSERT_LE(m.size(), LINK_MGR_MAX_MSG_LENGTH);
  ASSERT_GT(m.size(), LINK_MGR_MAX_MSG_LENGTH - 1024);
  ASSERT_EQ(pushRaw(h.c.link().fd(), m, 5000 * SLOW), m.size());
  auto r = h.c.waitResult(s, 10000 * SLOW);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->res.type, uint32_t(CMD_SET_SOCK_OPT));
  EXPECT_EQ(r->res.status, E_MSGSIZE);
}

// Commands flooding one socket id while it sleeps: the agent stops reading,
// and gives up the link when they keep it from reading.
void commandsFloodASleepingId(Hostile& h) {
  const uint32_t s = h.sid();
  Command sleep(CMD_SLEEP);
  sleep->sleep.duration = kAll;
  ASSERT_TRUE(h.c.sendCmd(s, sleep));
  Command sp(CMD_SET_PAYLOAD);
  sp->setPayload.payloadType = 1;
  const agentctl::Bytes pat(60000, 0x42);
  bufAppendMem(&sp->setPayload.payload, pat.data(), uint32_t(pat.size()));
  agentctl::Bytes one = messageFor(s, sp, false), batch;
  for (int i = 0; i < 64; ++i) batch.insert(batch.end(), one.begin(), one.end());
  for (int i = 0; i < 4000; ++i)
    if (pushRaw(h.c.link().fd(), batch, 1000 * SLOW) < batch.size()) break;
  EXPECT_TRUE(h.c.waitClosed(5000 * SLOW));
  EXPECT_NE(h.agent.waitFor("Clk-Sync: End\n", 5000 * SLOW), npos);
  EXPECT_NE(h.agent.trace().find("Last error: E_NORESOURCES\nFunction: linkMgrPausedState\n"), npos) << h.agent.trace();
}

// The largest messages the link takes, one after another on many ids.
void largestMessagesOnManyIds(Hostile& h) {
  Command sp(CMD_SET_PAYLOAD);
  sp->setPayload.payloadType = 1;
  const agentctl::Bytes pat(LINK_MGR_MAX_MSG_LENGTH - 64, 0x24);
  bufAppendMem(&sp->setPayload.payload, pat.data(), uint32_t(pat.size()));
  for (int i = 0; i < 12; ++i) {
    agentctl::Bytes m = messageFor(h.sid(), sp, true);
    ASSERT_EQ(pushRaw(h.c.link().fd(), m, 3000 * SLOW), m.size());
    h.c.serve(1);
  }
  for (uint32_t id = 0; id < 12; ++id) {
    auto r = h.c.waitResult(id, 5000 * SLOW);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->res.status, E_OK);
  }
}

struct Attack {
  const char* name;
  void (*run)(Hostile&);
  bool linkStaysReadable;  // then another socket id must be answered within 1 s
};

const Attack kAttacks[] = {
    {"SendSilentOverEveryStepWithoutPacing", sendSilentOverEveryStep, true},
    {"SendSilentWithStepsTooFineToSleep", sendSilentTooFineToSleep, true},
    {"UdpSendRepeatedForeverOnTheOnlySocket", udpSendForever, true},
    {"OrderlyCloseAgainstAPeerThatKeepsSending", orderlyCloseAgainstAFlood, true},
    {"KeptBytesOfEveryPartOfADatagram", keptBytesOfADatagram, true},
    {"KeptBytesOfEveryPartOfAStreamReceive", keptBytesOfAStream, true},
    {"ResultsOfAnEndlessLoopNobodyReads", resultsNobodyReads, false},
    {"LargeBackgroundResultsNobodyFetches", backgroundResultsNobodyFetches, true},
    {"EverMoreSocketIds", everMoreSocketIds, false},
    {"HugeSetSockOpt", hugeSetSockOpt, true},
    {"CommandsFloodingASleepingSocketId", commandsFloodASleepingId, false},
    {"LargestMessagesOnManyIds", largestMessagesOnManyIds, true},
};

struct HostileController : Hostile, ::testing::WithParamInterface<Attack> {};

TEST_P(HostileController, AgentStaysLiveWithinItsBudgetAndServesTheNext) {
  GetParam().run(*this);
  if (HasFatalFailure()) return;
  if (GetParam().linkStaysReadable) {
    EXPECT_TRUE(otherIdAnswered()) << "another socket id within a second";
  }
  leaveAndCheckNextServed();
  checkAliveAndWithinBudget();
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostileController, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& i) { return std::string(i.param.name); });

}  // namespace
