// /init of the emulated device (qemu-system-mips, malta board, big-endian).
//
// Mounts the kernel's file systems, names the network card en0 (a MoCA-like
// name: quorhwtst takes names with "en" for network interfaces) and brings it
// up as user-mode networking expects it (10.0.2.15/24, gateway 10.0.2.2),
// then runs the checks that
// need the device's own kernel: ethdbg loaded with its test register block,
// the MoCA tools against quord, quorhwtst against the preloaded chip
// simulator. Then it starts vxagent for the host to drive, and powers off
// when a line "poweroff" arrives on the console.
//
// No shell: every program is started with fork/execve. Results are lines
// on the console, for the host to judge (tests/device/device_test.py):
//   ethdbg-test: ...                    as tests/kmod/init.sh prints them
//   device-test: run NAME: ARGV         a program started
//   device-test: out NAME: TEXT         its standard output, one line each,
//   device-test: err NAME: TEXT         standard error; TEXT is escaped
//                                       (\\, \n, \r, \t, \xHH) so the bytes
//                                       are exact whatever the console does
//   device-test: exit NAME: STATUS      exit status, "signal N" or "timeout"
//   device-test: ...                    everything else (set-up, agent, power)
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/reboot.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kEntry = "/proc/eth_flow_control";
constexpr const char* kModule = "/lib/modules/ethdbg.ko";
constexpr const char* kSimNode = "/tmp/hwsim/vemo";  // a node path must not contain "en"
constexpr const char* kNetIf = "en0";                // the card, renamed from eth0
constexpr const char* kMocaIf = kNetIf;              // quord serves the real interface: discovery finds it
constexpr int kStepSeconds = 120;                    // TCG on a busy machine is slow; a hang still ends

void out(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(1, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void say(const std::string& s) { out("device-test: " + s + "\n"); }
void ethSay(const std::string& s) { out("ethdbg-test: " + s + "\n"); }
std::string err(const char* what) { return std::string(what) + " failed: " + std::strerror(errno); }

void sleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

std::string readFile(const char* path) {
  std::string s;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

bool writeFile(const char* path, std::string_view data) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && !data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    ok = n > 0;
    if (ok) data.remove_prefix(static_cast<size_t>(n));
  }
  return close(fd) == 0 && ok;
}

// --- set-up -------------------------------------------------------------------

void mountAll() {
  struct M {
    const char *src, *dir, *type;
  };
  for (M m : {M{"proc", "/proc", "proc"}, M{"sysfs", "/sys", "sysfs"}, M{"devtmpfs", "/dev", "devtmpfs"},
              M{"tmpfs", "/tmp", "tmpfs"}}) {
    if (mount(m.src, m.dir, m.type, 0, nullptr) != 0) say(std::string("mount ") + m.dir + " " + err("mount"));
  }
}

bool setAddr(int s, const char* ifname, unsigned long req, const char* ip) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  auto* a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a->sin_addr);
  return ioctl(s, req, &ifr) == 0;
}

bool linkUp(int s, const char* ifname) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  return ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
}

void network() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return say("net " + err("socket"));
  if (!linkUp(s, "lo")) say("net lo " + err("SIOCSIFFLAGS"));
  ifreq ren{};
  std::strncpy(ren.ifr_name, "eth0", IFNAMSIZ - 1);
  std::strncpy(ren.ifr_newname, kNetIf, IFNAMSIZ - 1);
  if (ioctl(s, SIOCSIFNAME, &ren) != 0) say("net eth0 " + err("SIOCSIFNAME"));
  if (!setAddr(s, kNetIf, SIOCSIFADDR, "10.0.2.15")) say(std::string("net ") + kNetIf + " " + err("SIOCSIFADDR"));
  if (!setAddr(s, kNetIf, SIOCSIFNETMASK, "255.255.255.0"))
    say(std::string("net ") + kNetIf + " " + err("SIOCSIFNETMASK"));
  if (!linkUp(s, kNetIf)) say(std::string("net ") + kNetIf + " " + err("SIOCSIFFLAGS"));
  rtentry rt{};
  auto* gw = reinterpret_cast<sockaddr_in*>(&rt.rt_gateway);
  gw->sin_family = AF_INET;
  inet_pton(AF_INET, "10.0.2.2", &gw->sin_addr);
  reinterpret_cast<sockaddr_in*>(&rt.rt_dst)->sin_family = AF_INET;
  reinterpret_cast<sockaddr_in*>(&rt.rt_genmask)->sin_family = AF_INET;
  rt.rt_flags = RTF_UP | RTF_GATEWAY;
  if (ioctl(s, SIOCADDRT, &rt) != 0) say("net route " + err("SIOCADDRT"));
  close(s);
  say(std::string("net ") + kNetIf + " 10.0.2.15/24 via 10.0.2.2");
}

