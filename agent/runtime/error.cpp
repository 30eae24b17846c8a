#include "runtime/error.h"

#include <cerrno>

namespace {
struct StatusText {
  const char* name;
  const char* cause;
};

constexpr StatusText kStatusText[E_COUNT] = {
    {"E_UNKNOWN", "Invalid/Unknown error"},
    {"E_OK", "No error detected"},
    {"E_AGAIN", "Operation would block / Try again"},
    {"E_BUG", "An internal bug has been detected"},
    {"E_PERM", "Operation not permitted"},
    {"E_NOENT", "No such file or directory"},
    {"E_INTR", "Interrupted system call"},
    {"E_IO", "I/O error"},
    {"E_NXIO", "No such device or address"},
    {"E_BADF", "Bad file number"},
    {"E_NOMEM", "Out of memory"},
    {"E_ACCES", "Permission denied"},
    {"E_FAULT", "Bad address"},
    {"E_BUSY", "Device or resource busy"},
    {"E_EXIST", "File exists"},
    {"E_XDEV", "Cross-device link"},
    {"E_NODEV", "No such device"},
    {"E_INVAL", "Invalid argument"},
    {"E_MFILE", "Too many open files"},
    {"E_FBIG", "File too large"},
    {"E_NOSPC", "No space left on device"},
    {"E_ROFS", "Read-only file system"},
    {"E_PIPE", "Broken pipe"},
    {"E_DEADLK", "Resource deadlock would occur"},
    {"E_NAMETOOLONG", "File name too long"},
    {"E_NOIMPL", "Function not implemented"},
    {"E_LOOP", "Too many symbolic links encountered"},
    {"E_UNATCH", "Protocol driver not attached"},
    {"E_BADR", "Invalid request descriptor"},
    {"E_NOSTR", "Device not a stream"},
    {"E_NODATA", "No data available"},
    {"E_TIME", "Timer expired"},
    {"E_NOSR", "Out of streams resources"},
    {"E_NONET", "Machine is not on the network"},
    {"E_COMM", "Communication error on send"},
    {"E_PROTO", "Protocol error"},
    {"E_MULTIHOP", "Multihop attempted"},
    {"E_BADMSG", "Not a data message / bad data message"},
    {"E_NOTUNIQ", "Name not unique on network"},
    {"E_BADFD", "File descriptor in bad state"},
    {"E_REMCHG", "Remote address changed"},
    {"E_ILSEQ", "Illegal byte sequence"},
    {"E_NOTSOCK", "Socket operation on non-socket"},
    {"E_DESTADDRREQ", "Destination address required"},
    {"E_MSGSIZE", "Message too long"},
    {"E_PROTOTYPE", "Protocol wrong type for socket"},
    {"E_NOPROTOOPT", "Protocol not available"},
    {"E_PROTONOSUPPORT", "Protocol not supported"},
    {"E_SOCKTNOSUPPORT", "Socket type not supported"},
    {"E_OPNOTSUPP", "Operation not supported on transport endpoint"},
    {"E_PFNOSUPPORT", "Protocol family not supported"},
    {"E_AFNOSUPPORT", "Address family not supported by protocol"},
    {"E_ADDRINUSE", "Address already in use"},
    {"E_ADDRNOTAVAIL", "Cannot assign requested address"},
    {"E_NETDOWN", "Network is down"},
    {"E_NETUNREACH", "Network is unreachable"},
    {"E_NETRESET", "Network dropped connection because of reset"},
    {"E_CONNABORTED", "Software caused connection abort"},
    {"E_CONNRESET", "Connection reset by peer"},
    {"E_NORESOURCES", "No resources / buffer space available"},
    {"E_ISCONN", "Transport endpoint is already connected"},
    {"E_NOTCONN", "Transport endpoint is not connected"},
    {"E_SHUTDOWN", "Cannot send after transport endpoint shutdown"},
    {"E_TOOMANYREFS", "Too many references: cannot splice"},
    {"E_TIMEDOUT", "A time out occurred"},
    {"E_CONNREFUSED", "Connection refused"},
    {"E_HOSTDOWN", "Host is down"},
    {"E_HOSTUNREACH", "No route to host"},
    {"E_ALREADY", "Operation already in progress"},
    {"E_INPROGRESS", "Operation now in progress"},
    {"E_NOMEDIUM", "No medium found"},
    {"E_HOSTNOTFOUND", "Host not found"},
    {"E_NOTSUPPORTED", "Requested operation / version not supported"},
    {"E_NOTINITIALIZED", "System not initialized"},
};

constexpr const StatusText& textOf(Status s) {
  return (s >= 1 && s < E_COUNT) ? kStatusText[s] : kStatusText[E_UNKNOWN];
}
}  // namespace

const char* errorStr(Status status) { return textOf(status).name; }
const char* errorStrCause(Status status) { return textOf(status).cause; }

