// Status codes, the error context and its update rules.
#pragma once
#include <cstdint>
#include <cstdio>

// Result of every agent operation. The numbering travels in result records.
typedef uint32_t Status;

// Every status code once: its name, its number, its message and, for the
// codes of OS error conditions, the OS error constant that maps to it (OWN
// rows are the agent's own; the OS reports no error as 0, which gives E_OK).
// The enum, errorStr, errorStrCause and errorFromOS_nix are all made from
// this list.
#define ERROR_STATUS_LIST(OS, OWN)                                                 \
  OWN(E_UNKNOWN, 0, "Invalid/Unknown error")                                       \
  OS(E_OK, 1, "No error detected", 0)                                              \
  OS(E_AGAIN, 2, "Operation would block / Try again", EAGAIN)                      \
  OWN(E_BUG, 3, "An internal bug has been detected")                               \
  OS(E_PERM, 4, "Operation not permitted", EPERM)                                  \
  OS(E_NOENT, 5, "No such file or directory", ENOENT)                              \
  OS(E_INTR, 6, "Interrupted system call", EINTR)                                  \
  OS(E_IO, 7, "I/O error", EIO)                                                    \
  OS(E_NXIO, 8, "No such device or address", ENXIO)                                \
  OS(E_BADF, 9, "Bad file number", EBADF)                                          \
  OS(E_NOMEM, 10, "Out of memory", ENOMEM)                                         \
  OS(E_ACCES, 11, "Permission denied", EACCES)                                     \
  OS(E_FAULT, 12, "Bad address", EFAULT)                                           \
  OS(E_BUSY, 13, "Device or resource busy", EBUSY)                                 \
  OS(E_EXIST, 14, "File exists", EEXIST)                                           \
  OS(E_XDEV, 15, "Cross-device link", EXDEV)                                       \
  OS(E_NODEV, 16, "No such device", ENODEV)                                        \
  OS(E_INVAL, 17, "Invalid argument", EINVAL)                                      \
  OS(E_MFILE, 18, "Too many open files", EMFILE)                                   \
  OS(E_FBIG, 19, "File too large", EFBIG)                                          \
  OS(E_NOSPC, 20, "No space left on device", ENOSPC)                               \
  OS(E_ROFS, 21, "Read-only file system", EROFS)                                   \
  OS(E_PIPE, 22, "Broken pipe", EPIPE)                                             \
  OS(E_DEADLK, 23, "Resource deadlock would occur", EDEADLK)                       \
  OS(E_NAMETOOLONG, 24, "File name too long", ENAMETOOLONG)                        \
  OS(E_NOIMPL, 25, "Function not implemented", ENOSYS)                             \
  OS(E_LOOP, 26, "Too many symbolic links encountered", ELOOP)                     \
  OS(E_UNATCH, 27, "Protocol driver not attached", EUNATCH)                        \
  OS(E_BADR, 28, "Invalid request descriptor", EBADR)                              \
  OS(E_NOSTR, 29, "Device not a stream", ENOSTR)                                   \
  OS(E_NODATA, 30, "No data available", ENODATA)                                   \
  OS(E_TIME, 31, "Timer expired", ETIME)                                           \
  OS(E_NOSR, 32, "Out of streams resources", ENOSR)                                \
  OS(E_NONET, 33, "Machine is not on the network", ENONET)                         \
  OS(E_COMM, 34, "Communication error on send", ECOMM)                             \
  OS(E_PROTO, 35, "Protocol error", EPROTO)                                        \
  OS(E_MULTIHOP, 36, "Multihop attempted", EMULTIHOP)                              \
  OS(E_BADMSG, 37, "Not a data message / bad data message", EBADMSG)               \
  OS(E_NOTUNIQ, 38, "Name not unique on network", ENOTUNIQ)                        \
  OS(E_BADFD, 39, "File descriptor in bad state", EBADFD)                          \
  OS(E_REMCHG, 40, "Remote address changed", EREMCHG)                              \
  OS(E_ILSEQ, 41, "Illegal byte sequence", EILSEQ)                                 \
  OS(E_NOTSOCK, 42, "Socket operation on non-socket", ENOTSOCK)                    \
  OS(E_DESTADDRREQ, 43, "Destination address required", EDESTADDRREQ)              \
  OS(E_MSGSIZE, 44, "Message too long", EMSGSIZE)                                  \
  OS(E_PROTOTYPE, 45, "Protocol wrong type for socket", EPROTOTYPE)                \
  OS(E_NOPROTOOPT, 46, "Protocol not available", ENOPROTOOPT)                      \
  OS(E_PROTONOSUPPORT, 47, "Protocol not supported", EPROTONOSUPPORT)              \
  OS(E_SOCKTNOSUPPORT, 48, "Socket type not supported", ESOCKTNOSUPPORT)           \
  OS(E_OPNOTSUPP, 49, "Operation not supported on transport endpoint", EOPNOTSUPP) \
  OS(E_PFNOSUPPORT, 50, "Protocol family not supported", EPFNOSUPPORT)             \
  OS(E_AFNOSUPPORT, 51, "Address family not supported by protocol", EAFNOSUPPORT)  \
  OS(E_ADDRINUSE, 52, "Address already in use", EADDRINUSE)                        \
  OS(E_ADDRNOTAVAIL, 53, "Cannot assign requested address", EADDRNOTAVAIL)         \
  OS(E_NETDOWN, 54, "Network is down", ENETDOWN)                                   \
  OS(E_NETUNREACH, 55, "Network is unreachable", ENETUNREACH)                      \
  OS(E_NETRESET, 56, "Network dropped connection because of reset", ENETRESET)     \
  OS(E_CONNABORTED, 57, "Software caused connection abort", ECONNABORTED)          \
  OS(E_CONNRESET, 58, "Connection reset by peer", ECONNRESET)                      \
  OS(E_NORESOURCES, 59, "No resources / buffer space available", ENOBUFS)          \
  OS(E_ISCONN, 60, "Transport endpoint is already connected", EISCONN)             \
  OS(E_NOTCONN, 61, "Transport endpoint is not connected", ENOTCONN)               \
  OS(E_SHUTDOWN, 62, "Cannot send after transport endpoint shutdown", ESHUTDOWN)   \
  OS(E_TOOMANYREFS, 63, "Too many references: cannot splice", ETOOMANYREFS)        \
  OS(E_TIMEDOUT, 64, "A time out occurred", ETIMEDOUT)                             \
  OS(E_CONNREFUSED, 65, "Connection refused", ECONNREFUSED)                        \
  OS(E_HOSTDOWN, 66, "Host is down", EHOSTDOWN)                                    \
  OS(E_HOSTUNREACH, 67, "No route to host", EHOSTUNREACH)                          \
  OS(E_ALREADY, 68, "Operation already in progress", EALREADY)                     \
  OS(E_INPROGRESS, 69, "Operation now in progress", EINPROGRESS)                   \
  OS(E_NOMEDIUM, 70, "No medium found", ENOMEDIUM)                                 \
  OWN(E_HOSTNOTFOUND, 71, "Host not found")                                        \
  OWN(E_NOTSUPPORTED, 72, "Requested operation / version not supported")           \
  OWN(E_NOTINITIALIZED, 73, "System not initialized")

