// quorfwupd: loads a SoC firmware image into the MoCA device and resets it
// so that it runs the new image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "QuorLib.h"
#include "quortool.h"

namespace {

QuorIf g_QuorIf;

[[noreturn]] void usage() {
  fputs(
      "Usage: quorfwupd [OPTION]...\n\nOptions:\n"
      "-i <iface>                 Selects Quor interface to use\n"
      "-L                         Lists all Quor interfaces\n"
      "-f, --file=FILENAME        SOC firmware image to update\n",
      stderr);
  exit(1);
}

// Reads the whole image; on failure returns the errno that explains it.
int readImage(const char* path, std::unique_ptr<uint8_t[]>* image, size_t* size) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return errno;
  int err = 0;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX ||
             static_cast<uint64_t>(st.st_size) > SIZE_MAX / 2) {
    err = EFBIG;
  } else {
    *size = static_cast<size_t>(st.st_size);
    image->reset(new (std::nothrow) uint8_t[*size ? *size : 1]);
    if (!*image) err = ENOMEM;
    size_t got = 0;
    while (err == 0 && got < *size) {
      ssize_t n = read(fd, image->get() + got, *size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        err = errno;
      else if (n == 0)
        err = EIO;  // the file shrank under us
      else
        got += static_cast<size_t>(n);
    }
  }
  close(fd);
  return err;
}

// Sends the image one chunk per request. The library's transfer answers
// only with the last chunk's result, so a refused chunk in the middle would
// pass unseen; here every chunk counts. As in the library, a refusal does
// not stop the transfer, a local failure (-1) does. Returns 0, or the first
// failure.
int32_t sendImage(const uint8_t* image, uint32_t size) {
  int32_t first = 0;
  for (uint32_t done = 0; done < size;) {
    const uint32_t chunk = size - done < QUOR_FIRMWARE_CHUNK ? size - done : QUOR_FIRMWARE_CHUNK;
    const int32_t ret = QuorLib_SetFirmware(&g_QuorIf, image + done, chunk);
    if (first == 0) first = ret;
    if (ret == -1) break;
    done += chunk;
  }
  return first;
}

}  // namespace

int main(int argc, char** argv) {
  quortool::unbufferStdout();
  const char* ifname = nullptr;
  const char* file = nullptr;
  bool list = false;
  int c;
  while ((c = getopt(argc, argv, "i:Lf:?")) != -1) {
    switch (c) {
      case 'i': ifname = optarg; break;
      case 'L': list = true; break;
      case 'f': file = optarg; break;
      default: usage();
    }
  }
  if (list) quortool::listInterfacesAndExit();
  if (file == nullptr) usage();
  quortool::openOrExit(&g_QuorIf, ifname);

  std::unique_ptr<uint8_t[]> image;
  size_t size = 0;
  if (int err = readImage(file, &image, &size); err != 0) {
    fprintf(stderr, "Can't read firmware image %s: %s\n", file, strerror(err));
    QuorLib_Close(&g_QuorIf);
    return 1;
  }
  // An empty image has nothing to transfer; the reset still follows.
  if (int32_t ret = sendImage(image.get(), static_cast<uint32_t>(size)); ret != 0) {
    fprintf(stderr, "Firmware transfer failed, err=%d\n", ret);
    QuorLib_Close(&g_QuorIf);
    return 1;
  }
  int32_t ret = QuorLib_Reset(&g_QuorIf);
  QuorLib_Close(&g_QuorIf);
  if (ret != 0) {
    fprintf(stderr, "Device reset failed, err=%d\n", ret);
    return 1;
  }
  return 0;
}
