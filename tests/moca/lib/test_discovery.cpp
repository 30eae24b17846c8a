// Interface discovery: "/proc/net/dev" lines, device nodes, listing. Each
// case runs in a child with its own mount namespace, where /proc and /dev
// are replaced by small tmpfs trees, so the machine's are never touched.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "quorfix.h"

using quortest::inChild;
using quortest::Sim;

namespace {
bool g_fakeProc = false;
}

// The leak checker reads /proc at exit; a child whose /proc is faked (and
// that exits through QuorLib_DisplayInterfaces) skips it.
extern "C" int __lsan_is_turned_off() { return g_fakeProc ? 1 : 0; }

namespace {

constexpr const char* kHeadings =
    "Inter-|   Receive                            |  Transmit\n"
    " face |bytes    packets errs drop fifo frame|bytes    packets errs drop fifo colls\n";

// Replaces /proc/net/dev (null: no such file) and /dev (a list of node
// names; null: an unreadable directory) for this child only.
void fakeSystem(const char* netDev, std::initializer_list<const char*> nodes, bool readable = true) {
  if (::unshare(CLONE_NEWNS) != 0) _exit(90);
  const char* mode = readable ? "mode=755" : "mode=000";
  if (::mount("tmpfs", "/proc", "tmpfs", 0, mode) != 0) _exit(91);
  g_fakeProc = true;
  if (::mount("tmpfs", "/dev", "tmpfs", 0, mode) != 0) _exit(92);
  if (netDev != nullptr) {
    ::mkdir("/proc/net", 0755);
    std::ofstream(std::string("/proc/net/dev")) << kHeadings << netDev;
  }
  for (const char* n : nodes) std::ofstream(std::string("/dev/") + n) << "";
  if (!readable && ::setuid(65534) != 0) _exit(93);  // root would read anyway
}

// Runs ListNames in a faked system and returns "n:name,name,...".
std::string listIn(const char* netDev, std::initializer_list<const char*> nodes, int32_t count = 29,
                   bool readable = true) {
  int status = 0;
  std::string out = inChild(
      [&](int fd) {
        fakeSystem(netDev, nodes, readable);
        char table[30][16];
        std::memset(table, 0x7f, sizeof table);
        const int32_t n = QuorLib_ListNames(table, count);
        std::string s = std::to_string(n) + ":";
        for (int32_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + table[i];
        if (table[count < 29 ? count : 29][0] != 0x7f) s += " OVERRUN";
        if (::write(fd, s.data(), s.size()) < 0) _exit(94);
      },
      &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return out;
}

}  // namespace

TEST(QuorDiscovery, ParsesProcNetDevLines) {
  struct Case {
    const char* line;
    const char* name;
    const char* rest;
  };
  const Case cases[] = {
      {"  eth0: 1234 5 0", "eth0", " 1234 5 0"},
      {"eth0:12345 678", "eth0", "12345 678"},  // counters glued to the colon
      {"  eth0:1: 99 1", "eth0:1", " 99 1"},    // an alias keeps its number
      {"moca0:7:", "moca0:7", ""},
      {"  lo", "lo", ""},
      {"br0 x", "br0", " x"},
      {"   ", "", ""},
  };
  for (const Case& c : cases) {
    char out[16];
    const char* rest = get_name(out, c.line);
    ASSERT_NE(rest, nullptr) << c.line;
    EXPECT_STREQ(out, c.name) << c.line;
    EXPECT_STREQ(rest, c.rest) << c.line;
  }
  // A long token is cut to the 16-byte slot.
  char slot[20];
  std::memset(slot, 0x7f, sizeof slot);
  EXPECT_NE(get_name(slot, "  averyveryverylongname0: 1 2"), nullptr);
  EXPECT_STREQ(slot, "averyveryverylo");
  EXPECT_EQ(slot[16], 0x7f);
  char out[16];
  EXPECT_EQ(get_name(nullptr, "eth0:"), nullptr);
  EXPECT_EQ(get_name(out, nullptr), nullptr);
}

TEST(QuorDiscovery, ListsInterfacesWithADaemonThenDeviceNodes) {
  Sim moca0("moca0");
  Sim alias("eth1:2");
  Sim longName("abcdefghijklmno");  // 15 characters: accepted
  const char* netDev =
      "    lo:  100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
      "  eth0:  100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"  // no daemon: not listed
      " moca0:  100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
      "eth1:2: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
      "abcdefghijklmno: 1 2\n"
      "abcdefghijklmnop: 1 2\n";  // 16 characters: skipped
  EXPECT_EQ(listIn(netDev, {"null", "vemo12", "vemo0123456789abc", "xvemo1"}), "4:moca0,eth1:2,abcdefghijklmno,vemo12");
  // The count bounds the table, network interfaces first.
  EXPECT_EQ(listIn(netDev, {"vemo0"}, 2), "2:moca0,eth1:2");
  EXPECT_EQ(listIn(nullptr, {"vemo3"}), "1:vemo3");  // no /proc/net/dev
  EXPECT_EQ(listIn("", {}), "0:");                   // both readable, nothing found
  EXPECT_EQ(listIn(netDev, {}, 29, false), "-1:");   // neither readable
}

TEST(QuorDiscovery, OpenByNameTakesTheFirstInterface) {
  Sim sim("moca1");
  int status = 0;
  const std::string out = inChild(
      [](int fd) {
        fakeSystem("  moca1: 1 2\n", {});
        QuorIf h{};
        std::string s = std::to_string(QuorLib_Open(&h)) + " " + h.name;
        s += " " + std::to_string(QuorLib_Start(&h));
        if (::write(fd, s.data(), s.size()) < 0) _exit(94);
      },
      &status);
  EXPECT_EQ(out, "0 moca1 0");
  const std::string none = inChild(
      [](int fd) {
        fakeSystem("", {});
        QuorIf h{};
        const std::string s = std::to_string(QuorLib_OpenByName(&h, nullptr));
        if (::write(fd, s.data(), s.size()) < 0) _exit(94);
      },
      &status);
  EXPECT_EQ(none, "-1");
}

TEST(QuorDiscovery, DisplayInterfacesPrintsAndExits) {
  Sim sim("moca0");
  struct Case {
    const char* netDev;
    bool readable;
    const char* out;
    int status;
  };
  const Case cases[] = {
      {"  moca0: 1\n", true, "moca0\nvemo1\n", 0},
      {"", true, "No quor devices found.\n", 0},
      {"", false, "Error listing quor devices\n", 1},
  };
  for (const Case& c : cases) {
    int status = 0;
    const std::string out = inChild(
        [&](int fd) {
          fakeSystem(c.netDev, {"vemo1"}, c.readable);
          if (c.netDev[0] == '\0' && c.readable) ::unlink("/dev/vemo1");
          ::dup2(fd, 1);
          QuorLib_DisplayInterfaces();
        },
        &status);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}
