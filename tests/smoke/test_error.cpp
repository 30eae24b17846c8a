/*
 * Checks status names, cause messages and OS error mapping, and that memfault fails exactly the
 * chosen allocation and reports that it fired.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include "runtime/error.h"
#include "runtime/memop.h"
#include "memfault.h"

TEST(Error, NamesAndMessages) {
  EXPECT_STREQ(errorStr(E_OK), "E_OK");
  EXPECT_STREQ(errorStrCause(64), "A time out occurred");
  for (Status s : {0u, 74u, 0xFFFFFFFFu}) EXPECT_STREQ(errorStr(s), "E_UNKNOWN");
  EXPECT_EQ(errorFromOS(ECONNRESET), E_CONNRESET);
  EXPECT_EQ(errorFromOS(ENOTEMPTY), E_UNKNOWN);
}

TEST(MemFault, FailsTheNthAllocation) {
  memfault::failAt(2);
  void* a = memAlloc(8);
  void* b = memAlloc(8);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_TRUE(memfault::fired());
  memfault::reset();
  memFree(a);
}
