// Status codes, the error context and its update rules.
#pragma once
#include <cstdint>
#include <cstdio>

// Result of every agent operation. The numbering travels in result records.
typedef uint32_t Status;

enum : Status {
  E_UNKNOWN = 0,
  E_OK = 1,
  E_AGAIN = 2,
  E_BUG = 3,
  E_PERM = 4,
  E_NOENT = 5,
  E_INTR = 6,
  E_IO = 7,
  E_NXIO = 8,
  E_BADF = 9,
  E_NOMEM = 10,
  E_ACCES = 11,
  E_FAULT = 12,
  E_BUSY = 13,
  E_EXIST = 14,
  E_XDEV = 15,
  E_NODEV = 16,
  E_INVAL = 17,
  E_MFILE = 18,
  E_FBIG = 19,
  E_NOSPC = 20,
  E_ROFS = 21,
  E_PIPE = 22,
  E_DEADLK = 23,
  E_NAMETOOLONG = 24,
  E_NOIMPL = 25,
  E_LOOP = 26,
  E_UNATCH = 27,
  E_BADR = 28,
  E_NOSTR = 29,
  E_NODATA = 30,
  E_TIME = 31,
  E_NOSR = 32,
  E_NONET = 33,
  E_COMM = 34,
  E_PROTO = 35,
  E_MULTIHOP = 36,
  E_BADMSG = 37,
  E_NOTUNIQ = 38,
  E_BADFD = 39,
  E_REMCHG = 40,
  E_ILSEQ = 41,
  E_NOTSOCK = 42,
  E_DESTADDRREQ = 43,
  E_MSGSIZE = 44,
  E_PROTOTYPE = 45,
  E_NOPROTOOPT = 46,
  E_PROTONOSUPPORT = 47,
  E_SOCKTNOSUPPORT = 48,
  E_OPNOTSUPP = 49,
  E_PFNOSUPPORT = 50,
  E_AFNOSUPPORT = 51,
  E_ADDRINUSE = 52,
  E_ADDRNOTAVAIL = 53,
  E_NETDOWN = 54,
  E_NETUNREACH = 55,
  E_NETRESET = 56,
  E_CONNABORTED = 57,
  E_CONNRESET = 58,
  E_NORESOURCES = 59,
  E_ISCONN = 60,
  E_NOTCONN = 61,
  E_SHUTDOWN = 62,
  E_TOOMANYREFS = 63,
  E_TIMEDOUT = 64,
  E_CONNREFUSED = 65,
  E_HOSTDOWN = 66,
  E_HOSTUNREACH = 67,
  E_ALREADY = 68,
  E_INPROGRESS = 69,
  E_NOMEDIUM = 70,
  E_HOSTNOTFOUND = 71,
  E_NOTSUPPORTED = 72,
  E_NOTINITIALIZED = 73,
};

inline constexpr Status E_COUNT = 74;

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
Status errorExit(ErrorContext* ctx, Status s, const char* function);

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
