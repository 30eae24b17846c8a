// The counted doubly linked list.
#include <gtest/gtest.h>

#include <vector>

#include "memfault.h"
#include "runtime/list.h"

namespace {
struct ListFixture : testing::Test {
  List list;
  int v[6] = {0, 1, 2, 3, 4, 5};
  void SetUp() override { listInit(&list); }
  void TearDown() override { listCleanup(&list, nullptr); }

  // Elements first to last, and checks the ring both ways.
  std::vector<int*> contents() {
    std::vector<int*> fwd, back;
    // Walks forward from sentinel.next and backward from sentinel.prev, inserting at the front, so
    // both vectors read first to last; any broken next or prev link makes them differ, and the
    // count field must match the number of nodes walked.
    for (ListNode* n = list.sentinel.next; n != &list.sentinel; n = n->next)
      fwd.push_back(static_cast<int*>(n->element));
    for (ListNode* n = list.sentinel.prev; n != &list.sentinel; n = n->prev)
      back.insert(back.begin(), static_cast<int*>(n->element));
    EXPECT_EQ(fwd, back);
    EXPECT_EQ(fwd.size(), list.count);
    return fwd;
  }
  void fill(int n) {
    // Appends v[0] to v[n-1] in order, so n must be at most 6.
    for (int i = 0; i < n; ++i) ASSERT_EQ(listAppend(&list, &v[i]), E_OK);
  }
};
}  // namespace

TEST_F(ListFixture, EmptyListPointsToItself) {
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.sentinel.next, &list.sentinel);
  EXPECT_EQ(list.sentinel.prev, &list.sentinel);
  // On an empty list the removal and lookup calls return nullptr rather than anything taken from
  // the sentinel.
  EXPECT_EQ(listRemoveFirst(&list), nullptr);
  EXPECT_EQ(listRemoveLast(&list), nullptr);
  EXPECT_EQ(listGetFirst(&list), nullptr);
  EXPECT_TRUE(listIsEmpty(&list));
}

TEST_F(ListFixture, AppendKeepsOrder) {
  fill(4);
  EXPECT_EQ(contents(), (std::vector<int*>{&v[0], &v[1], &v[2], &v[3]}));
  EXPECT_EQ(listGetFirst(&list), &v[0]);
  EXPECT_EQ(listGetLast(&list), &v[3]);
  // The same pointer may be held twice.
  ASSERT_EQ(listAppend(&list, &v[1]), E_OK);
  EXPECT_EQ(listGetCount(&list), 5u);
}

TEST_F(ListFixture, AppendRefusesNull) {
  fill(2);
  // A null element gives E_INVAL and a null list gives E_FAULT; neither call adds a node.
  EXPECT_EQ(listAppend(&list, nullptr), E_INVAL);
  EXPECT_EQ(listAppend(nullptr, &v[0]), E_FAULT);
  EXPECT_EQ(contents(), (std::vector<int*>{&v[0], &v[1]}));
}

TEST_F(ListFixture, RemoveFirstAndLast) {
  fill(3);
  EXPECT_EQ(listRemoveFirst(&list), &v[0]);
  EXPECT_EQ(listRemoveLast(&list), &v[2]);
  EXPECT_EQ(contents(), (std::vector<int*>{&v[1]}));
  EXPECT_EQ(listRemoveLast(&list), &v[1]);
  EXPECT_EQ(contents(), std::vector<int*>{});
  EXPECT_EQ(listRemoveFirst(&list), nullptr);
}

TEST_F(ListFixture, FindAndRemoveAtPosition) {
  fill(4);
  ASSERT_EQ(listAppend(&list, &v[2]), E_OK);
  ListPos pos;
  // The list is 0,1,2,3,2 here; the search stops at the first match, the third node, and returns
  // 1.
  ASSERT_EQ(listFindFirst(&list, &v[2], &pos), 1);
  EXPECT_EQ(listPosGetElement(&pos), &v[2]);
  EXPECT_EQ(listRemove(&pos), &v[2]);  // the first of the two
  // Removing through a position leaves it at the end, not on the following node, so a second
  // remove through it returns nullptr and changes nothing.
  EXPECT_TRUE(listPosIsEnd(&pos));
  EXPECT_EQ(listRemove(&pos), nullptr);  // already at the end
  EXPECT_EQ(contents(), (std::vector<int*>{&v[0], &v[1], &v[3], &v[2]}));
}

TEST_F(ListFixture, FailedFindGivesEndPosition) {
  fill(3);
  ListPos pos;
  EXPECT_EQ(listFindFirst(&list, &v[5], &pos), 0);
  EXPECT_TRUE(listPosIsEnd(&pos));
  // A failed search parks the position on the sentinel itself.
  EXPECT_EQ(pos.node, &list.sentinel);
  EXPECT_EQ(listRemove(&pos), nullptr);
  EXPECT_EQ(contents(), (std::vector<int*>{&v[0], &v[1], &v[2]}));
  EXPECT_EQ(listFindFirst(&list, nullptr, &pos), 0);  // the sentinel is never found
}