Status errorFromOS(int osError) { return errorFromOS_nix(osError); }

Status errorFromOS_nix(int osError) {
  switch (osError) {
    case 0: return E_OK;
    case EPERM: return E_PERM;
    case ENOSTR: return E_NOSTR;
    case ENOTSOCK: return E_NOTSOCK;
    case ENOENT: return E_NOENT;
    case ENODATA: return E_NODATA;
    case EDESTADDRREQ: return E_DESTADDRREQ;
    case EINTR: return E_INTR;
    case ETIME: return E_TIME;
    case EMSGSIZE: return E_MSGSIZE;
    case EIO: return E_IO;
    case ENOSR: return E_NOSR;
    case EPROTOTYPE: return E_PROTOTYPE;
    case ENXIO: return E_NXIO;
    case ENONET: return E_NONET;
    case ENOPROTOOPT: return E_NOPROTOOPT;
    case EBADF: return E_BADF;
    case ECOMM: return E_COMM;
    case EPROTONOSUPPORT: return E_PROTONOSUPPORT;
    case EAGAIN: return E_AGAIN;
    case EPROTO: return E_PROTO;
    case ESOCKTNOSUPPORT: return E_SOCKTNOSUPPORT;
    case ENOMEM: return E_NOMEM;
    case EMULTIHOP: return E_MULTIHOP;
    case EOPNOTSUPP: return E_OPNOTSUPP;
    case EACCES: return E_ACCES;
    case EBADMSG: return E_BADMSG;
    case EPFNOSUPPORT: return E_PFNOSUPPORT;
    case EFAULT: return E_FAULT;
    case ENAMETOOLONG: return E_NAMETOOLONG;
    case EAFNOSUPPORT: return E_AFNOSUPPORT;
    case EBUSY: return E_BUSY;
    case ENOTUNIQ: return E_NOTUNIQ;
    case EADDRINUSE: return E_ADDRINUSE;
    case EEXIST: return E_EXIST;
    case EBADFD: return E_BADFD;
    case EADDRNOTAVAIL: return E_ADDRNOTAVAIL;
    case EXDEV: return E_XDEV;
    case EREMCHG: return E_REMCHG;
    case ENETDOWN: return E_NETDOWN;
    case ENODEV: return E_NODEV;
    case EILSEQ: return E_ILSEQ;
    case ENETUNREACH: return E_NETUNREACH;
    case EINVAL: return E_INVAL;
    case ENOSYS: return E_NOIMPL;
    case ENETRESET: return E_NETRESET;
    case EMFILE: return E_MFILE;
    case ELOOP: return E_LOOP;
    case ECONNABORTED: return E_CONNABORTED;
    case EFBIG: return E_FBIG;
    case EUNATCH: return E_UNATCH;
    case ECONNRESET: return E_CONNRESET;
    case ENOSPC: return E_NOSPC;
    case EDEADLK: return E_DEADLK;
    case ENOBUFS: return E_NORESOURCES;
    case EROFS: return E_ROFS;
    case EBADR: return E_BADR;
    case EISCONN: return E_ISCONN;
    case EPIPE: return E_PIPE;
    case ENOMEDIUM: return E_NOMEDIUM;
    case ENOTCONN: return E_NOTCONN;
    case ESHUTDOWN: return E_SHUTDOWN;
    case ETOOMANYREFS: return E_TOOMANYREFS;
    case ETIMEDOUT: return E_TIMEDOUT;
    case ECONNREFUSED: return E_CONNREFUSED;
    case EHOSTDOWN: return E_HOSTDOWN;
    case EHOSTUNREACH: return E_HOSTUNREACH;
    case EALREADY: return E_ALREADY;
    case EINPROGRESS: return E_INPROGRESS;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return E_AGAIN;
#endif
    default: return E_UNKNOWN;
  }
}

void errorClear(ErrorContext* ctx) {
  if (!ctx) return;
  ctx->status = E_OK;
  ctx->function = nullptr;
  ctx->osError = 0;
  ctx->osFunction = nullptr;
}

Status errorExit(ErrorContext* ctx, Status s, const char* function) {
  if (ctx && ctx->status != s) {
    if (s == E_OK) {
      errorClear(ctx);
    } else {
      ctx->status = s;
      ctx->function = function;
      ctx->osError = 0;
      ctx->osFunction = nullptr;
    }
  }
  return s;
}

Status errorOS(ErrorContext* ctx, int osError, const char* function, const char* osFunction) {
  Status s = errorFromOS(osError);
  if (ctx && ctx->status != s) {
    if (s == E_OK) {
      errorClear(ctx);
    } else {
      ctx->status = s;
      ctx->function = function;
      ctx->osError = osError;
      ctx->osFunction = osFunction;
    }
  }
  return s;
}

Status ErrorScope::os(const char* osFunction) const { return errorOS(ctx, errno, function, osFunction); }
