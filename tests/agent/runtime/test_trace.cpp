// Trace contexts, the last-error dump and the file helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "memfault.h"
#include "runtime/file.h"
#include "runtime/trace.h"
#include "tmpdir.h"

namespace {
// The OS error number differs between processor families.
const std::string kAccount =
    "\n\n"
    "Last error: E_ADDRINUSE\n"
    "Function: socketBind\n"
    "Last OS error: " +
    std::to_string(EADDRINUSE) +
    "\n"
    "OS function: bind\n"
    "Trace: \n";
}  // namespace

TEST(Trace, NewOnStandardOutput) {
  // The pointer starts non-null so the test can see traceNew overwrite it.
  ErrorContext* ctx = reinterpret_cast<ErrorContext*>(1);
  ASSERT_EQ(traceNew(&ctx), E_OK);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->stream, stdout);
  EXPECT_EQ(ctx->status, E_OK);
  EXPECT_EQ(ctx->function, nullptr);
  EXPECT_EQ(ctx->osError, 0);
  EXPECT_EQ(ctx->osFunction, nullptr);
  traceDelete(ctx);
  // Deleting a null context must return without effect.
  traceDelete(nullptr);
}

TEST(Trace, NullOutput) {
  // A null out-pointer gives E_FAULT, even with a usable path.
  EXPECT_EQ(traceNew(nullptr), E_FAULT);
  EXPECT_EQ(traceNewFile(nullptr, "/tmp/x"), E_FAULT);
}

TEST(Trace, NewFileTruncatesAndDumpWritesTheAccount) {
  TmpDir dir;
  std::string path = dir.file("log_vxlm.txt");
  // Stale text goes in first; the empty read after traceNewFile shows the file is truncated on
  // open.
  writeFile(path, "left over from the last run\n");
  ErrorContext* ctx = nullptr;
  ASSERT_EQ(traceNewFile(&ctx, path.c_str()), E_OK);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(readFile(path), "");

  // errorOS records the status matching the OS error, here EADDRINUSE giving E_ADDRINUSE, along
  // with both function names.
  errorOS(ctx, EADDRINUSE, "socketBind", "bind");
  traceDumpLastError(ctx);
  EXPECT_EQ(readFile(path), kAccount);  // flushed by the dump
  // The dump leaves the context as it was.
  EXPECT_EQ(ctx->status, E_ADDRINUSE);
  EXPECT_STREQ(ctx->function, "socketBind");

  // A second dump appends the same account again, because dumping does not clear the failure.
  traceDumpLastError(ctx);
  EXPECT_EQ(readFile(path), kAccount + kAccount);
  fileClose(ctx->stream);
  traceDelete(ctx);
}

TEST(Trace, DumpPrintsNaForEmptyNames) {
  TmpDir dir;
  std::string path = dir.file("t.txt");
  ErrorContext* ctx = nullptr;
  ASSERT_EQ(traceNewFile(&ctx, path.c_str()), E_OK);
  // With only the status set, both names stay null and are printed as n/a.
  ctx->status = E_BUG;  // set directly: neither name is known
  traceDumpLastError(ctx);
  EXPECT_EQ(readFile(path), "\n\nLast error: E_BUG\nFunction: n/a\nLast OS error: 0\nOS function: n/a\nTrace: \n");
  fileClose(ctx->stream);
  traceDelete(ctx);
}

TEST(Trace, DumpOfOverwrittenFailureHasNoOsFunction) {
  TmpDir dir;
  std::string path = dir.file("t.txt");
  ErrorContext* ctx = nullptr;
  ASSERT_EQ(traceNewFile(&ctx, path.c_str()), E_OK);
  errorOS(ctx, ECONNRESET, "socketRecv", "recv");
  // errorExit replaces the whole record, so the earlier OS error and OS function are gone from the
  // dump.
  errorExit(ctx, E_INVAL, "vxeRecvState");
  traceDumpLastError(ctx);
  EXPECT_EQ(readFile(path),
            "\n\nLast error: E_INVAL\nFunction: vxeRecvState\nLast OS error: 0\nOS function: n/a\nTrace: \n");
  fileClose(ctx->stream);
  traceDelete(ctx);
}