// --- programs -------------------------------------------------------------------

const char* const kEnv[] = {"PATH=/usr/sbin:/usr/bin", "HOME=/tmp", nullptr};
const char* const kSimEnv[] = {"PATH=/usr/sbin:/usr/bin", "HOME=/tmp", "LD_PRELOAD=/usr/lib/vexil/libhwsim.so",
                               nullptr};

// Starts argv in /tmp with stdin from /dev/null and stdout/stderr to the
// given descriptors (-1: the console).
pid_t spawn(const std::vector<const char*>& argv, const char* const* env, int outFd, int errFd) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) dup2(null, 0);
  if (outFd >= 0) dup2(outFd, 1);
  if (errFd >= 0) dup2(errFd, 2);
  if (chdir("/tmp") != 0) _exit(126);
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  execve(args[0], args.data(), const_cast<char* const*>(env));
  dprintf(2, "execve %s: %s\n", args[0], std::strerror(errno));
  _exit(127);
}

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Waits up to `seconds` for pid; returns its wait status, or -1 after
// killing it when the time ran out (or it cannot be waited for).
int waitFor(pid_t pid, int seconds) {
  if (pid < 0) return -1;
  for (double end = now() + seconds; now() < end; sleepMs(10)) {
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (r < 0 && errno != EINTR) {
      say("waitpid " + err("waitpid"));
      return -1;
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

std::string escaped(std::string_view s) {
  std::string e;
  for (unsigned char c : s) {
    switch (c) {
      case '\\': e += "\\\\"; break;
      case '\n': e += "\\n"; break;
      case '\r': e += "\\r"; break;
      case '\t': e += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          e += static_cast<char>(c);
        } else {
          char h[5];
          std::snprintf(h, sizeof h, "\\x%02x", c);
          e += h;
        }
    }
  }
  return e;
}

void report(const std::string& name, const char* stream, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    say(std::string(stream) + " " + name + ": " + escaped(std::string_view(text).substr(at, end - at)));
    at = end;
  }
}

struct Step {
  const char* name;
  std::vector<const char*> argv;
  bool sim = false;  // with the chip simulator preloaded
};

// Runs one step to its end and reports its output and exit status.
void run(const Step& step) {
  std::string line = "run " + std::string(step.name) + ":";
  for (const char* a : step.argv) line += std::string(" ") + a;
  say(line);
  int o = open("/tmp/.step.out", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int e = open("/tmp/.step.err", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int st = waitFor(spawn(step.argv, step.sim ? kSimEnv : kEnv, o, e), kStepSeconds);
  close(o);
  close(e);
  report(step.name, "out", readFile("/tmp/.step.out"));
  report(step.name, "err", readFile("/tmp/.step.err"));
  std::string status = st < 0            ? "timeout"
                       : WIFEXITED(st)   ? std::to_string(WEXITSTATUS(st))
                       : WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st))
                                         : "?";
  say("exit " + std::string(step.name) + ": " + status);
}

// --- ethdbg ----------------------------------------------------------------------

// The kernel log without the "<level>" prefixes.
std::vector<std::string> kernelLog() {
  int size = klogctl(10 /* SYSLOG_ACTION_SIZE_BUFFER */, nullptr, 0);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 1u << 17, '\0');
  int n = klogctl(3 /* SYSLOG_ACTION_READ_ALL */, buf.data(), static_cast<int>(buf.size()));
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < buf.size()) {
    size_t nl = buf.find('\n', at);
    if (nl == std::string::npos) nl = buf.size();
    std::string l = buf.substr(at, nl - at);
    if (l.size() > 2 && l[0] == '<') {
      size_t gt = l.find('>');
      if (gt != std::string::npos) l.erase(0, gt + 1);
    }
    lines.push_back(l);
    at = nl + 1;
  }
  return lines;
}

