// The max-heap: ordering, tie rules, removal by position, growth and
// allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "memfault.h"
#include "runtime/maxheap.h"
#include "runtime/timevalue.h"

namespace {
// The heap holds a pointer to the embedded node plus the Item as its value; id records the order
// of insertion.
struct Item {
  int32_t key;
  int id;
  MaxHeapData node;
};

int32_t cmpKey(void* a, void* b) {
  int32_t ka = static_cast<Item*>(a)->key, kb = static_cast<Item*>(b)->key;
  // Only the sign counts: 1 puts a above b, and equal keys give 0.
  return ka > kb ? 1 : (ka < kb ? -1 : 0);
}

// Heap order holds and every node's position is its slot.
void expectValid(const MaxHeap* h) {
  ASSERT_NE(h, nullptr);
  EXPECT_GE(h->capacity, 1u);
  EXPECT_LE(h->count, h->capacity);
  EXPECT_EQ(h->slots[0], nullptr);
  // Slots are 1-based, so slot i's parent is slot i/2; for example slot 5's parent is slot 2. Each
  // parent must compare at least equal to its child.
  for (uint32_t i = 1; i <= h->count; ++i) {
    ASSERT_NE(h->slots[i], nullptr) << i;
    EXPECT_EQ(h->slots[i]->position, i);
    if (i >= 2) {
      EXPECT_GE(h->compare(h->slots[i / 2]->value, h->slots[i]->value), 0) << i;
    }
  }
  // Unused slots up to capacity stay null, so the array has capacity + 1 entries.
  for (uint32_t i = h->count + 1; i <= h->capacity; ++i) EXPECT_EQ(h->slots[i], nullptr) << i;
}

struct HeapFixture : testing::Test {
  MaxHeap* heap = nullptr;
  std::vector<Item> items;
  void SetUp() override {
    ASSERT_EQ(maxHeapNew(&heap, 0, cmpKey), E_OK);
    // push_back must never reallocate, since the heap keeps pointers to nodes stored inside items.
    items.reserve(512);
  }
  void TearDown() override { maxHeapDelete(heap, nullptr); }
  Item* add(int32_t key) {
    items.push_back(Item{key, static_cast<int>(items.size()), {}});
    Item* it = &items.back();
    // The node starts at position 0, which the heap reads as belonging to no heap; maxHeapAdd
    // refuses a node whose position is already set.
    maxHeapDataInit(&it->node);
    EXPECT_EQ(maxHeapAdd(heap, it, &it->node), E_OK);
    return it;
  }
  Item* pop() {
    void* v = nullptr;
    MaxHeapData* n = nullptr;
    EXPECT_EQ(maxHeapRemoveTop(heap, &v, &n), E_OK);
    auto* it = static_cast<Item*>(v);
    // The node handed back must be the one embedded in the returned value.
    EXPECT_EQ(n, it ? &it->node : nullptr);
    return it;
  }
};
}  // namespace

TEST(MaxHeap, NewAndArguments) {
  // h is preset to a non-null value so that the test can see a failed maxHeapNew set it to
  // nullptr.
  MaxHeap* h = reinterpret_cast<MaxHeap*>(1);
  EXPECT_EQ(maxHeapNew(nullptr, 4, cmpKey), E_FAULT);
  EXPECT_EQ(maxHeapNew(&h, 4, nullptr), E_FAULT);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(maxHeapNew(&h, 0, cmpKey), E_OK);
  EXPECT_EQ(h->capacity, 1u);  // a capacity of 0 becomes 1
  EXPECT_EQ(h->count, 0u);
  EXPECT_EQ(maxHeapTop(h), nullptr);
  // Removing the top of an empty heap gives E_INVAL even when both outputs are null.
  EXPECT_EQ(maxHeapRemoveTop(h, nullptr, nullptr), E_INVAL);
  maxHeapDelete(h, nullptr);
  ASSERT_EQ(maxHeapNew(&h, 5, cmpKey), E_OK);
  EXPECT_EQ(h->capacity, 5u);
  expectValid(h);
  maxHeapDelete(h, nullptr);
  maxHeapDelete(nullptr, nullptr);
  EXPECT_EQ(maxHeapTop(nullptr), nullptr);
  EXPECT_EQ(maxHeapRemoveTop(nullptr, nullptr, nullptr), E_FAULT);
  maxHeapDataInit(nullptr);
}