enum : Status {
#define ERROR_ENUM_OS(name, value, message, osError) name = value,
#define ERROR_ENUM_OWN(name, value, message) name = value,
  ERROR_STATUS_LIST(ERROR_ENUM_OS, ERROR_ENUM_OWN)
#undef ERROR_ENUM_OS
#undef ERROR_ENUM_OWN
};

#define ERROR_PLUS_ONE(...) +1
inline constexpr Status E_COUNT = 0 ERROR_STATUS_LIST(ERROR_PLUS_ONE, ERROR_PLUS_ONE);
#undef ERROR_PLUS_ONE

// The failure account an operation leaves for its caller; the agent's one
// instance is also its trace handle (stream = the trace file).
struct ErrorContext {
  FILE* stream;            // where traceDumpLastError writes
  Status status;           // E_OK after creation
  const char* function;    // operation that produced status, or null
  int32_t osError;         // OS error number behind status, 0 when none
  const char* osFunction;  // failed OS call, or null
};

// Name and message of a status; values outside 1..73 give E_UNKNOWN's texts.
const char* errorStr(Status status);
const char* errorStrCause(Status status);

// OS error number -> status code (by symbolic constant, never by number).
Status errorFromOS(int osError);
Status errorFromOS_nix(int osError);

// Exit rule: the context takes {s, function} when its status differs from s,
// or is cleared when s is E_OK. Returns s. Null context: nothing recorded.
// Inline: on the common path (the context already holds s, E_OK after a
// success) it costs a comparison.
void errorExitRecord(ErrorContext* ctx, Status s, const char* function);
inline Status errorExit(ErrorContext* ctx, Status s, const char* function) {
  if (ctx && ctx->status != s) errorExitRecord(ctx, s, function);
  return s;
}

// OS failure rule: s = errorFromOS(osError); a context holding another status
// takes {s, function, osError, osFunction} (cleared when s is E_OK). Returns s.
Status errorOS(ErrorContext* ctx, int osError, const char* function, const char* osFunction);

// Sets the context to the E_OK state (a failure marked as handled).
void errorClear(ErrorContext* ctx);

// One operation's view of the context: the operation names itself once and
// returns through ret()/os(), which apply the exit and OS-failure rules.
//
//   Status socketBind(Socket* s, Address* a, ErrorContext* ctx) {
//     ErrorScope es(ctx, "socketBind");
//     if (!s) return es.ret(E_FAULT);
//     if (bind(...) != 0) return es.os("bind");        // uses errno
//     return es.ret(E_OK);
//   }
struct ErrorScope {
  ErrorContext* ctx;
  const char* function;
  ErrorScope(ErrorContext* c, const char* fn) : ctx(c), function(fn) {}
  Status ret(Status s) const { return errorExit(ctx, s, function); }
  Status os(const char* osFunction) const;  // errno
  Status os(const char* osFunction, int osError) const { return errorOS(ctx, osError, function, osFunction); }
};
