// LD_PRELOAD entry: takes the driver's private requests off the C library's
// ioctl and passes every other request on to the kernel unchanged.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

#include "hwsim.h"

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  int result;
  if (hwsim::handleIoctl(fd, request, arg, &result)) return result;
  return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}
