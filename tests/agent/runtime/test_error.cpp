// Status texts, OS error mapping and the error-context rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "runtime/error.h"

// Runs over every status from 0 to E_COUNT - 1. Each name must start with "E_", and 74 distinct
// names and 74 distinct cause texts prove that no two statuses share either one. Adding a status
// means raising both counts and giving it unique texts.
TEST(ErrorStr, TableIsCompleteAndDistinct) {
  std::set<std::string> names, causes;
  for (Status s = 0; s < E_COUNT; ++s) {
    std::string n = errorStr(s);
    // rfind with start position 0 only matches at the front, so a result of 0 means the name
    // begins with "E_".
    EXPECT_EQ(n.rfind("E_", 0), 0u) << s;
    names.insert(n);
    causes.insert(errorStrCause(s));
  }
  EXPECT_EQ(names.size(), 74u);
  EXPECT_EQ(causes.size(), 74u);
}

// Pins chosen numeric values to their names and cause texts. Inserting or reordering statuses in
// the enumeration makes these rows fail.
TEST(ErrorStr, NumberingTravelsOnTheWire) {
  struct Row {
    Status s;
    const char* name;
    const char* cause;
  };
  const Row rows[] = {
      {0, "E_UNKNOWN", "Invalid/Unknown error"},
      {1, "E_OK", "No error detected"},
      {2, "E_AGAIN", "Operation would block / Try again"},
      {3, "E_BUG", "An internal bug has been detected"},
      {10, "E_NOMEM", "Out of memory"},
      {12, "E_FAULT", "Bad address"},
      {17, "E_INVAL", "Invalid argument"},
      {25, "E_NOIMPL", "Function not implemented"},
      {37, "E_BADMSG", "Not a data message / bad data message"},
      {52, "E_ADDRINUSE", "Address already in use"},
      {58, "E_CONNRESET", "Connection reset by peer"},
      {59, "E_NORESOURCES", "No resources / buffer space available"},
      {64, "E_TIMEDOUT", "A time out occurred"},
      {70, "E_NOMEDIUM", "No medium found"},
      {71, "E_HOSTNOTFOUND", "Host not found"},
      {72, "E_NOTSUPPORTED", "Requested operation / version not supported"},
      {73, "E_NOTINITIALIZED", "System not initialized"},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(errorStr(r.s), r.name) << r.s;
    EXPECT_STREQ(errorStrCause(r.s), r.cause) << r.s;
  }
}

