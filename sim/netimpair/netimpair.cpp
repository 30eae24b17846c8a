// netimpair: a path with known impairments, for machines whose kernel has
// no netem. Forwards every frame between two interfaces (packet sockets,
// offload metadata kept), and applies delay, jitter, loss and reordering
// from a seeded generator to the IPv4 frames that match, per direction.
// Writes one JSON line per impaired frame: what was done to it and when.
#include <arpa/inet.h>
#include <getopt.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "impair.h"

using namespace netimpair;

namespace {

// struct virtio_net_hdr, which PACKET_VNET_HDR puts before every frame (its
// header is not C++): flags, gso_type, hdr_len, gso_size, csum_start,
// csum_offset. The frames pass with it unchanged.
constexpr size_t kVnetLen = 10;
// Room for the largest offloaded frame the kernel passes (64 KiB of IP
// packet) plus link headers.
constexpr size_t kFrameMax = 65536 + 64;
// Frames read from one socket before due releases are looked at again.
constexpr int kReadBatch = 32;

struct Options {
  std::string ifName[2];
  std::string settings[2];
  uint64_t seed = 1;
  Match match;
  std::string logPath;
  size_t limit = 100000;
  size_t head = 32;
  bool realtime = false;
  int64_t spinNs = 100000;
};

const char* const kDirName[2] = {"ab", "ba"};

[[noreturn]] void usage(const char* prog, int status) {
  std::FILE* out = status == 0 ? stdout : stderr;
  std::fprintf(out,
               "Usage: %s [OPTION]... IF_A IF_B\n"
               "Forwards frames between IF_A and IF_B; impairs the matching IPv4 frames.\n\n"
               "  -a, --ab SETTINGS    impairment of frames from IF_A to IF_B\n"
               "  -b, --ba SETTINGS    impairment of frames from IF_B to IF_A\n"
               "  -s, --seed N         seed of the generators (default 1)\n"
               "  -m, --match WHAT     frames impaired: ipv4, udp (default) or udp:PORT[,PORT]...\n"
               "  -l, --log FILE       write one JSON line per impaired frame to FILE\n"
               "  -H, --head N         payload bytes logged per frame (default 32, at most 256)\n"
               "  -q, --limit N        frames held at once, per direction (default 100000)\n"
               "  -r, --realtime       run under SCHED_FIFO for release accuracy\n"
               "  -w, --spin US        wake this early and spin to each release (default 100)\n"
               "  -h, --help           show this help\n\n"
               "SETTINGS: comma-separated delay=MS, jitter=MS (sigma, normal), loss=P (0..1),\n"
               "drop=N[:N]... (frame numbers from 1), reorder=P, hold=MS (default 10).\n",
               prog);
  std::exit(status);
}

// ---------------------------------------------------------------- clocks

int64_t clockNs(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// CLOCK_REALTIME minus CLOCK_MONOTONIC, read between two monotonic
// readings, the tightest of a few tries: a preemption between two plain
// reads would shift every conversion by its length.
int64_t realOffset() {
  int64_t best = 0, bestGap = INT64_MAX;
  for (int i = 0; i < 4 && bestGap > 2000; i++) {
    int64_t m1 = clockNs(CLOCK_MONOTONIC);
    int64_t r = clockNs(CLOCK_REALTIME);
    int64_t m2 = clockNs(CLOCK_MONOTONIC);
    if (m2 - m1 < bestGap) {
      bestGap = m2 - m1;
      best = r - (m1 + bestGap / 2);
    }
  }
  return best;
}

// ---------------------------------------------------------------- sockets

// A packet socket on one interface: every frame in and out, with the
// virtio header that carries checksum and segmentation offload state, so
// that partial checksums and large segments cross like on a bridge.
int openPort(const std::string& name, std::string& error) {
  unsigned ifindex = if_nametoindex(name.c_str());
  if (ifindex == 0) {
    error = "no interface " + name + ": " + std::strerror(errno);
    return -1;
  }
  // Protocol 0 until bound, so that no frame of another interface gets in.
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  int big = 8 << 20;
  packet_mreq mr{};
  mr.mr_ifindex = int(ifindex);
  mr.mr_type = PACKET_MR_PROMISC;
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = int(ifindex);
  const char* what = nullptr;
  if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0) {
    what = "PACKET_VNET_HDR";
  } else if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) {
    what = "SO_TIMESTAMPNS";
  } else if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0 &&
             setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big) != 0) {
    what = "SO_RCVBUF";
  } else if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    what = "bind";
  } else if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
    what = "PACKET_MR_PROMISC";
  }
  if (what) {
    error = name + ": " + what + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  // Our own transmissions are not input (checked per frame as well).
  setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  return fd;
}

