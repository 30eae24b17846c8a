// Library handle and interface discovery.
#include "QuorLib.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QuorLibInternal.h"

namespace {

// 15 characters leave room for the NUL in a 16-byte slot.
constexpr size_t kNameMax = QUOR_IFNAME_SIZE - 1;

// get_name with the full length of the name found, so that callers can
// reject names that did not fit the 16-byte slot.
const char* parseName(char* out, const char* line, size_t* fullLen) {
  if (out == nullptr || line == nullptr) return nullptr;
  size_t n = 0;  // characters of the name (may exceed the slot)
  // Only the first 15 characters are stored, but every character is counted, so fullLen reports
  // the true length of an over-long name.
  auto put = [&](char c) {
    if (n < kNameMax) out[n] = c;
    ++n;
  };
  auto finish = [&](size_t len) {
    out[len < kNameMax ? len : kNameMax] = '\0';
    if (fullLen) *fullLen = len;
  };
  const char* p = line;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  while (*p != '\0' && *p != ':' && !std::isspace(static_cast<unsigned char>(*p))) put(*p++);
  if (*p != ':') {
    finish(n);
    return p;
  }
  // A colon: "name:digits:" is an alias and keeps ":digits"; otherwise the
  // name ends before the colon.
  const size_t base = n;
  const char* colon = p;
  put(*p++);
  while (std::isdigit(static_cast<unsigned char>(*p))) put(*p++);
  if (*p == ':') {
    finish(n);
    return p + 1;
  }
  finish(base);
  return colon + 1;
}

}  // namespace

extern "C" {

const char* get_name(char* out, const char* line) { return parseName(out, line, nullptr); }

int32_t conn_dev(QuorIf* handle, const char* iface) {
  // Over-long names are refused before any socket is opened; -2 below means no daemon answered.
  if (handle == nullptr || iface == nullptr || std::strlen(iface) > kNameMax) return -1;
  const int32_t fd = QuorLio_Open(iface);
  if (fd < 0) return -2;
  handle->sock = fd;
  std::memcpy(handle->name, iface, std::strlen(iface) + 1);
  return fd;
}

int32_t QuorLib_OpenByName(QuorIf* handle, const char* iface) {
  if (handle == nullptr) return -1;
  char table[QUOR_MAX_IFACES][QUOR_IFNAME_SIZE];
  if (iface == nullptr) {
    if (QuorLib_ListNames(table, QUOR_MAX_IFACES) <= 0) return -1;
    // The first listed name may be a "/dev/vemo" entry when no network interface has a daemon.
    iface = table[0];
  }
  return conn_dev(handle, iface) < 0 ? -1 : 0;
}

int32_t QuorLib_Open(QuorIf* handle) {
  if (handle == nullptr) return -1;
  return QuorLib_OpenByName(handle, nullptr);
}

void QuorLib_Close(QuorIf* handle) {
  if (handle != nullptr && handle->sock >= 0) ::close(handle->sock);
}

int32_t QuorLib_ListNames(char (*table)[16], int32_t count) {
  if (table == nullptr) return -1;
  int32_t stored = 0;
  bool readable = false;

  if (FILE* f = std::fopen("/proc/net/dev", "r")) {
    readable = true;
    char line[256];
    int lineNo = 0;
    while (stored < count && std::fgets(line, sizeof line, f) != nullptr) {
      // The first two lines of "/proc/net/dev" are column headings.
      if (++lineNo <= 2) continue;  // column headings
      char name[QUOR_IFNAME_SIZE];
      size_t len = 0;
      // Names that did not fit 15 characters are skipped rather than stored cut short.
      if (parseName(name, line, &len) == nullptr || len == 0 || len > kNameMax) continue;
      // An interface is listed only if a connect to its daemon's socket succeeds; the probe socket
      // is closed at once.
      const int32_t fd = QuorLio_Open(name);
      if (fd < 0) continue;  // no daemon for this interface
      ::close(fd);
      std::memcpy(table[stored++], name, len + 1);
    }
    std::fclose(f);
  }

  // Device nodes fill the slots left after the network interfaces. They are not probed, and appear
  // in directory order.
  if (DIR* d = ::opendir("/dev/")) {
    readable = true;
    while (stored < count) {
      const dirent* e = ::readdir(d);
      if (e == nullptr) break;
      const size_t len = std::strlen(e->d_name);
      if (std::strncmp(e->d_name, "vemo", 4) != 0 || len > kNameMax) continue;
      std::memcpy(table[stored++], e->d_name, len + 1);
    }
    ::closedir(d);
  }
  // -1 only when neither source could be opened; 0 means a source was read but nothing qualified.
  return readable ? stored : -1;
}

int32_t QuorLib_GetName(const QuorIf* handle, char* out) {
  if (handle == nullptr || out == nullptr) return -1;
  std::memcpy(out, handle->name, sizeof handle->name);
  // The copy takes the whole slot and forces a terminator, so out always holds a NUL-terminated
  // name.
  out[sizeof handle->name - 1] = '\0';
  return 0;
}

void QuorLib_DisplayInterfaces(void) {
  char table[QUOR_MAX_IFACES][QUOR_IFNAME_SIZE];
  const int32_t n = QuorLib_ListNames(table, QUOR_MAX_IFACES);
  if (n < 0) {
    std::puts("Error listing quor devices");
    // A listing failure ends the process with status 1; an empty list still exits with 0.
    std::exit(1);
  }
  if (n == 0) std::puts("No quor devices found.");
  for (int32_t i = 0; i < n; ++i) std::puts(table[i]);
  std::exit(0);
}

}  // extern "C"