TEST_F(ListFixture, WalkAndRemoveWhileWalking) {
  fill(6);
  std::vector<int*> seen;
  ListPos pos;
  for (listPosFirst(&list, &pos); !listPosIsEnd(&pos);) {
    // The position is copied and advanced before removing through the copy, because removal moves
    // a position to the end and would stop the walk early.
    ListPos here = pos;
    listPosNext(&pos);
    int* e = static_cast<int*>(listPosGetElement(&here));
    seen.push_back(e);
    // The values equal their indices, so the even ones 0, 2 and 4 are removed and 1, 3 and 5
    // remain, while all six are still visited.
    if (*e % 2 == 0) listRemove(&here);
  }
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(contents(), (std::vector<int*>{&v[1], &v[3], &v[5]}));
  listPosNext(&pos);  // stays at the end
  EXPECT_TRUE(listPosIsEnd(&pos));
}

namespace {
// Collects the callback's arguments in the order of the calls.
std::vector<void*> g_cleaned;
void recordCleanup(void* e) { g_cleaned.push_back(e); }
}  // namespace

TEST_F(ListFixture, CleanupCallsBackFirstToLastAndEmpties) {
  fill(3);
  g_cleaned.clear();
  listCleanup(&list, recordCleanup);
  EXPECT_EQ(g_cleaned, (std::vector<void*>{&v[0], &v[1], &v[2]}));
  EXPECT_EQ(contents(), std::vector<int*>{});
  // Usable again afterwards.
  ASSERT_EQ(listAppend(&list, &v[4]), E_OK);
  EXPECT_EQ(contents(), (std::vector<int*>{&v[4]}));
}

TEST_F(ListFixture, AllocationFailureLeavesListUnchanged) {
  fill(3);
  // Three appends used three nodes and none were removed, so the fourth append must allocate;
  // failing that allocation gives E_NOMEM with the list untouched.
  memfault::failAt(1);
  EXPECT_EQ(listAppend(&list, &v[3]), E_NOMEM);
  EXPECT_TRUE(memfault::fired());
  memfault::reset();
  EXPECT_EQ(contents(), (std::vector<int*>{&v[0], &v[1], &v[2]}));
  ASSERT_EQ(listAppend(&list, &v[3]), E_OK);
  EXPECT_EQ(contents(), (std::vector<int*>{&v[0], &v[1], &v[2], &v[3]}));
}

// Removed nodes serve the next appends (a queue in steady use allocates
// nothing); at most LIST_SPARE_NODES are kept, and cleanup frees them.
TEST_F(ListFixture, RemovedNodesServeLaterAppends) {
  // The list needs more than LIST_SPARE_NODES elements so that draining it later overflows the
  // spare store.
  std::vector<int> many(LIST_SPARE_NODES + 8);
  for (int& x : many) ASSERT_EQ(listAppend(&list, &x), E_OK);
  for (int i = 0; i < 5; ++i) listRemoveFirst(&list);
  ListPos pos;
  ASSERT_EQ(listFindFirst(&list, &many[7], &pos), 1);
  listRemove(&pos);
  listRemoveLast(&list);
  // Five removals from the front, one by position (many[7]) and one from the back give 7 spares,
  // since 7 is below the cap here.
  EXPECT_EQ(list.spareCount, 7u);
  memfault::failFrom(1);
  // Every allocation now fails, so these 7 appends can only succeed by reusing spares, and the 8th
  // append finds none and gets E_NOMEM.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(listAppend(&list, &v[i % 6]), E_OK);
  EXPECT_EQ(listAppend(&list, &v[0]), E_NOMEM);
  memfault::reset();
  EXPECT_EQ(list.count, many.size() - 7 + 7);
  EXPECT_EQ(listGetLast(&list), &v[0]);
  while (listRemoveFirst(&list)) {}
  // Draining the whole list frees every node beyond the cap.
  EXPECT_EQ(list.spareCount, LIST_SPARE_NODES);
  listCleanup(&list, nullptr);
  EXPECT_EQ(list.spareCount, 0u);
  EXPECT_EQ(list.spare, nullptr);
  EXPECT_TRUE(listIsEmpty(&list));
}

TEST(List, NullArgumentsAreHarmless) {
  ListPos pos{};
  // With a null list the search still leaves the position reading as the end.
  EXPECT_EQ(listFindFirst(nullptr, nullptr, &pos), 0);
  EXPECT_TRUE(listPosIsEnd(&pos));
  EXPECT_EQ(listRemove(nullptr), nullptr);
  EXPECT_EQ(listRemoveFirst(nullptr), nullptr);
  EXPECT_EQ(listRemoveLast(nullptr), nullptr);
  EXPECT_EQ(listGetCount(nullptr), 0u);
  listCleanup(nullptr, nullptr);
}