// ---------------------------------------------------------------- frames

// A frame held for later release; `bytes` is the virtio header and the
// frame as received.
struct Held {
  int64_t dueMono;
  uint64_t seq;  // arrival order: ties leave in it
  int dir;
  Decision d;
  int64_t arrivalReal;
  std::vector<uint8_t> bytes;
};

struct Later {
  bool operator()(const Held& a, const Held& b) const {
    return a.dueMono != b.dueMono ? a.dueMono > b.dueMono : a.seq > b.seq;
  }
};

struct Stats {
  uint64_t impaired = 0, sent = 0, lost = 0, overflow = 0, failed = 0, passed = 0;
};

struct Sim {
  Options opt;
  int fd[2] = {-1, -1};
  Direction dir[2];
  Stats stats[2];
  std::vector<Held> queue;  // a heap under Later: the next release first
  size_t held[2] = {0, 0};
  uint64_t seq = 0;
  std::FILE* log = nullptr;
  bool logDirty = false;
  std::vector<uint8_t> rx = std::vector<uint8_t>(kVnetLen + kFrameMax);
};

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

std::string ipText(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

std::string endpoint(const FrameInfo& fi, bool src) {
  std::string s = ipText(src ? fi.src : fi.dst);
  if (fi.hasPorts) s += ":" + std::to_string(src ? fi.srcPort : fi.dstPort);
  return s;
}

std::string timeText(int64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64 ".%06" PRId64, ns / 1000000000, ns % 1000000000 / 1000);
  return buf;
}

// What became of an impaired frame.
enum Fate { Sent, Lost, Overflow, Failed, Unsent };
const char* const kFateName[] = {"sent", "lost", "overflow", "failed", "unsent"};

// One ground-truth line. Lost: by loss or drop; Overflow: the queue was
// full; Failed: the send failed; Unsent: still held at exit.
void logFrame(Sim& s, int dir, const Decision& d, Fate fate, int64_t arrivalReal, int64_t releaseReal, double lateUs,
              const uint8_t* frame, size_t len) {
  if (!s.log) return;
  FrameInfo fi = classifyFrame({frame, len});
  std::string line = "{\"dir\":\"" + std::string(kDirName[dir]) + "\",\"n\":" + std::to_string(d.n) + ",\"fate\":\"" +
                     kFateName[fate] + "\",\"arrival\":" + timeText(arrivalReal);
  char num[64];
  if (fate != Lost && fate != Overflow) {
    std::snprintf(num, sizeof num, "%.3f", d.delayMs);
    line += std::string(",\"delay\":") + num + ",\"held\":" + (d.held ? "true" : "false");
  } else {
    line += ",\"delay\":null,\"held\":false";
  }
  if (fate == Sent) {
    std::snprintf(num, sizeof num, "%.1f", lateUs);
    line += ",\"release\":" + timeText(releaseReal) + ",\"late_us\":" + num;
  } else {
    line += ",\"release\":null,\"late_us\":null";
  }
  line += ",\"proto\":" + std::to_string(fi.proto) + ",\"src\":\"" + endpoint(fi, true) + "\",\"dst\":\"" +
          endpoint(fi, false) + "\",\"len\":" + std::to_string(fi.payloadLen) + ",\"head\":\"";
  size_t n = std::min(fi.payloadLen, s.opt.head);
  for (size_t i = 0; i < n; i++) {
    std::snprintf(num, sizeof num, "%02x", frame[fi.payloadOffset + i]);
    line += num;
  }
  line += "\"}\n";
  std::fputs(line.c_str(), s.log);
  s.logDirty = true;
}

bool sendFrame(Sim& s, int out, const uint8_t* bytes, size_t len) {
  for (;;) {
    if (send(s.fd[out], bytes, len, 0) == ssize_t(len)) return true;
    if (errno != EINTR) return false;
  }
}

void release(Sim& s) {
  for (;;) {
    if (s.queue.empty() || s.queue.front().dueMono > clockNs(CLOCK_MONOTONIC)) return;
    std::pop_heap(s.queue.begin(), s.queue.end(), Later());
    Held h = std::move(s.queue.back());
    s.queue.pop_back();
    s.held[h.dir]--;
    // The release time is when the frame is handed to the kernel: on a
    // veth pair the send itself already runs the receiver's input path.
    int64_t sentMono = clockNs(CLOCK_MONOTONIC);
    int64_t sentReal = sentMono + realOffset();
    bool ok = sendFrame(s, 1 - h.dir, h.bytes.data(), h.bytes.size());
    (ok ? s.stats[h.dir].sent : s.stats[h.dir].failed)++;
    logFrame(s, h.dir, h.d, ok ? Sent : Failed, h.arrivalReal, sentReal, double(sentMono - h.dueMono) / 1000.0,
             h.bytes.data() + kVnetLen, h.bytes.size() - kVnetLen);
  }
}

