// mtdcfg: keeps the configuration archive in its flash partition.
//
//   mtdcfg save_config_file     archive -> partition
//   mtdcfg output_config_file   partition -> archive
//
// Partition layout: a 4-byte length word (host byte order) at offset 0,
// 12 bytes left as the erase leaves them, the archive from offset 16.
// A length word of 0xffffffff (erased flash) means "no archive".
//
// Erasing and copying are done by the `mtd` and `dd` utilities. Save writes
// the length word only after the copied bytes have been read back and
// match the archive, so an interrupted or failed save leaves an erased
// partition, never a header that claims bytes that are not there.

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kMtdPath = "/dev/mtd-moca-config";
constexpr const char* kFilePath = "/tmp/moca/config-to-save.tar.gz";
constexpr off_t kDataOffset = 16;
constexpr uint32_t kNoArchive = 0xffffffffu;

constexpr const char* kCmdSave = "save_config_file";
constexpr const char* kCmdOutput = "output_config_file";

// Closes the partition on every way out of a command.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

void usage(const char* prog) {
  printf("usage:\n");
  printf("%s  save_config_file\n", prog);
  printf("\t  Save configuration files into flash partition %s\n", kMtdPath);
  printf("%s  output_config_file\n", prog);
  printf("\t  Output configuration files into directory %s\n", kFilePath);
}

// Prints and runs one utility command line; true when it exited with 0.
bool run(const char* cmd) {
  printf("EXECUTE Command: %s\n", cmd);
  fflush(stdout);
  int st = system(cmd);
  return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Reads exactly len bytes at off; false on error or end of file.
bool preadAll(int fd, void* buf, size_t len, off_t off) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = pread(fd, p, len, off);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
    off += n;
  }
  return true;
}

bool pwriteAll(int fd, const void* buf, size_t len, off_t off) {
  auto* p = static_cast<const unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = pwrite(fd, p, len, off);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
    off += n;
  }
  return true;
}

// True when len bytes of the partition from the data offset equal the
// first len bytes of the archive file.
bool dataMatchesFile(int mtd, long len) {
  Fd file(open(kFilePath, O_RDONLY));
  if (file.fd < 0) return false;
  std::array<unsigned char, 4096> a{}, b{};
  off_t off = 0;
  while (off < len) {
    size_t chunk = static_cast<size_t>(std::min<off_t>(len - off, static_cast<off_t>(a.size())));
    if (!preadAll(file.fd, a.data(), chunk, off)) return false;
    if (!preadAll(mtd, b.data(), chunk, kDataOffset + off)) return false;
    if (memcmp(a.data(), b.data(), chunk) != 0) return false;
    off += static_cast<off_t>(chunk);
  }
  return true;
}

// Capacity of the partition in bytes: the MTD information for a flash
// device, the size for a regular file (the stand-in used off the device).
bool partitionSize(int fd, uint64_t* size) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (S_ISCHR(st.st_mode)) {
    mtd_info_user info{};
    if (ioctl(fd, MEMGETINFO, &info) == 0) {
      *size = info.size;
      return true;
    }
  }
  if (S_ISREG(st.st_mode)) {
    *size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return false;
  *size = static_cast<uint64_t>(end);
  return true;
}

int cmd_save_len_and_file() {
  Fd mtd(open(kMtdPath, O_RDWR));
  if (mtd.fd < 0) {
    printf("Open mtd %s error!\n", kMtdPath);
    return 1;
  }
  struct stat st {};
  long len = stat(kFilePath, &st) == 0 ? static_cast<long>(st.st_size) : 0;
  if (len == 0) {
    puts("Seems no file to save!");
    return 0;
  }
  // The length word is 32 bits and 0xffffffff means "no archive".
  if (static_cast<unsigned long>(len) >= kNoArchive) {
    printf("Copy to mtd %s failed!\n", kMtdPath);
    return 1;
  }
  printf("File len: %ld\n", len);

  char cmd[256];
  snprintf(cmd, sizeof cmd, "mtd erase %s", kMtdPath);
  if (!run(cmd)) {
    printf("Erase mtd %s failed!\n", kMtdPath);
    return 1;
  }
  snprintf(cmd, sizeof cmd, "dd if=%s of=%s bs=1 seek=16 count=%ld", kFilePath, kMtdPath, len);
  if (!run(cmd) || !dataMatchesFile(mtd.fd, len)) {
    printf("Copy to mtd %s failed!\n", kMtdPath);
    return 1;
  }
  uint32_t word = static_cast<uint32_t>(len);
  if (!pwriteAll(mtd.fd, &word, sizeof word, 0)) {
    printf("Write mtd %s error!\n", kMtdPath);
    return 1;
  }
  return 0;
}

int cmd_output_file() {
  Fd mtd(open(kMtdPath, O_RDWR));
  // Not stopping at a failed open: the length word cannot be read either,
  // and that is reported too.
  if (mtd.fd < 0) printf("Open mtd %s error!\n", kMtdPath);
  uint32_t word = 0;
  if (mtd.fd < 0 || !preadAll(mtd.fd, &word, sizeof word, 0)) {
    printf("Read mtd %s error!\n", kMtdPath);
    return 1;
  }
  printf("File Len: 0x%x = %ld\n", word, static_cast<long>(static_cast<int32_t>(word)));
  if (word == kNoArchive) {
    puts("Seems no file to read!");
    return 0;
  }
  uint64_t size = 0;
  if (!partitionSize(mtd.fd, &size) || size < static_cast<uint64_t>(kDataOffset) ||
      word > size - static_cast<uint64_t>(kDataOffset)) {
    printf("Bad length in mtd %s!\n", kMtdPath);
    return 1;
  }
  long len = static_cast<long>(word);
  char cmd[256];
  snprintf(cmd, sizeof cmd, "dd if=%s of=%s bs=1 skip=16 count=%ld", kMtdPath, kFilePath, len);
  bool ok = run(cmd);
  struct stat st {};
  bool have = stat(kFilePath, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok || !have || st.st_size != len) {
    // A partial archive must not be mistaken for the stored one.
    if (have) unlink(kFilePath);
    printf("Copy from mtd %s failed!\n", kMtdPath);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    if (strncmp(argv[1], kCmdSave, strlen(kCmdSave)) == 0) return cmd_save_len_and_file();
    if (strncmp(argv[1], kCmdOutput, strlen(kCmdOutput)) == 0) return cmd_output_file();
  }
  usage(argc > 0 ? argv[0] : "mtdcfg");
  return 1;
}