// Reads the entry, then reports the bytes read, how many register lines the
// kernel log holds, and the last two register values logged.
void ethdbgStep(const char* name) {
  size_t bytes = readFile(kEntry).size();
  int logged = 0;
  std::vector<std::string> values;
  for (const std::string& l : kernelLog()) {
    if (l.find("ATH_GE0_BASE:") != std::string::npos) logged++;
    // "ATH_GE0_BASE:0x" or "ATH_GE1_BASE:0x", then lower-case hex digits
    for (size_t at = l.find("ATH_GE"); at != std::string::npos; at = l.find("ATH_GE", at + 1)) {
      std::string_view v = std::string_view(l).substr(at);
      if (v.size() <= 15 || (v[6] != '0' && v[6] != '1') || v.substr(7, 8) != "_BASE:0x") continue;
      size_t end = 15;
      while (end < v.size() && ((v[end] >= '0' && v[end] <= '9') || (v[end] >= 'a' && v[end] <= 'f'))) end++;
      if (end > 15) values.emplace_back(v.substr(0, end));
    }
  }
  std::string last;
  for (size_t i = values.size() > 2 ? values.size() - 2 : 0; i < values.size(); i++) last += values[i] + " ";
  ethSay(std::string("step ") + name + " read=" + std::to_string(bytes) + " logged=" + std::to_string(logged) + " " +
         last);
}