// Reads up to a batch of frames from side `in`; forwards the others at
// once and decides the fate of the matching ones.
void receive(Sim& s, int in) {
  for (int i = 0; i < kReadBatch; i++) {
    sockaddr_ll from{};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(timespec))];
    iovec iov{s.rx.data(), s.rx.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t r = recvmsg(s.fd[in], &mh, MSG_DONTWAIT | MSG_TRUNC);
    if (r < 0) return;
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    if (size_t(r) > s.rx.size() || size_t(r) < kVnetLen) continue;  // cannot be whole: the kernel lost it too
    size_t len = size_t(r);
    const uint8_t* frame = s.rx.data() + kVnetLen;
    FrameInfo fi = classifyFrame({frame, len - kVnetLen});
    if (!frameMatches(s.opt.match, fi)) {
      if (sendFrame(s, 1 - in, s.rx.data(), len)) s.stats[in].passed++;
      continue;
    }
    // Delays count from the kernel's receive time stamp, so a late read
    // does not add to them.
    int64_t nowMono = clockNs(CLOCK_MONOTONIC);
    int64_t offset = realOffset();
    int64_t arrivalMono = nowMono;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        int64_t k = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        if (k - offset <= nowMono && k - offset > nowMono - 1000000000) arrivalMono = k - offset;
      }
    }
    int64_t arrivalReal = arrivalMono + offset;
    Stats& st = s.stats[in];
    st.impaired++;
    Decision d = directionNext(s.dir[in]);
    if (d.lost) {
      st.lost++;
      logFrame(s, in, d, Lost, arrivalReal, 0, 0, frame, len - kVnetLen);
      continue;
    }
    if (s.held[in] >= s.opt.limit) {
      st.overflow++;
      logFrame(s, in, d, Overflow, arrivalReal, 0, 0, frame, len - kVnetLen);
      continue;
    }
    int64_t due = arrivalMono + int64_t(d.delayMs * 1e6);
    s.queue.push_back(Held{due, s.seq++, in, d, arrivalReal, std::vector<uint8_t>(s.rx.begin(), s.rx.begin() + r)});
    std::push_heap(s.queue.begin(), s.queue.end(), Later());
    s.held[in]++;
  }
}

int run(Sim& s) {
  sigset_t block, orig;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGHUP);
  sigprocmask(SIG_BLOCK, &block, &orig);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sigdelset(&orig, SIGTERM);
  sigdelset(&orig, SIGINT);
  sigdelset(&orig, SIGHUP);

  std::printf("netimpair: forwarding %s <-> %s\n", s.opt.ifName[0].c_str(), s.opt.ifName[1].c_str());
  std::fflush(stdout);
  pollfd pfd[2] = {{s.fd[0], POLLIN, 0}, {s.fd[1], POLLIN, 0}};
  int status = 0;
  while (!g_stop && status == 0) {
    release(s);
    timespec ts{};
    timespec* timeout = nullptr;
    if (!s.queue.empty()) {
      int64_t wait = s.queue.front().dueMono - clockNs(CLOCK_MONOTONIC);
      // A timed wake-up comes late by the scheduler's latency (tens of
      // microseconds, more under load): wake that much early and spin.
      if (wait <= s.opt.spinNs) {
        while (clockNs(CLOCK_MONOTONIC) < s.queue.front().dueMono) {}
        continue;
      }
      wait -= s.opt.spinNs;
      ts.tv_sec = wait / 1000000000;
      ts.tv_nsec = wait % 1000000000;
      timeout = &ts;
    }
    // Log writes wait for a quiet moment: never just before a release.
    if (s.logDirty && (!timeout || ts.tv_sec > 0 || ts.tv_nsec > 2000000)) {
      std::fflush(s.log);
      s.logDirty = false;
    }
    int n = ppoll(pfd, 2, timeout, &orig);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "netimpair: ppoll: %s\n", std::strerror(errno));
      status = 1;
    }
    for (int i = 0; i < 2 && n > 0; i++) {
      if (pfd[i].revents & POLLIN) receive(s, i);
      if (pfd[i].revents & (POLLERR | POLLNVAL)) {
        // The interface went down or away (the socket error says which).
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s.fd[i], SOL_SOCKET, SO_ERROR, &err, &len);
        std::fprintf(stderr, "netimpair: %s: %s\n", s.opt.ifName[i].c_str(), std::strerror(err));
        status = 1;
      }
    }
  }
  // Frames still held are accounted for, in release order.
  std::sort_heap(s.queue.begin(), s.queue.end(), Later());
  for (auto h = s.queue.rbegin(); h != s.queue.rend(); ++h)
    logFrame(s, h->dir, h->d, Unsent, h->arrivalReal, 0, 0, h->bytes.data() + kVnetLen, h->bytes.size() - kVnetLen);
  for (int i = 0; i < 2; i++) {
    const Stats& st = s.stats[i];
    std::printf("netimpair: %s impaired %" PRIu64 ", sent %" PRIu64 ", lost %" PRIu64 ", overflow %" PRIu64
                ", failed %" PRIu64 ", unsent %zu; passed %" PRIu64 "\n",
                kDirName[i], st.impaired, st.sent, st.lost, st.overflow, st.failed,
                size_t(st.impaired - st.sent - st.lost - st.overflow - st.failed), st.passed);
  }
  return status;
}

