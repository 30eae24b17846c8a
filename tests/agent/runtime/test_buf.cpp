/*
 * Tests a reference-counted byte buffer whose handle (Buf) points at a body (BufBody): the global
 * shared empty body, a private body, or outside memory referenced through bufRefMem. Writing to a
 * shared or outside body first copies it into a private one. Growth sets the capacity to twice the
 * length needed. BufTest checks that every test gives back the shared-empty references it took and
 * leaves that body untouched. The failure test uses failEachAllocation to make each allocation of
 * an operation fail in turn and checks that the buffer is unchanged afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "failsweep.h"
#include "memfault.h"
#include "runtime/buf.h"

namespace {

// Copies exactly bufGetLength bytes, so zero bytes inside are kept and no terminator is needed.
std::string content(const Buf* b) { return std::string(reinterpret_cast<const char*>(bufGetData(b)), bufGetLength(b)); }

// Every test must give back the references it took on the shared empty body.
class BufTest : public ::testing::Test {
 protected:
  // Records the shared empty body's count so TearDown can require the same count at the end.
  void SetUp() override { sharedCount_ = g_bufSharedEmpty.refCount; }
  void TearDown() override {
    memfault::reset();
    EXPECT_EQ(g_bufSharedEmpty.refCount, sharedCount_);
    EXPECT_EQ(g_bufSharedEmpty.length, 0u);
    EXPECT_EQ(g_bufSharedEmpty.capacity, 0u);
    EXPECT_EQ(g_bufSharedEmpty.storage[0], 0);
  }
  uint32_t sharedCount_ = 0;
};

// A free-standing handle that is deleted at scope end.
struct Handle {
  // bufNew points the handle at the shared empty body, adding one reference, and the destructor
  // gives it back.
  Buf* b = nullptr;
  Handle() { EXPECT_EQ(bufNew(&b), E_OK); }
  ~Handle() { bufDelete(b); }
  Buf* operator->() const { return b; }
  operator Buf*() const { return b; }
};

TEST_F(BufTest, NewHandleRefersToSharedEmpty) {
  const uint32_t before = g_bufSharedEmpty.refCount;
  {
    Handle h1, h2;
    EXPECT_EQ(h1->body, &g_bufSharedEmpty);
    EXPECT_EQ(h2->body, &g_bufSharedEmpty);
    EXPECT_EQ(g_bufSharedEmpty.refCount, before + 2);
    EXPECT_STREQ(bufGetStr(h1), "");
    // The shared empty body has length 0, so no index is in range.
    EXPECT_EQ(bufGetPtr(h1, 0), nullptr);
  }
  EXPECT_EQ(g_bufSharedEmpty.refCount, before);
  EXPECT_GE(g_bufSharedEmpty.refCount, 1u);
}

TEST_F(BufTest, NullArguments) {
  EXPECT_EQ(bufNew(nullptr), E_FAULT);
  bufDelete(nullptr);
  bufInit(nullptr);
  bufCleanup(nullptr);
  bufRelease(nullptr);
  EXPECT_EQ(bufRealloc(nullptr, 4), E_FAULT);
  EXPECT_EQ(bufRefMem(nullptr, "x", 1), E_FAULT);
  EXPECT_EQ(bufAppendMem(nullptr, "x", 1), E_FAULT);
  EXPECT_EQ(bufPrintStr(nullptr, "x"), E_FAULT);
  EXPECT_EQ(bufPrintUInt32(nullptr, 1), E_FAULT);
  EXPECT_EQ(bufShare(nullptr, nullptr), E_FAULT);
  EXPECT_EQ(bufGetPtr(nullptr, 0), nullptr);
  EXPECT_STREQ(bufGetStr(nullptr), "");
  EXPECT_EQ(bufGetLength(nullptr), 0u);
  Handle h;
  EXPECT_EQ(bufAppendMem(h, nullptr, 1), E_FAULT);
  // Appending zero bytes from null memory succeeds without allocating, so the handle stays on the
  // shared body.
  EXPECT_EQ(bufAppendMem(h, nullptr, 0), E_OK);
  EXPECT_EQ(bufPrintStr(h, nullptr), E_FAULT);
  EXPECT_EQ(h->body, &g_bufSharedEmpty);
}

TEST_F(BufTest, GrowthRuleCapacities) {
  Handle h;
  ASSERT_EQ(bufAppendMem(h, "abcde", 5), E_OK);
  // Growth picks twice the length needed: 5 bytes need 10. The next 5 bytes reach exactly 10, so
  // they fit in place.
  EXPECT_EQ(bufGetCapacity(h), 10u);
  BufBody* body = h->body;
  ASSERT_EQ(bufAppendMem(h, "fghij", 5), E_OK);  // fits: in place
  EXPECT_EQ(h->body, body);
  EXPECT_EQ(bufGetCapacity(h), 10u);
  EXPECT_EQ(content(h), "abcdefghij");
  // A zero byte follows the content at data[length], even when length equals capacity.
  EXPECT_EQ(h->body->data[10], 0);

  Handle g;
  ASSERT_EQ(bufAppendMem(g, "abcde", 5), E_OK);
  ASSERT_EQ(bufAppendMem(g, "fghijk", 6), E_OK);  // need 11 -> 22
  EXPECT_EQ(bufGetCapacity(g), 22u);
  EXPECT_EQ(content(g), "abcdefghijk");
  EXPECT_STREQ(bufGetStr(g), "abcdefghijk");
}

TEST_F(BufTest, ReallocKeepsPrefixAndTerminator) {
  Handle h;
  ASSERT_EQ(bufPrintStr(h, "hello world"), E_OK);
  // Realloc sets the capacity exactly. Shrinking below the length cuts the content and moves the
  // terminator; growing keeps the length.
  ASSERT_EQ(bufRealloc(h, 5), E_OK);
  EXPECT_EQ(bufGetCapacity(h), 5u);
  EXPECT_EQ(bufGetLength(h), 5u);
  EXPECT_EQ(h->body->data[5], 0);
  EXPECT_STREQ(bufGetStr(h), "hello");
  ASSERT_EQ(bufRealloc(h, 100), E_OK);
  EXPECT_EQ(bufGetLength(h), 5u);
  EXPECT_EQ(bufGetCapacity(h), 100u);
  EXPECT_STREQ(bufGetStr(h), "hello");
  ASSERT_EQ(bufRealloc(h, 0), E_OK);
  EXPECT_STREQ(bufGetStr(h), "");

  // On the shared empty body: a private body of exactly the capacity.
  Handle e;
  // The shared empty body is never resized. Realloc gives the handle its own body with one
  // reference.
  ASSERT_EQ(bufRealloc(e, 7), E_OK);
  EXPECT_NE(e->body, &g_bufSharedEmpty);
  EXPECT_EQ(bufGetCapacity(e), 7u);
  EXPECT_EQ(bufGetLength(e), 0u);
  EXPECT_EQ(e->body->refCount, 1u);
}

TEST_F(BufTest, GetPtrBounds) {
  Handle h;
  ASSERT_EQ(bufPrintStr(h, "abc"), E_OK);
  EXPECT_EQ(bufGetPtr(h, 0), h->body->data);
  EXPECT_EQ(*bufGetPtr(h, 2), 'c');
  EXPECT_EQ(bufGetPtr(h, 3), nullptr);
  // An index at or past the length gives null, and the largest index must not wrap around to a
  // valid one.
  EXPECT_EQ(bufGetPtr(h, 0xFFFFFFFFu), nullptr);
}

TEST_F(BufTest, SharedBodyIsCopiedOnWrite) {
  Handle a, b;
  ASSERT_EQ(bufPrintStr(a, "shared"), E_OK);
  ASSERT_EQ(bufShare(b, a), E_OK);
  EXPECT_EQ(a->body, b->body);
  EXPECT_EQ(a->body->refCount, 2u);

  // The write copies the shared body first, so a keeps "shared" and each body ends with one
  // reference.
  ASSERT_EQ(bufPrintStr(b, "+more"), E_OK);
  EXPECT_NE(a->body, b->body);
  EXPECT_STREQ(bufGetStr(a), "shared");
  EXPECT_STREQ(bufGetStr(b), "shared+more");
  EXPECT_EQ(a->body->refCount, 1u);
  EXPECT_EQ(b->body->refCount, 1u);
  EXPECT_EQ(bufGetCapacity(b), 22u);  // 2 * 11, even though the old body had room

  // Realloc of a shared body gives a private copy too.
  ASSERT_EQ(bufShare(b, a), E_OK);
  ASSERT_EQ(bufRealloc(b, 3), E_OK);
  EXPECT_STREQ(bufGetStr(a), "shared");
  EXPECT_STREQ(bufGetStr(b), "sha");
}

// For a Buf embedded in another object: bufInit takes a shared-empty reference, and the first
// write replaces it with a private body. bufCleanup frees the private body and takes a
// shared-empty reference again. bufRelease sets the body to null and drops its reference, so a
// second release changes nothing.
TEST_F(BufTest, FieldHandleInitAndCleanup) {
  const uint32_t before = g_bufSharedEmpty.refCount;
  Buf field;
  bufInit(&field);
  EXPECT_EQ(field.body, &g_bufSharedEmpty);
  EXPECT_EQ(g_bufSharedEmpty.refCount, before + 1);
  ASSERT_EQ(bufPrintStr(&field, "text"), E_OK);
  EXPECT_EQ(g_bufSharedEmpty.refCount, before);
  bufCleanup(&field);  // released and pointed back at the shared body
  EXPECT_EQ(field.body, &g_bufSharedEmpty);
  EXPECT_EQ(g_bufSharedEmpty.refCount, before + 1);
  bufCleanup(&field);  // cleaning twice is harmless
  EXPECT_EQ(g_bufSharedEmpty.refCount, before + 1);
  ASSERT_EQ(bufPrintStr(&field, "again"), E_OK);
  EXPECT_STREQ(bufGetStr(&field), "again");
  bufRelease(&field);
  EXPECT_EQ(field.body, nullptr);
  bufRelease(&field);
  EXPECT_EQ(g_bufSharedEmpty.refCount, before);
}

TEST_F(BufTest, ReserveAndClearKeepPrivateStorage) {
  Handle a, b;
  EXPECT_EQ(bufReserve(nullptr, 4), E_FAULT);
  // Reserving on the shared empty body gives a private body of exactly the requested capacity.
  ASSERT_EQ(bufReserve(a, 100), E_OK);  // from the shared empty body
  EXPECT_EQ(bufGetCapacity(a), 100u);
  EXPECT_EQ(bufGetLength(a), 0u);
  ASSERT_EQ(bufPrintStr(a, "abc"), E_OK);
  BufBody* body = a->body;
  memfault::failFrom(1);  // room enough: nothing to allocate
  EXPECT_EQ(bufReserve(a, 50), E_OK);
  EXPECT_EQ(bufPrintStr(a, "def"), E_OK);
  memfault::reset();
  EXPECT_EQ(a->body, body);
  EXPECT_STREQ(bufGetStr(a), "abcdef");

  // A shared body is copied first, content kept, the other holder untouched.
  ASSERT_EQ(bufShare(b, a), E_OK);
  // The shared body is copied with exactly the requested capacity of 10, which still holds the 6
  // bytes.
  ASSERT_EQ(bufReserve(b, 10), E_OK);
  EXPECT_NE(b->body, a->body);
  EXPECT_EQ(bufGetCapacity(b), 10u);
  EXPECT_STREQ(bufGetStr(b), "abcdef");
  memfault::failAt(1);
  // A failed reserve keeps b's copied body and its content.
  EXPECT_EQ(bufReserve(b, 1000), E_NOMEM);
  memfault::reset();
  EXPECT_STREQ(bufGetStr(b), "abcdef");

  // Clearing keeps a private body's storage, and releases a shared one.
  bufClear(a);
  EXPECT_EQ(a->body, body);
  EXPECT_EQ(bufGetLength(a), 0u);
  EXPECT_STREQ(bufGetStr(a), "");
  ASSERT_EQ(bufShare(b, a), E_OK);
  bufClear(b);
  EXPECT_EQ(b->body, &g_bufSharedEmpty);
  EXPECT_EQ(a->body->refCount, 1u);
  bufClear(b);
  bufClear(nullptr);
}

TEST_F(BufTest, RefMemPointsAtOutsideMemory) {
  // The body points straight at mem with length and capacity 3, holds one reference, and is not
  // private.
  static const char mem[] = {'r', 'a', 'w'};  // no terminator
  Handle h;
  ASSERT_EQ(bufRefMem(h, mem, sizeof mem), E_OK);
  EXPECT_EQ(h->body->data, reinterpret_cast<const uint8_t*>(mem));
  EXPECT_EQ(bufGetLength(h), 3u);
  EXPECT_EQ(bufGetCapacity(h), 3u);
  EXPECT_EQ(h->body->refCount, 1u);
  EXPECT_FALSE(bufIsPrivate(h));

  // Appending copies: the outside memory is never written.
  ASSERT_EQ(bufPrintChar(h, '!'), E_OK);
  EXPECT_STREQ(bufGetStr(h), "raw!");
  // The append needs 4 bytes, so the private copy gets 2 * 4 = 8.
  EXPECT_EQ(bufGetCapacity(h), 8u);
  EXPECT_EQ(std::string(mem, 3), "raw");

  // Null memory or size 0: an empty private body.
  for (auto [m, n] : {std::pair<const void*, uint32_t>{nullptr, 5}, {mem, 0}}) {
    ASSERT_EQ(bufRefMem(h, m, n), E_OK);
    EXPECT_NE(h->body, &g_bufSharedEmpty);
    EXPECT_EQ(bufGetLength(h), 0u);
    EXPECT_EQ(bufGetCapacity(h), 0u);
    EXPECT_TRUE(bufIsPrivate(h));
    EXPECT_STREQ(bufGetStr(h), "");
  }
}

// bufGetStr needs a terminator that outside memory lacks, so it copies the 4 bytes into a private
// body of capacity 5.
TEST_F(BufTest, GetStrOnOutsideMemory) {
  static const char noZero[] = {'a', 'b', 'c', 'd'};
  Handle h;
  ASSERT_EQ(bufRefMem(h, noZero, sizeof noZero), E_OK);
  const char* s = bufGetStr(h);
  EXPECT_STREQ(s, "abcd");
  EXPECT_NE(reinterpret_cast<const void*>(s), noZero);  // a private copy
  EXPECT_TRUE(bufIsPrivate(h));
  EXPECT_EQ(bufGetCapacity(h), 5u);

  // A zero byte anywhere inside, first or last or in the middle, gives "".
  static const char z[3][4] = {{0, 'b', 'c', 'd'}, {'a', 'b', 0, 'd'}, {'a', 'b', 'c', 0}};
  // If the outside memory contains a zero byte, bufGetStr returns "" and keeps the reference to
  // that memory.
  for (const auto& m : z) {
    ASSERT_EQ(bufRefMem(h, m, 4), E_OK);
    EXPECT_STREQ(bufGetStr(h), "");
    EXPECT_EQ(h->body->data, reinterpret_cast<const uint8_t*>(m));  // left as it was
  }

  // Shared outside memory: only the asking handle gets the copy.
  Handle other;
  // other shares the body that refers to noZero. Only h is moved to a private copy, and other
  // still points at the outside memory.
  ASSERT_EQ(bufRefMem(h, noZero, 4), E_OK);
  ASSERT_EQ(bufShare(other, h), E_OK);
  EXPECT_STREQ(bufGetStr(h), "abcd");
  EXPECT_EQ(other->body->data, reinterpret_cast<const uint8_t*>(noZero));
}

// Each print function keeps only its type's width of the value: 0x17F as SInt8 keeps 0x7F, so 127;
// 255 becomes -1; 511 as UInt8 becomes 255; 0x18000 as SInt16 keeps 0x8000, so -32768. Any
// non-zero Bool prints 1. Printing after "<" checks that the call appends.
TEST_F(BufTest, PrintFormats) {
  struct Case {
    const char* name;
    Status (*print)(Buf*);
    const char* text;
  };
  const Case cases[] = {
      {"SInt8 255", [](Buf* b) { return bufPrintSInt8(b, 255); }, "-1"},
      {"SInt8 0x17F", [](Buf* b) { return bufPrintSInt8(b, 0x17F); }, "127"},
      {"SInt8 128", [](Buf* b) { return bufPrintSInt8(b, 128); }, "-128"},
      {"UInt8 511", [](Buf* b) { return bufPrintUInt8(b, 511); }, "255"},
      {"SInt16 0x18000", [](Buf* b) { return bufPrintSInt16(b, 0x18000); }, "-32768"},
      {"SInt16 -1", [](Buf* b) { return bufPrintSInt16(b, -1); }, "-1"},
      {"UInt16 0x1FFFF", [](Buf* b) { return bufPrintUInt16(b, 0x1FFFF); }, "65535"},
      {"SInt32 min", [](Buf* b) { return bufPrintSInt32(b, INT32_MIN); }, "-2147483648"},
      {"UInt32 max", [](Buf* b) { return bufPrintUInt32(b, UINT32_MAX); }, "4294967295"},
      {"SInt64 min", [](Buf* b) { return bufPrintSInt64(b, INT64_MIN); }, "-9223372036854775808"},
      {"UInt64 max", [](Buf* b) { return bufPrintUInt64(b, UINT64_MAX); }, "18446744073709551615"},
      {"Count", [](Buf* b) { return bufPrintCount(b, 3000000000u); }, "3000000000"},
      {"Signed", [](Buf* b) { return bufPrintSigned(b, -42); }, "-42"},
      {"Bool 7", [](Buf* b) { return bufPrintBool(b, 7); }, "1"},
      {"Bool 0", [](Buf* b) { return bufPrintBool(b, 0); }, "0"},
      {"Char", [](Buf* b) { return bufPrintChar(b, 'x'); }, "x"},
      {"Str", [](Buf* b) { return bufPrintStr(b, "a b"); }, "a b"},
      {"Str empty", [](Buf* b) { return bufPrintStr(b, ""); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h;
    ASSERT_EQ(bufPrintStr(h, "<"), E_OK);
    ASSERT_EQ(c.print(h), E_OK);
    EXPECT_EQ(content(h), std::string("<") + c.text);
    EXPECT_EQ(h->body->data[bufGetLength(h)], 0);
  }
}

// After any injected failure the buffer holds what it held before.
TEST_F(BufTest, AllocationFailuresLeaveBufferUnchanged) {
  // Outside memory used by the refmem and getstr cases.
  static const char outside[] = {'o', 'u', 't'};
  struct Case {
    const char* name;
    void (*prepare)(Buf*);
    Status (*op)(Buf*);
  };
  // Each case builds a starting state, then runs one operation that may allocate. The getstr case
  // counts an empty result as E_NOMEM, since bufGetStr returns "" when it cannot make its copy.
  const Case cases[] = {
      {"append to new", [](Buf*) {}, [](Buf* b) { return bufAppendMem(b, "12345", 5); }},
      {"append growing", [](Buf* b) { ASSERT_EQ(bufPrintStr(b, "12345678"), E_OK); },
       [](Buf* b) { return bufAppendMem(b, "abcdefghijklmnop", 16); }},
      {"append shared", [](Buf* b) { ASSERT_EQ(bufPrintStr(b, "x"), E_OK); },
       [](Buf* b) {
         // other shares b's body, so writing through other must copy it. b has to keep "x" whether
         // or not that copy failed.
         Buf other;
         bufInit(&other);
         bufShare(&other, b);
         Status st = bufPrintStr(&other, "y");
         EXPECT_STREQ(bufGetStr(b), "x");
         bufRelease(&other);
         return st;
       }},
      {"realloc private", [](Buf* b) { ASSERT_EQ(bufPrintStr(b, "content"), E_OK); },
       [](Buf* b) { return bufRealloc(b, 4096); }},
      {"realloc outside", [](Buf* b) { ASSERT_EQ(bufRefMem(b, outside, 3), E_OK); },
       [](Buf* b) { return bufRealloc(b, 2); }},
      {"refmem", [](Buf* b) { ASSERT_EQ(bufPrintStr(b, "old"), E_OK); },
       [](Buf* b) { return bufRefMem(b, outside, 3); }},
      {"print number", [](Buf* b) { ASSERT_EQ(bufPrintStr(b, "n="), E_OK); },
       [](Buf* b) { return bufPrintUInt64(b, UINT64_MAX); }},
      {"getstr copy", [](Buf* b) { ASSERT_EQ(bufRefMem(b, outside, 3), E_OK); },
       [](Buf* b) -> Status { return bufGetStr(b)[0] == 'o' ? E_OK : E_NOMEM; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t failures = failEachAllocation([&](uint32_t n) {
      Handle h;
      c.prepare(h);
      const BufBody* body = h->body;
      const std::string before = content(h);
      const uint32_t cap = bufGetCapacity(h);
      memfault::failAt(n);
      Status st = c.op(h);
      const bool fired = memfault::fired();
      memfault::reset();
      if (fired) {
        EXPECT_EQ(st, E_NOMEM);
        // After an injected failure, the body pointer, content and capacity all match what they
        // were before the operation.
        EXPECT_EQ(h->body, body);
        EXPECT_EQ(content(h), before);
        EXPECT_EQ(bufGetCapacity(h), cap);
      } else {
        EXPECT_EQ(st, E_OK);
      }
      return fired;
    });
    // Each operation must make at least one allocation, so each case is exercised at least once.
    EXPECT_GE(failures, 1u);
  }

  // bufNew: the output stays null.
  Buf dummy;
  // out starts non-null, so the check shows that a failed bufNew sets it to null.
  Buf* out = &dummy;
  memfault::failAt(1);
  EXPECT_EQ(bufNew(&out), E_NOMEM);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