// The scheduler's order: a later dispatch time compares lower.
namespace {
struct Timer {
  TimeValue due;
  MaxHeapData node;
};
int32_t cmpDispatchTime(void* a, void* b) {
  // Returns b's due time minus a's: if a is due at +10 ms and b at +30 ms, this gives 20, so the
  // earlier timer a sits above b.
  return timeValueDiffMilli(&static_cast<Timer*>(b)->due, &static_cast<Timer*>(a)->due);
}
}  // namespace

TEST(MaxHeap, EarliestTimerOnTop) {
  MaxHeap* h = nullptr;
  ASSERT_EQ(maxHeapNew(&h, 0, cmpDispatchTime), E_OK);
  TimeValue now;
  timeValueInitSecMicro(&now, 1000, 0);
  Timer t[3];
  const int ms[3] = {30, 10, 20};
  for (int i = 0; i < 3; ++i) {
    t[i].due = now;
    timeValueAddMilli(&t[i].due, ms[i]);
    maxHeapDataInit(&t[i].node);
    ASSERT_EQ(maxHeapAdd(h, &t[i], &t[i].node), E_OK);
  }
  expectValid(h);
  EXPECT_EQ(maxHeapTop(h), &t[1]);
  ASSERT_EQ(maxHeapRemoveTop(h, nullptr, nullptr), E_OK);
  EXPECT_EQ(maxHeapTop(h), &t[2]);
  // A node taken out of the heap has its position and value cleared.
  EXPECT_EQ(t[1].node.position, 0u);
  EXPECT_EQ(t[1].node.value, nullptr);
  maxHeapDelete(h, nullptr);
}

TEST_F(HeapFixture, EqualValueAddedSecondGoesAbove) {
  Item* first = add(7);
  Item* second = add(7);
  // On a tie the sift-up still swaps, so the newer element rises above the older one.
  EXPECT_EQ(maxHeapTop(heap), second);
  EXPECT_EQ(second->node.position, 1u);
  EXPECT_EQ(first->node.position, 2u);
}

TEST_F(HeapFixture, SiftDownTakesLeftChildOnEquality) {
  // Slots: 1 = 9, 2 = 5 (left), 3 = 5 (right), 4 = 1. Removing the top moves
  // 1 to the root, which must swap with the left 5.
  add(9);
  Item* left = add(5);
  Item* right = add(5);
  add(1);
  ASSERT_EQ(left->node.position, 2u);
  ASSERT_EQ(right->node.position, 3u);
  pop();
  EXPECT_EQ(left->node.position, 1u);
  // The right 5 keeps slot 3 because the swap went left, and the 1 ends in slot 2.
  EXPECT_EQ(right->node.position, 3u);
  expectValid(heap);
}

TEST_F(HeapFixture, RemoveFromMiddleOfSeven) {
  Item* byKey[8] = {};
  // Insertion yields slots 70,60,50,40,30,10,20, so 50 sits in inner slot 3 and 10 in leaf slot 6.
  // Removing 50 moves 20 into slot 3, above the 10 in slot 6, and 10 is then the last slot.
  for (int k : {40, 70, 10, 60, 30, 50, 20}) byKey[k / 10] = add(k);
  expectValid(heap);
  // Remove an inner node and a leaf, checking the heap after each.
  for (int k : {50, 10}) {
    ASSERT_EQ(maxHeapRemove(heap, &byKey[k / 10]->node), E_OK);
    EXPECT_EQ(byKey[k / 10]->node.position, 0u);
    expectValid(heap);
  }
  std::vector<int32_t> order;
  while (maxHeapTop(heap)) order.push_back(pop()->key);
  EXPECT_EQ(order, (std::vector<int32_t>{70, 60, 40, 30, 20}));
}