TEST(Trace, NothingDumpedOnSuccessOrNull) {
  TmpDir dir;
  std::string path = dir.file("t.txt");
  ErrorContext* ctx = nullptr;
  ASSERT_EQ(traceNewFile(&ctx, path.c_str()), E_OK);
  // A context still at E_OK writes nothing.
  traceDumpLastError(ctx);
  errorOS(ctx, EPIPE, "socketSend", "send");
  errorExit(ctx, E_OK, "later");  // a success clears the failure
  traceDumpLastError(ctx);
  traceDumpLastError(nullptr);
  // The flush makes any buffered output visible before the file is read, so the empty result is
  // meaningful.
  fileFlush(ctx->stream);
  EXPECT_EQ(readFile(path), "");
  fileClose(ctx->stream);
  traceDelete(ctx);
}

// Builds the expected account for a failure that carries no OS error.
std::string account(const char* status, const char* function) {
  return std::string("\n\nLast error: ") + status + "\nFunction: " + function +
         "\nLast OS error: 0\nOS function: n/a\nTrace: \n";
}

// Inside a collapse every account is written once, however often and in
// whatever order it comes; one line per account then counts its repeats.
TEST(Trace, CollapseWritesEachAccountOnceAndCountsTheRest) {
  TmpDir dir;
  std::string path = dir.file("t.txt");
  ErrorContext* ctx = nullptr;
  ASSERT_EQ(traceNewFile(&ctx, path.c_str()), E_OK);
  ErrorContext* other = nullptr;
  ASSERT_EQ(traceNew(&other), E_OK);
  // Clearing first keeps the OS part of every account at 0 and n/a.
  auto dump = [&](Status st, const char* fn) {
    errorClear(ctx);
    errorExit(ctx, st, fn);
    traceDumpLastError(ctx);
  };
  traceCollapseStart(ctx);
  traceCollapseStart(ctx);  // already running: the counts stay
  // Of the four sockIdMgrRemRecvdMsg dumps, the first is written and the other three are counted;
  // vxeWatchState and socketRecv each appear once.
  dump(E_INTR, "sockIdMgrRemRecvdMsg");
  dump(E_INTR, "sockIdMgrRemRecvdMsg");
  dump(E_INTR, "vxeWatchState");
  dump(E_INTR, "sockIdMgrRemRecvdMsg");
  dump(E_INTR, "sockIdMgrRemRecvdMsg");
  dump(E_BADF, "socketRecv");
  errorExit(other, E_INTR, "sockIdMgrRemRecvdMsg");  // another context is not collapsed
  testing::internal::CaptureStdout();
  // This context is not in a collapse, so its account goes to standard output in full.
  traceDumpLastError(other);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), account("E_INTR", "sockIdMgrRemRecvdMsg"));
  const std::string once =
      account("E_INTR", "sockIdMgrRemRecvdMsg") + account("E_INTR", "vxeWatchState") + account("E_BADF", "socketRecv");
  EXPECT_EQ(readFile(path), once);
  // Ending the collapse writes one count line, only for the account that repeated; accounts seen
  // once get none.
  traceCollapseEnd(ctx);
  EXPECT_EQ(readFile(path), once + "Repeated 3 more times: E_INTR in sockIdMgrRemRecvdMsg\n");
  // Over: the same account is written again in full.
  dump(E_INTR, "sockIdMgrRemRecvdMsg");
  traceCollapseEnd(ctx);  // nothing running: nothing written
  EXPECT_EQ(readFile(path), once + "Repeated 3 more times: E_INTR in sockIdMgrRemRecvdMsg\n" +
                                account("E_INTR", "sockIdMgrRemRecvdMsg"));
  // More different accounts than a collapse remembers are all written.
  traceCollapseStart(ctx);
  const std::string before = readFile(path);
  // Two more distinct accounts than a collapse can remember.
  static const char* names[TRACE_COLLAPSE_KINDS + 2] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  for (const char* n : names) dump(E_IO, n);
  for (const char* n : names) dump(E_IO, n);
  std::string grown = readFile(path).substr(before.size());
  std::string want;
  for (const char* n : names) want += account("E_IO", n);
  // In the second pass, the first TRACE_COLLAPSE_KINDS names are remembered and not written again,
  // while the last two were never remembered and are written in full.
  for (uint32_t i = TRACE_COLLAPSE_KINDS; i < TRACE_COLLAPSE_KINDS + 2; ++i) want += account("E_IO", names[i]);
  EXPECT_EQ(grown, want);
  traceCollapseEnd(ctx);
  fileClose(ctx->stream);
  traceDelete(ctx);
  traceDelete(other);
}

