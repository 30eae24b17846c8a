/*
 * Starts the quord simulator as a child process and reads back its request log. privateTmp runs
 * first in every Sim, so each process gets a tmpfs /tmp, and build trees already under /tmp are
 * bound back in. The constructor then forks quord with a per-instance log file and waits until its
 * socket appears. stop asks it to end and kills it if it lingers. log() parses the JSON-lines log
 * with plain substring searches, one Req per line. inChild runs a function in a forked child and
 * gathers its pipe output under a deadline.
 */
#include "quorsim.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quortest {

namespace {
// "/tmp/x" for a path below /tmp/x, else "".
std::string topUnderTmp(const char* path) {
  if (path == nullptr) return "";
  char real[PATH_MAX];
  // realpath resolves symlinks and fails for a missing path, which yields "". A null getcwd result
  // is caught by the check above.
  if (::realpath(path, real) == nullptr) return "";
  std::string r(real);
  if (r.rfind("/tmp/", 0) != 0) return "";
  // The search starts after "/tmp/", so /tmp/b/x/y gives /tmp/b. For /tmp/b itself find returns
  // npos, and the whole path is kept.
  return r.substr(0, r.find('/', 5));
}
}  // namespace

void privateTmp() {
  // Later calls return at once. done is set only after every step succeeds, so a throw leaves it
  // false.
  static bool done = false;
  if (done) return;
  if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare(CLONE_NEWNS) failed (tests need root)");
  // Marking / recursively private keeps the tmpfs mount below from propagating out of this
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw std::runtime_error("mount private");
  // Trees of this build that live under /tmp (a clone there, say) stay
  // visible: held open across the new mount, then bound back in place.
  char cwd[PATH_MAX];
  const char* where[] = {std::getenv("VX_BIN"), std::getenv("VX_BUILD"), std::getenv("VX_SRC"), QUORTEST_BIN,
                         ::getcwd(cwd, sizeof cwd)};
  std::vector<std::pair<std::string, int>> keep;
  for (const char* p : where) {
    std::string top = topUnderTmp(p);
    // An empty top is treated as already seen, and so is a duplicate, so each directory is held
    // once.
    bool seen = top.empty();
    for (auto& k : keep) seen = seen || k.first == top;
    // Opened before the tmpfs covers /tmp, because afterwards the path would resolve inside the
    // empty tmpfs. The O_PATH descriptor still refers to the original directory. A failed open
    // gives -1 and is skipped below.
    if (!seen) keep.emplace_back(top, ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) throw std::runtime_error("mount tmpfs /tmp");
  for (auto& [dir, fd] : keep) {
    if (fd < 0) continue;
    // /proc/self/fd/N names the held directory, so bind-mounting it onto the recreated path
    // restores it.
    const std::string from = "/proc/self/fd/" + std::to_string(fd);
    if (::mkdir(dir.c_str(), 0755) != 0 || ::mount(from.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      throw std::runtime_error("bind " + dir + " back");
    ::close(fd);
  }
  done = true;
}

std::vector<std::string> program(const std::string& name) {
  // The environment (set by CTest) wins; the build's own values are the
  // fallback so that the binary also runs by hand.
  std::vector<std::string> argv;
  const char* emu = std::getenv("VX_EMU");
  std::istringstream in(emu != nullptr ? emu : QUORTEST_EMU);
  for (std::string w; in >> w;) argv.push_back(w);
  const char* bin = std::getenv("VX_BIN");
  argv.push_back(std::string(bin != nullptr ? bin : QUORTEST_BIN) + "/" + name);
  return argv;
}

Sim::Sim(const std::string& iface, std::vector<std::string> args) : iface_(iface) {
  privateTmp();
  static int serial = 0;
  // The pid separates processes, and serial separates the Sims of one process.
  log_ = "/tmp/quord." + std::to_string(::getpid()) + "." + std::to_string(++serial) + ".log";
  const std::string sock = "/tmp/quor.sock." + iface;
  ::unlink(sock.c_str());
  std::vector<std::string> argv = program("quord");
  argv.push_back("--log");
  argv.push_back(log_);
  for (auto& a : args) argv.push_back(a);
  argv.push_back(iface);
  pid_ = ::fork();
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    // The child's stdout is sent to /dev/null. If exec fails, status 127 shows up to the parent as
    // an exit at start.
    if (devnull >= 0) ::dup2(devnull, 1);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    _exit(127);
  }
  // Ready once the socket exists.
  struct stat st;
  // The loop polls up to 3000 times every 10 ms, about 30 s, and fails early if quord has already
  // exited.
  for (int i = 0; i < 3000; ++i) {
    if (::stat(sock.c_str(), &st) == 0) return;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("quord exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("quord did not start");
}

Sim::~Sim() { stop(); }

void Sim::stop() {
  // pid_ is -1 once stopped, so calling stop again or destroying the Sim afterwards does nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  // quord gets about 5 s (500 x 10 ms) to exit after SIGTERM.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);  // a simulator that does not stop must not hang the test
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

namespace {

// Parses the decimal after the first occurrence of "key": and returns 0 when the key is absent.
uint32_t num(const std::string& line, const char* key) {
  const std::string k = std::string("\"") + key + "\":";
  const size_t p = line.find(k);
  if (p == std::string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(line.c_str() + p + k.size(), nullptr, 10));
}

std::string str(const std::string& line, const char* key) {
  const std::string k = std::string("\"") + key + "\":\"";
  const size_t p = line.find(k);
  if (p == std::string::npos) return "";
  // Returns the text up to the next quote. No escapes are handled, and with no closing quote
  // substr keeps the rest of the line.
  const size_t e = line.find('"', p + k.size());
  return line.substr(p + k.size(), e - p - k.size());
}

std::vector<uint32_t> list(const std::string& line, const char* key) {
  std::vector<uint32_t> out;
  const std::string k = std::string("\"") + key + "\":[";
  size_t p = line.find(k);
  if (p == std::string::npos) return out;
  const char* c = line.c_str() + p + k.size();
  // Reads comma-separated decimals until ']' or the end of the line.
  while (*c != ']' && *c != '\0') {
    char* end;
    out.push_back(static_cast<uint32_t>(std::strtoul(c, &end, 10)));
    c = *end == ',' ? end + 1 : end;
  }
  return out;
}

}  // namespace

std::vector<Req> Sim::log() const {
  std::vector<Req> out;
  // The file is read afresh on each call, so the result covers requests logged so far. A missing
  // file gives an empty vector.
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    Req r;
    r.action = str(line, "action");
    r.size = num(line, "size");
    r.magic = num(line, "magic");
    r.version = num(line, "version");
    r.command = num(line, "command");
    r.seq = num(line, "seq");
    r.in_len = num(line, "in_len");
    r.out_len = num(line, "out_len");
    r.status = num(line, "status");
    r.reserved = list(line, "reserved");
    const std::string hex = str(line, "payload");
    // Two hex digits make one byte. An odd trailing digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      r.payload.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    r.words = list(line, "words");
    out.push_back(r);
  }
  return out;
}

std::string inChild(const std::function<void(int fd)>& fn, int* status, int timeoutMs, bool* timedOut) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  // Flushing before fork keeps buffered stdout from being written by both processes.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    fn(fds[1]);
    // _exit does not flush stdio and skips the parent's exit handlers and destructors, so output
    // is flushed here first.
    std::fflush(stdout);
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  if (timedOut) *timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      if (timedOut) *timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Poll waits at most the time left. A timeout or an error loops back, and once left reaches 0
    // the child is killed.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, status, 0);
  return out;
}

}  // namespace quortest