TEST_F(HeapFixture, RemoveEdgeCases) {
  Item* a = add(1);
  Item loose{5, 99, {}};
  maxHeapDataInit(&loose.node);
  EXPECT_EQ(maxHeapRemove(heap, &loose.node), E_OK);  // in no heap: harmless
  EXPECT_EQ(maxHeapRemove(nullptr, &a->node), E_FAULT);
  EXPECT_EQ(maxHeapRemove(heap, nullptr), E_FAULT);
  // The heap checks the position against count, and then checks that the slot it names holds this
  // very node; both refusals leave the heap unchanged.
  loose.node.position = 7;  // beyond count
  EXPECT_EQ(maxHeapRemove(heap, &loose.node), E_INVAL);
  loose.node.position = 1;  // claims a slot held by another node
  EXPECT_EQ(maxHeapRemove(heap, &loose.node), E_INVAL);
  EXPECT_EQ(maxHeapTop(heap), a);
  ASSERT_EQ(maxHeapRemove(heap, &a->node), E_OK);
  loose.node.position = 1;
  EXPECT_EQ(maxHeapRemove(heap, &loose.node), E_INVAL);  // empty heap
  // a's position was cleared when it was removed, so it counts as being in no heap.
  EXPECT_EQ(maxHeapRemove(heap, &a->node), E_OK);        // already out
}

TEST_F(HeapFixture, AddRefusesBadArguments) {
  Item* a = add(3);
  EXPECT_EQ(maxHeapAdd(heap, a, &a->node), E_INVAL);  // already in the heap
  Item b{4, 1, {}};
  maxHeapDataInit(&b.node);
  EXPECT_EQ(maxHeapAdd(nullptr, &b, &b.node), E_FAULT);
  EXPECT_EQ(maxHeapAdd(heap, nullptr, &b.node), E_FAULT);
  EXPECT_EQ(maxHeapAdd(heap, &b, nullptr), E_FAULT);
  EXPECT_EQ(heap->count, 1u);
  EXPECT_EQ(b.node.position, 0u);
}

TEST_F(HeapFixture, GrowsToTwiceTheCount) {
  std::vector<uint32_t> caps;
  for (int i = 0; i < 9; ++i) {
    add(i);
    caps.push_back(heap->capacity);
  }
  // The capacity doubles only when an add finds the heap full: on the 2nd, 3rd, 5th and 9th adds.
  EXPECT_EQ(caps, (std::vector<uint32_t>{1, 2, 4, 4, 8, 8, 8, 8, 16}));
  expectValid(heap);
}

TEST_F(HeapFixture, MatchesSortedOrderUnderRandomOperations) {
  // A fixed seed makes the sequence of operations repeatable.
  std::mt19937 rng(12345);
  std::vector<Item*> in;
  for (int round = 0; round < 400; ++round) {
    // Values 0 and 1 add and 2 removes, so about two thirds of the rounds are adds; an empty heap
    // always gets an add.
    int op = rng() % 3;
    if (op < 2 || in.empty()) {
      if (items.size() == items.capacity()) continue;  // keep nodes stable
      in.push_back(add(static_cast<int32_t>(rng() % 50)));
    } else if (op == 2) {
      size_t i = rng() % in.size();
      ASSERT_EQ(maxHeapRemove(heap, &in[i]->node), E_OK);
      in.erase(in.begin() + i);
    }
    expectValid(heap);
    // The expected top comes from a linear scan of the elements still in the heap; keys fall in
    // the range 0 to 49.
    int32_t best = INT32_MIN;
    for (Item* it : in) best = std::max(best, it->key);
    ASSERT_EQ(static_cast<Item*>(maxHeapTop(heap))->key, best);
  }
  int32_t prev = INT32_MAX;
  while (maxHeapTop(heap)) {
    int32_t k = pop()->key;
    EXPECT_LE(k, prev);
    prev = k;
  }
}

