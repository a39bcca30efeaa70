/*
 * Checks that a field record frees exactly what its fields own. The tests build a record through a
 * chain of add calls on one head pointer, free it, and compare the count of live blocks with the
 * one taken at the start. A failed add is forced as well, to see that ownership stays with the
 * caller.
 */
#include "cxenv1a/qmf.h"

#include <gtest/gtest.h>

#include <cstring>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"

namespace {
int g_destroyed = 0;
struct Obj {
  // The head is the first member, so the pointer handed to this function is also the address of
  // the block to free.
  QmfObjectHead head{[](void* self) {
    ++g_destroyed;
    _QmmmFree(self);
  }};
};
}  // namespace

TEST(Qmf, RecordOwnsExactlyWhatItsFieldsSay) {
  // Taken before the first allocation, so the nested record and the object are part of the
  // balance.
  long live = cxenv_mem_live_blocks();
  static const char borrowed[] = "borrowed";
  QmfField* nested = nullptr;
  ASSERT_EQ(QmfAddFieldCopy(&nested, 1, 3, 2, 0, "abc"), QM_OK);
  auto* obj = static_cast<Obj*>(_QmmmAlloc(sizeof(Obj)));
  new (obj) Obj;

  QmfField* rec = nullptr;
  ASSERT_EQ(QmfAddFieldNum(&rec, 42001, 1, 0, 7), QM_OK);
  ASSERT_EQ(QmfAddFieldRef(&rec, 42002, 8, 2, 0, borrowed), QM_OK);
  ASSERT_EQ(QmfAddFieldRecord(&rec, 42003, 0, 0, nested), QM_OK);
  ASSERT_EQ(QmfAddFieldObject(&rec, 42004, 0, 0, &obj->head), QM_OK);
  ASSERT_EQ(QmfAddFieldCopy(&rec, 42005, 2, 2, 0, "xy"), QM_OK);
  // A field dropped in place is skipped by readers and by the free: its
  // block was taken over by the caller.
  void* kept = _QmmmAlloc(4);
  ASSERT_EQ(QmfAddFieldBlock(&rec, 42006, 4, 2, 0, kept), QM_OK);
  QmfLocateField(42006, rec)->id = QMF_DROPPED;

  // The count still includes the dropped slot: six fields were added and six are counted, while
  // the walk below meets five.
  EXPECT_EQ(QmfFieldCount(rec), 6u);
  EXPECT_EQ(QmfLocateField(42001, rec)->value.u, 7u);
  EXPECT_EQ(QmfLocateField(42006, rec), nullptr);
  EXPECT_EQ(QmfLocateField(QMF_DROPPED, rec), nullptr);
  int walked = 0;
  for (QmfField* f = QmfFirstField(rec); f; f = QmfNextField(rec, f)) ++walked;
  EXPECT_EQ(walked, 5);

  g_destroyed = 0;
  QmfFreeField(rec, 0x400);
  EXPECT_EQ(g_destroyed, 1);
  // The free skipped this block, so it must be released here or the balance below is off by one.
  _QmmmFree(kept);
  EXPECT_EQ(cxenv_mem_live_blocks(), live);
}

TEST(Qmf, FailedAddLeavesRecordAndValueWithTheCaller) {
  QmfField* rec = nullptr;
  ASSERT_EQ(QmfAddFieldNum(&rec, 1, 0, 0, 1), QM_OK);
  void* block = _QmmmAlloc(16);
  // Makes the first add fail with the code expected below as QM_NO_MEMORY.
  cxenv_fail_set("QmfAddField:1:0x8101");
  EXPECT_EQ(QmfAddFieldBlock(&rec, 2, 16, 2, 0, block), QM_NO_MEMORY);
  cxenv_fail_set(nullptr);
  EXPECT_EQ(QmfFieldCount(rec), 1u);
  _QmmmFree(block);
  QmfFreeField(rec);
}

TEST(Qmf, RecordListFreesEveryEntry) {
  long live = cxenv_mem_live_blocks();
  QmfRecordList* list = QmfAllocRecordList(3);
  for (int i = 0; i < 3; ++i) {
    list[i].kind = 1;
    list[i].recno = i + 10;
    ASSERT_EQ(QmfAddFieldCopy(&list[i].rec, 50001, 1, 2, 0, "a"), QM_OK);
  }
  // Entry 3 lies one past the three asked for: a list ends in an entry of kind 0.
  EXPECT_EQ(list[3].kind, 0);
  QmfFreeRecord(list, 1024);
  EXPECT_EQ(cxenv_mem_live_blocks(), live);
}