// The trace file starts over before it passes its bound, keeping the
// newest accounts; standard output is never cut.
TEST(Trace, FileStaysWithinItsBound) {
  TmpDir dir;
  std::string path = dir.file("t.txt");
  ErrorContext* ctx = nullptr;
  ASSERT_EQ(traceNewFile(&ctx, path.c_str()), E_OK);
  const std::string one = account("E_FAULT", "vxeCmdBind");
  size_t written = 0;
  // Dumps about three bounds' worth of text, so the file has to restart more than once.
  for (uint32_t i = 0; written < 3 * TRACE_MAX_FILE_BYTES; ++i, written += one.size()) {
    errorExit(ctx, E_FAULT, "vxeCmdBind");
    traceDumpLastError(ctx);
    ASSERT_LE(readFile(path).size(), TRACE_MAX_FILE_BYTES) << i;
  }
  const std::string text = readFile(path);
  // After a restart the file begins with the restart notice and ends with the newest account.
  EXPECT_EQ(text.rfind("Trace restarted: the file had reached ", 0), 0u) << text.substr(0, 100);
  EXPECT_EQ(text.substr(text.size() - one.size()), one);
  fileClose(ctx->stream);
  traceDelete(ctx);
}

TEST(Trace, UnopenablePathIsIo) {
  ErrorContext* ctx = reinterpret_cast<ErrorContext*>(1);
  // A path that cannot be opened gives E_IO and sets the out-pointer to null.
  EXPECT_EQ(traceNewFile(&ctx, "/nonexistent-dir/log_vxlm.txt"), E_IO);
  EXPECT_EQ(ctx, nullptr);
  ctx = reinterpret_cast<ErrorContext*>(1);
  // A null path also gives E_IO, not E_FAULT.
  EXPECT_EQ(traceNewFile(&ctx, nullptr), E_IO);
  EXPECT_EQ(ctx, nullptr);
}

TEST(Trace, AllocationFailureClosesTheFile) {
  TmpDir dir;
  std::string path = dir.file("t.txt");
  // A file left open by a failed call would shift the next free descriptor, which the check after
  // each run compares against this value.
  int before = nextFd();
  // Fail each of its own allocations in turn; none may leak the file.
  memfault::sweep(
      [&] {
        ErrorContext* ctx = reinterpret_cast<ErrorContext*>(1);
        Status s = traceNewFile(&ctx, path.c_str());
        if (s == E_OK) {
          fileClose(ctx->stream);
          traceDelete(ctx);
        } else {
          EXPECT_EQ(s, E_NOMEM);
          EXPECT_EQ(ctx, nullptr);
        }
      },
      [&](uint32_t, bool) { EXPECT_EQ(nextFd(), before); });

  // traceNew also reports E_NOMEM and a null context when its allocation fails.
  memfault::failAt(1);
  ErrorContext* ctx = reinterpret_cast<ErrorContext*>(1);
  EXPECT_EQ(traceNew(&ctx), E_NOMEM);
  EXPECT_EQ(ctx, nullptr);
  memfault::reset();
}

TEST(File, HelpersIgnoreNullStreams) {
  // A null path, a missing directory and null streams are all tolerated; fileWrite on a null
  // stream writes nothing and returns 0.
  EXPECT_EQ(fileOpen(nullptr, "r"), nullptr);
  EXPECT_EQ(fileOpen("/nonexistent-dir/x", "r"), nullptr);
  fileClose(nullptr);
  fileFlush(nullptr);
  EXPECT_EQ(fileWrite(nullptr, "%d", 42), 0);
  EXPECT_EQ(fileOut(), stdout);
}

TEST(File, WriteFormatsLikePrintf) {
  TmpDir dir;
  std::string path = dir.file("w.txt");
  FILE* f = fileOpen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Returns the count of characters written: "x=-3 7 %\n" is 9.
  EXPECT_EQ(fileWrite(f, "%s=%d %u %%\n", "x", -3, 7u), 9);
  fileClose(f);
  EXPECT_EQ(readFile(path), "x=-3 7 %\n");
}

TEST(File, WriteOutGoesToStandardOutput) {
  testing::internal::CaptureStdout();
  fileWriteOut("Link-Manager: %s\n", "start");
  // Standard output is flushed before the capture ends, so buffered text is included.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Link-Manager: start\n");
}