void ethdbgWrite(const char* name, std::string_view data) {
  int fd = open(kEntry, O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0;
  while (ok && !data.empty()) {  // the entry takes one byte per call
    ssize_t n = write(fd, data.data(), data.size());
    ok = n > 0;
    if (ok) data.remove_prefix(static_cast<size_t>(n));
  }
  if (fd >= 0 && close(fd) != 0) ok = false;
  ethSay(std::string("write ") + name + " status=" + (ok ? "0" : "1"));
  ethdbgStep(name);
}

std::string modeString(mode_t m) {
  std::string s = S_ISREG(m) ? "-" : "?";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) s += (m & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

void ethdbg() {
  int fd = open(kModule, O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && syscall(SYS_finit_module, fd, "test_regs=1", 0) == 0) {
    ethSay("loaded");
  } else {
    ethSay("insmod " + err("finit_module"));
  }
  if (fd >= 0) close(fd);
  struct stat st;
  ethSay(stat(kEntry, &st) == 0 ? "entry " + modeString(st.st_mode) + " " + kEntry : "entry " + err("stat"));
  ethdbgStep("initial");
  ethdbgWrite("1", "1");
  ethdbgWrite("0", "0");
  ethdbgWrite("2", "2");
  ethdbgWrite("1nl", "1\n");
  ethSay("dmesg begin");
  for (const std::string& l : kernelLog()) out(l + "\n");
  ethSay("dmesg end");
  ethSay(syscall(SYS_delete_module, "ethdbg", O_NONBLOCK) == 0 ? "unloaded" : "rmmod " + err("delete_module"));
  ethSay(access(kEntry, F_OK) == 0 ? "entry still there" : "entry removed");
  ethSay("done");
}

// --- MoCA tools and console --------------------------------------------------------

pid_t startQuord() {
  int log = open("/tmp/quord.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = spawn({"/usr/bin/quord", kMocaIf}, kEnv, log, log);
  close(log);
  std::string sock = std::string("/tmp/quor.sock.") + kMocaIf;
  for (double end = now() + kStepSeconds; now() < end; sleepMs(10)) {
    if (access(sock.c_str(), F_OK) == 0) {
      say("quord ready on " + sock);
      return pid;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
  }
  say("quord did not start: " + escaped(readFile("/tmp/quord.log")));
  return -1;
}

void moca() {
  writeFile("/tmp/fw.bin", std::string(4096, '\x5a'));
  pid_t quord = startQuord();
  const Step steps[] = {
      {"quorcfg-list", {"/usr/sbin/quorcfg", "-L"}},
      {"quorcfg-get", {"/usr/sbin/quorcfg", "--turbomode", "--lof", "--mocapassword", "--tlpmin", "--tlpmax"}},
      {"quorcfg-set", {"/usr/sbin/quorcfg", "-i", kMocaIf, "-s", "--turbomode=1", "--lof=1200"}},
      {"quorcfg-reread", {"/usr/sbin/quorcfg", "-i", kMocaIf, "--turbomode", "--lof"}},
      {"quorcfg-nodaemon", {"/usr/sbin/quorcfg", "-i", "moca9", "--lof"}},
      {"quorrst-hold", {"/usr/sbin/quorrst", "-i", kMocaIf, "-h"}},
      {"quorrst-release", {"/usr/sbin/quorrst", "-i", kMocaIf, "-r"}},
      {"quorrst-mocareset", {"/usr/sbin/quorrst", "-i", kMocaIf, "-m", "0x5", "-s", "2"}},
      {"quormem-write", {"/usr/sbin/quormem", "-i", kMocaIf, "-w", "-o", "0x100", "-v", "12345678"}},
      {"quormem-read", {"/usr/sbin/quormem", "-i", kMocaIf, "-r", "-o", "0x100", "-l", "20"}},
      {"quorfwupd-load", {"/usr/sbin/quorfwupd", "-i", kMocaIf, "-f", "/tmp/fw.bin"}},
      {"quorfwupd-missing", {"/usr/sbin/quorfwupd", "-i", kMocaIf, "-f", "/tmp/nofile.bin"}},
  };
  for (const Step& s : steps) run(s);
  if (quord > 0) {
    kill(quord, SIGTERM);
    int st = waitFor(quord, kStepSeconds);
    say("quord stopped: " +
        std::string(st >= 0 && WIFEXITED(st) ? "exit " + std::to_string(WEXITSTATUS(st)) : "killed"));
  }
}

void console() {
  mkdir("/tmp/hwsim", 0755);
  writeFile(kSimNode, "");
  const Step steps[] = {
      // The network card through the real kernel: a raw socket and the
      // driver-information request, answered by the card's own driver.
      {"hw-netif", {"/usr/sbin/quorhwtst", "-iface", kNetIf}},
      {"hw-netif-scan", {"/usr/sbin/quorhwtst", "-sd"}},
      // The simulated MoCA driver and chips.
      {"hw-iface", {"/usr/sbin/quorhwtst", "-iface", kSimNode}, true},
      {"hw-scan", {"/usr/sbin/quorhwtst", "-sd"}, true},
      {"hw-rv", {"/usr/sbin/quorhwtst", "-rv", "0x0c1004f8"}, true},
      {"hw-wbg", {"/usr/sbin/quorhwtst", "-wbg", "3", "0xdeadbeef"}, true},
      {"hw-rbg", {"/usr/sbin/quorhwtst", "-rbg", "3", "2"}, true},
      {"hw-cms", {"/usr/sbin/quorhwtst", "-cms"}, true},
      {"hw-dms", {"/usr/sbin/quorhwtst", "-dms"}, true},
  };
  for (const Step& s : steps) run(s);
}

// --- agent and power ------------------------------------------------------------------

void waitForPowerOff() {
  say("type poweroff to power off");
  std::string line;
  char c;
  for (;;) {
    ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sleepMs(1000);  // no console input (yet): keep serving the agent
      continue;
    }
    if (c == '\n' || c == '\r') {
      if (line == "poweroff") return;
      line.clear();
    } else if (line.size() < 64) {
      line += c;
    }
  }
}

}  // namespace

int main() {
  mountAll();
  klogctl(8 /* SYSLOG_ACTION_CONSOLE_LEVEL */, nullptr, 1);  // keep the console for our lines; an Oops still shows
  utsname u{};
  uname(&u);
  say(std::string("start ") + u.sysname + " " + u.release + " " + u.machine);
  network();
  ethdbg();
  moca();
  console();
  say("checks done");

  say("agent starting");
  pid_t agent = spawn({"/usr/sbin/vxagent"}, kEnv, -1, -1);
  waitForPowerOff();
  kill(agent, SIGTERM);
  int st = waitFor(agent, kStepSeconds);
  say("agent stopped: " + std::string(st >= 0 && WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st))
                                                                 : "status " + std::to_string(st)));
  sync();
  say("power off");
  reboot(RB_POWER_OFF);
  say(err("reboot"));
  for (;;) pause();  // init must not end
}