TEST(ErrorStr, OutOfRangeGivesUnknown) {
  // 0 is E_UNKNOWN itself, and 74 is the first value past the table. Values with the top bit set
  // also map to unknown rather than indexing out of range.
  for (Status s : {0u, 74u, 75u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_STREQ(errorStr(s), "E_UNKNOWN") << s;
    EXPECT_STREQ(errorStrCause(s), "Invalid/Unknown error") << s;
  }
}

// errorFromOS and errorFromOS_nix must agree on every row. 0 maps to E_OK, and EAGAIN and
// EWOULDBLOCK both give E_AGAIN. Some names differ: ENOSYS gives E_NOIMPL and ENOBUFS gives
// E_NORESOURCES. An errno without a row, -1 or 100000 gives E_UNKNOWN.
TEST(ErrorFromOS, EverySymbolicConstant) {
  struct Row {
    int os;
    Status s;
  };
  const Row rows[] = {
      {0, E_OK},
      {EPERM, E_PERM},
      {ENOENT, E_NOENT},
      {EINTR, E_INTR},
      {EIO, E_IO},
      {ENXIO, E_NXIO},
      {EBADF, E_BADF},
      {EAGAIN, E_AGAIN},
      {EWOULDBLOCK, E_AGAIN},
      {ENOMEM, E_NOMEM},
      {EACCES, E_ACCES},
      {EFAULT, E_FAULT},
      {EBUSY, E_BUSY},
      {EEXIST, E_EXIST},
      {EXDEV, E_XDEV},
      {ENODEV, E_NODEV},
      {EINVAL, E_INVAL},
      {EMFILE, E_MFILE},
      {EFBIG, E_FBIG},
      {ENOSPC, E_NOSPC},
      {EROFS, E_ROFS},
      {EPIPE, E_PIPE},
      {ENOSTR, E_NOSTR},
      {ENODATA, E_NODATA},
      {ETIME, E_TIME},
      {ENOSR, E_NOSR},
      {ENONET, E_NONET},
      {ECOMM, E_COMM},
      {EPROTO, E_PROTO},
      {EMULTIHOP, E_MULTIHOP},
      {EBADMSG, E_BADMSG},
      {ENAMETOOLONG, E_NAMETOOLONG},
      {ENOTUNIQ, E_NOTUNIQ},
      {EBADFD, E_BADFD},
      {EREMCHG, E_REMCHG},
      {EILSEQ, E_ILSEQ},
      {ENOSYS, E_NOIMPL},
      {ELOOP, E_LOOP},
      {EUNATCH, E_UNATCH},
      {EDEADLK, E_DEADLK},
      {EBADR, E_BADR},
      {ENOMEDIUM, E_NOMEDIUM},
      {ENOTSOCK, E_NOTSOCK},
      {EDESTADDRREQ, E_DESTADDRREQ},
      {EMSGSIZE, E_MSGSIZE},
      {EPROTOTYPE, E_PROTOTYPE},
      {ENOPROTOOPT, E_NOPROTOOPT},
      {EPROTONOSUPPORT, E_PROTONOSUPPORT},
      {ESOCKTNOSUPPORT, E_SOCKTNOSUPPORT},
      {EOPNOTSUPP, E_OPNOTSUPP},
      {EPFNOSUPPORT, E_PFNOSUPPORT},
      {EAFNOSUPPORT, E_AFNOSUPPORT},
      {EADDRINUSE, E_ADDRINUSE},
      {EADDRNOTAVAIL, E_ADDRNOTAVAIL},
      {ENETDOWN, E_NETDOWN},
      {ENETUNREACH, E_NETUNREACH},
      {ENETRESET, E_NETRESET},
      {ECONNABORTED, E_CONNABORTED},
      {ECONNRESET, E_CONNRESET},
      {ENOBUFS, E_NORESOURCES},
      {EISCONN, E_ISCONN},
      {ENOTCONN, E_NOTCONN},
      {ESHUTDOWN, E_SHUTDOWN},
      {ETOOMANYREFS, E_TOOMANYREFS},
      {ETIMEDOUT, E_TIMEDOUT},
      {ECONNREFUSED, E_CONNREFUSED},
      {EHOSTDOWN, E_HOSTDOWN},
      {EHOSTUNREACH, E_HOSTUNREACH},
      {EALREADY, E_ALREADY},
      {EINPROGRESS, E_INPROGRESS},
      // No row: E_UNKNOWN.
      {ENOTEMPTY, E_UNKNOWN},
      {ESPIPE, E_UNKNOWN},
      {-1, E_UNKNOWN},
      {100000, E_UNKNOWN},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(errorFromOS(r.os), r.s) << "errno " << r.os << " (" << std::strerror(r.os) << ")";
    EXPECT_EQ(errorFromOS_nix(r.os), r.s) << r.os;
  }
}

// Three nested operations in the style every agent operation follows.
namespace {
// innerBind records an OS failure under "socketBind" and "bind". middle and outer pass its status
// up unchanged through es.ret. translating turns any failure into E_INVAL, and succeeding always
// returns E_OK.
Status innerBind(ErrorContext* ctx, int osErr) {
  ErrorScope es(ctx, "socketBind");
  return es.os("bind", osErr);
}
Status middle(ErrorContext* ctx, int osErr) {
  ErrorScope es(ctx, "middle");
  Status s = innerBind(ctx, osErr);
  return es.ret(s);
}
Status outer(ErrorContext* ctx, int osErr) {
  ErrorScope es(ctx, "outer");
  return es.ret(middle(ctx, osErr));
}
Status translating(ErrorContext* ctx) {
  ErrorScope es(ctx, "translating");
  if (outer(ctx, EADDRINUSE) != E_OK) return es.ret(E_INVAL);
  return es.ret(E_OK);
}
Status succeeding(ErrorContext* ctx) {
  ErrorScope es(ctx, "succeeding");
  return es.ret(E_OK);
}

// A context writing to stdout, with status E_OK, no function names and OS error 0.
ErrorContext fresh() { return ErrorContext{stdout, E_OK, nullptr, 0, nullptr}; }
}  // namespace

// A status passed up unchanged keeps the innermost function name and OS part, here "socketBind",
// EADDRINUSE and "bind".
TEST(ErrorContextRule, UnchangedFailureKeepsInnermostName) {
  ErrorContext ctx = fresh();
  EXPECT_EQ(outer(&ctx, EADDRINUSE), E_ADDRINUSE);
  EXPECT_EQ(ctx.status, E_ADDRINUSE);
  EXPECT_STREQ(ctx.function, "socketBind");
  EXPECT_EQ(ctx.osError, EADDRINUSE);
  EXPECT_STREQ(ctx.osFunction, "bind");
}

// When an outer scope returns a different status, the record takes that scope's name and its OS
// part is cleared.
TEST(ErrorContextRule, DifferentFailureOverwritesWithoutOsPart) {
  ErrorContext ctx = fresh();
  EXPECT_EQ(translating(&ctx), E_INVAL);
  EXPECT_EQ(ctx.status, E_INVAL);
  EXPECT_STREQ(ctx.function, "translating");
  EXPECT_EQ(ctx.osError, 0);
  EXPECT_EQ(ctx.osFunction, nullptr);
}

// A later success clears the whole record except the stream.
TEST(ErrorContextRule, SuccessClearsAnEarlierFailure) {
  ErrorContext ctx = fresh();
  outer(&ctx, ECONNRESET);
  EXPECT_EQ(succeeding(&ctx), E_OK);
  EXPECT_EQ(ctx.status, E_OK);
  EXPECT_EQ(ctx.function, nullptr);
  EXPECT_EQ(ctx.osError, 0);
  EXPECT_EQ(ctx.osFunction, nullptr);
  EXPECT_EQ(ctx.stream, stdout);
}

TEST(ErrorContextRule, SameStatusLeavesTheRecord) {
  // A second, unrelated operation failing with the status already held does
  // not take the record over.
  ErrorContext ctx = fresh();
  innerBind(&ctx, EADDRINUSE);
  EXPECT_EQ(errorExit(&ctx, E_ADDRINUSE, "other"), E_ADDRINUSE);
  EXPECT_EQ(errorOS(&ctx, EADDRINUSE, "other", "listen"), E_ADDRINUSE);
  EXPECT_STREQ(ctx.function, "socketBind");
  EXPECT_STREQ(ctx.osFunction, "bind");
}

// errorOS with error 0 maps to E_OK and clears the record as a success does.
TEST(ErrorContextRule, OsZeroClears) {
  ErrorContext ctx = fresh();
  innerBind(&ctx, EACCES);
  EXPECT_EQ(errorOS(&ctx, 0, "f", "close"), E_OK);
  EXPECT_EQ(ctx.status, E_OK);
  EXPECT_EQ(ctx.function, nullptr);
  EXPECT_EQ(ctx.osFunction, nullptr);
}

// es.os without an error number reads errno, so errno must hold the failure before the call: EPIPE
// becomes E_PIPE.
TEST(ErrorContextRule, ScopeReadsErrno) {
  ErrorContext ctx = fresh();
  errno = EPIPE;
  ErrorScope es(&ctx, "socketSend");
  EXPECT_EQ(es.os("send"), E_PIPE);
  EXPECT_EQ(ctx.osError, EPIPE);
  EXPECT_STREQ(ctx.function, "socketSend");
  EXPECT_STREQ(ctx.osFunction, "send");
}

// With a null context every call still returns the mapped status, and nothing is recorded.
TEST(ErrorContextRule, NullContextRecordsNothing) {
  EXPECT_EQ(errorExit(nullptr, E_INVAL, "f"), E_INVAL);
  EXPECT_EQ(errorOS(nullptr, ENOENT, "f", "open"), E_NOENT);
  errorClear(nullptr);
  EXPECT_EQ(outer(nullptr, EADDRINUSE), E_ADDRINUSE);
}

// errorClear resets the status, both names and the OS error, as after a success.
TEST(ErrorContextRule, ClearMarksHandled) {
  ErrorContext ctx = fresh();
  outer(&ctx, ECONNRESET);
  errorClear(&ctx);
  EXPECT_EQ(ctx.status, E_OK);
  EXPECT_EQ(ctx.function, nullptr);
  EXPECT_EQ(ctx.osError, 0);
  EXPECT_EQ(ctx.osFunction, nullptr);
}
