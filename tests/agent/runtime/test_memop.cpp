// The allocation-failure hook that memAlloc/memRealloc consult in test builds.
#include <gtest/gtest.h>

#include "memfault.h"
#include "runtime/memop.h"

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
