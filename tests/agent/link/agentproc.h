// Runs an agent program (vxagent or lmecho) as a child process, the way a
// user starts it: in a directory of its own, standard output read through
// a pipe. Under the device build the program runs through VX_EMU.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agentctl.h"

class AgentProc {
 public:
  ~AgentProc() { stop(); }

  // Starts VX_BIN/name in dir (created when missing).
  bool start(const std::string& name, const std::string& dir) {
    dir_ = dir;
    mkdir(dir.c_str(), 0755);
    std::vector<std::string> argv;
    std::istringstream emu(getenv("VX_EMU") ? getenv("VX_EMU") : "");
    for (std::string w; emu >> w;) argv.push_back(w);
    const char* bin = getenv("VX_BIN");
    argv.push_back(std::string(bin ? bin : "build/bin") + "/" + name);
    int p[2];
    if (pipe(p) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[1], 1);
      // Nothing of the test process (sockets, the pipe) leaks into the agent.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      if (chdir(dir.c_str()) != 0) _exit(127);
      // Under AddressSanitizer, freed memory would sit in quarantine and
      // count as resident; the memory checks want it returned at once.
      std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
      asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
      setenv("ASAN_OPTIONS", asan.c_str(), 1);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
    close(p[1]);
    fd_ = p[0];
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return pid_ > 0;
  }

  // Reads what the agent has written so far.
  void pump() {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, size_t(n));
    }
  }
  const std::string& out() {
    pump();
    return out_;
  }
  size_t mark() { return out().size(); }
  // Waits until text appears at or after position from; returns where it
  // starts, or npos. The controller (when given) is served meanwhile.
  size_t waitFor(const std::string& text, int timeoutMs, size_t from = 0, agentctl::Controller* c = nullptr) {
    double deadline = agentctl::monotonic() + timeoutMs / 1000.0;
    for (;;) {
      size_t at = out().find(text, from);
      if (at != std::string::npos) return at;
      if (agentctl::monotonic() > deadline) return std::string::npos;
      if (c) {
        c->serve(5);
      } else {
        pollfd f{fd_, POLLIN, 0};
        poll(&f, 1, 5);
      }
    }
  }
  // Counts occurrences of text after position from.
  size_t count(const std::string& text, size_t from = 0) {
    size_t n = 0;
    for (size_t at = out().find(text, from); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
    return n;
  }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Open descriptors and resident memory, from /proc.
  int fdCount() const {
    std::string path = "/proc/" + std::to_string(pid_) + "/fd";
    DIR* d = opendir(path.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
  }
  long rssKb() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(f, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
  }
  std::string trace() const {
    std::ifstream f(dir_ + "/log_vxlm.txt");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
  std::string dir_;
};

// True when nothing listens on the agent's port (a connect is refused).
inline bool refused(uint16_t port = agentctl::AGENT_PORT) {
  agentctl::Link l;
  return !l.connect("127.0.0.1", port, 0);
}
