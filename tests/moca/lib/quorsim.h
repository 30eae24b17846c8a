// Test support for libquor: a private /tmp, the quord simulator as a child
// process, and its JSON-lines request log.
#ifndef TESTS_QUOR_QUORSIM_H
#define TESTS_QUOR_QUORSIM_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quortest {

// Moves this process into its own mount namespace with a fresh tmpfs on
// /tmp (once per process), so "/tmp/quor.sock.*" never touches the machine.
void privateTmp();

// One logged request.
struct Req {
  std::string action;
  uint32_t size = 0;
  uint32_t magic = 0, version = 0, command = 0, seq = 0, in_len = 0, out_len = 0, status = 0;
  std::vector<uint32_t> reserved;
  std::vector<uint8_t> payload;
  std::vector<uint32_t> words;
};

// The simulator serving iface, started with extra arguments, stopped on
// destruction.
class Sim {
 public:
  explicit Sim(const std::string& iface, std::vector<std::string> args = {});
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  std::vector<Req> log() const;  // every request so far
  void stop();
  const std::string& logPath() const { return log_; }

 private:
  std::string iface_, log_;
  pid_t pid_ = -1;
};

// Argv prefix that runs a program of this build (VX_EMU, then VX_BIN/name).
std::vector<std::string> program(const std::string& name);

// Runs fn in a forked child and returns what it wrote to the pipe fd it was
// given; *status receives the wait status. The child is killed after
// timeoutMs (then *timedOut is set).
std::string inChild(const std::function<void(int fd)>& fn, int* status, int timeoutMs = 20000,
                    bool* timedOut = nullptr);

}  // namespace quortest

#endif