template <typename T>
bool parseNumber(const char* s, T lo, T hi, T& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 0);
  if (errno || end == s || *end || *s == '-' || v < uint64_t(lo) || v > uint64_t(hi)) return false;
  out = T(v);
  return true;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  static const option longOpts[] = {
      {"ab", required_argument, nullptr, 'a'},
      {"ba", required_argument, nullptr, 'b'},
      {"seed", required_argument, nullptr, 's'},
      {"match", required_argument, nullptr, 'm'},
      {"log", required_argument, nullptr, 'l'},
      {"head", required_argument, nullptr, 'H'},
      {"limit", required_argument, nullptr, 'q'},
      {"realtime", no_argument, nullptr, 'r'},
      {"spin", required_argument, nullptr, 'w'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::string err;
  Impairment probe;
  int c;
  while ((c = getopt_long(argc, argv, "a:b:s:m:l:H:q:rw:h", longOpts, nullptr)) != -1) {
    bool ok = true;
    switch (c) {
      case 'a':
      case 'b':
        o.settings[c == 'a' ? 0 : 1] = optarg;
        ok = parseImpairment(optarg, probe, err);
        break;
      case 's': ok = parseNumber<uint64_t>(optarg, 0, UINT64_MAX, o.seed); break;
      case 'm': ok = parseMatch(optarg, o.match, err); break;
      case 'l': o.logPath = optarg; break;
      case 'H': ok = parseNumber<size_t>(optarg, 0, 256, o.head); break;
      case 'q': ok = parseNumber<size_t>(optarg, 1, 10000000, o.limit); break;
      case 'r': o.realtime = true; break;
      case 'w':
        ok = parseNumber<int64_t>(optarg, 0, 10000, o.spinNs);
        o.spinNs *= 1000;
        break;
      case 'h': usage(argv[0], 0);
      default: usage(argv[0], 2);
    }
    if (!ok) {
      if (err.empty()) err = std::string("bad value '") + optarg + "'";
      std::fprintf(stderr, "netimpair: %s\n", err.c_str());
      std::exit(2);
    }
  }
  if (optind != argc - 2) usage(argv[0], 2);
  o.ifName[0] = argv[optind];
  o.ifName[1] = argv[optind + 1];
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Sim s;
  s.opt = parseOptions(argc, argv);
  for (int i = 0; i < 2; i++) {
    Impairment imp;
    std::string err;
    parseImpairment(s.opt.settings[i], imp, err);
    directionInit(s.dir[i], imp, s.opt.seed, unsigned(i));
  }
  // Wake-ups exactly when asked: timer slack would add up to 50 us.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  if (s.opt.realtime) {
    sched_param sp{};
    sp.sched_priority = 10;
    if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
      std::fprintf(stderr, "netimpair: SCHED_FIFO: %s (going on without)\n", std::strerror(errno));
  }
  for (int i = 0; i < 2; i++) {
    std::string err;
    s.fd[i] = openPort(s.opt.ifName[i], err);
    if (s.fd[i] < 0) {
      std::fprintf(stderr, "netimpair: %s\n", err.c_str());
      return 1;
    }
  }
  if (!s.opt.logPath.empty()) {
    s.log = std::fopen(s.opt.logPath.c_str(), "w");
    if (!s.log) {
      std::fprintf(stderr, "netimpair: %s: %s\n", s.opt.logPath.c_str(), std::strerror(errno));
      return 1;
    }
  }
  int status = run(s);
  if (s.log && std::fclose(s.log) != 0) {
    std::fprintf(stderr, "netimpair: %s: %s\n", s.opt.logPath.c_str(), std::strerror(errno));
    status = 1;
  }
  for (int fd : s.fd) close(fd);
  return status;
}