namespace {
std::vector<void*> g_cleaned;
void recordCleanup(void* v) { g_cleaned.push_back(v); }
}  // namespace

TEST_F(HeapFixture, DeleteCallsBackAndReleasesNodes) {
  Item* a = add(1);
  Item* b = add(2);
  g_cleaned.clear();
  // The callback runs once per value in an order the test does not fix. Clearing heap lets
  // TearDown delete a null heap, which does nothing.
  maxHeapDelete(heap, recordCleanup);
  heap = nullptr;
  EXPECT_EQ(g_cleaned.size(), 2u);
  EXPECT_NE(std::find(g_cleaned.begin(), g_cleaned.end(), a), g_cleaned.end());
  EXPECT_NE(std::find(g_cleaned.begin(), g_cleaned.end(), b), g_cleaned.end());
  // The items outlive the heap, so their nodes can be checked: the delete reset their positions to
  // 0.
  EXPECT_EQ(a->node.position, 0u);
  EXPECT_EQ(b->node.position, 0u);
}

TEST(MaxHeap, NewAllocationFailures) {
  uint32_t clean = memfault::sweep(
      [] {
        MaxHeap* h = reinterpret_cast<MaxHeap*>(1);
        Status s = maxHeapNew(&h, 8, cmpKey);
        if (s == E_OK)
          maxHeapDelete(h, nullptr);
        else {
          // Each failing construction must report E_NOMEM and overwrite the preset h with nullptr.
          EXPECT_EQ(s, E_NOMEM);
          EXPECT_EQ(h, nullptr);
        }
      },
      [](uint32_t, bool) {});
  EXPECT_EQ(clean, 2u);  // header and slots
}

TEST_F(HeapFixture, GrowthFailureLeavesHeapUnchanged) {
  add(5);
  add(8);  // capacity 2, full
  ASSERT_EQ(heap->capacity, 2u);
  // The old slots pointer is kept to prove that a failed growth leaves the array in place.
  MaxHeapData** slots = heap->slots;
  Item extra{9, 50, {}};
  maxHeapDataInit(&extra.node);
  // The heap is full, so the first allocation during this add is the growth of the slots array.
  memfault::failAt(1);
  EXPECT_EQ(maxHeapAdd(heap, &extra, &extra.node), E_NOMEM);
  EXPECT_TRUE(memfault::fired());
  memfault::reset();
  EXPECT_EQ(heap->slots, slots);
  EXPECT_EQ(heap->capacity, 2u);
  EXPECT_EQ(heap->count, 2u);
  EXPECT_EQ(extra.node.position, 0u);
  EXPECT_EQ(static_cast<Item*>(maxHeapTop(heap))->key, 8);
  expectValid(heap);
  // Once allocation works again the same node can be added, and its key 9 takes the top.
  ASSERT_EQ(maxHeapAdd(heap, &extra, &extra.node), E_OK);
  EXPECT_EQ(maxHeapTop(heap), &extra);
  expectValid(heap);
}

TEST_F(HeapFixture, FailuresAreRecordedInTheContext) {
  // The trailing context argument receives the status and the name of the reporting function.
  ErrorContext ctx{nullptr, E_OK, nullptr, 0, nullptr};
  EXPECT_EQ(maxHeapRemoveTop(heap, nullptr, nullptr, &ctx), E_INVAL);
  EXPECT_EQ(ctx.status, E_INVAL);
  EXPECT_STREQ(ctx.function, "maxHeapRemoveTop");
  Item* a = add(1);
  EXPECT_EQ(maxHeapRemove(heap, &a->node, &ctx), E_OK);
  // A later successful call writes E_OK over the earlier failure.
  EXPECT_EQ(ctx.status, E_OK);
}
