/*
 * Checks that the _Qmmm calls, which work on plain pointers, and the _Qmmem calls, which work
 * through a handle, serve the same blocks, and that a failed request leaves old data intact or the
 * handle null.
 */
#include "cxenv1a/qmmem.h"

#include <gtest/gtest.h>

#include <cstring>

#include "cxenv1a/diag.h"

TEST(Qmmem, BothFamiliesShareOneAllocator) {
  long live = cxenv_mem_live_blocks();
  void* a = _QmmmAllocLocked(100'000);  // beyond 64 KiB: sizes are full width
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(_QmmmSize(a), 100'000u);
  EXPECT_EQ(static_cast<unsigned char*>(a)[99'999], 0);
  void* d = _QmmmDup(a);
  EXPECT_EQ(_QmmemSize(d), 100'000u);
  QmHandle h = d;
  _QmmemFree(&h);
  EXPECT_EQ(h, nullptr);
  _QmmmFree(a);
  EXPECT_EQ(cxenv_mem_live_blocks(), live);
}

TEST(Qmmem, FailedGrowthKeepsTheOldBlock) {
  QmHandle h = nullptr;
  void* p = nullptr;
  ASSERT_EQ(_QmmemCallocLocked(8, &h, &p), QM_OK);
  // Seven letters and the NUL fill all 8 bytes, so a lost tail would show.
  std::memcpy(p, "abcdefg", 8);
  cxenv_fail_set("_QmmmRealloc:1:0x8101");
  EXPECT_EQ(_QmmemRealloc(&h, 1 << 20), QM_NO_MEMORY);
  EXPECT_STREQ(static_cast<char*>(h), "abcdefg");
  cxenv_fail_set(nullptr);
  ASSERT_EQ(_QmmemRealloc(&h, 1 << 20), QM_OK);
  EXPECT_STREQ(static_cast<char*>(h), "abcdefg");
  EXPECT_EQ(_QmmmSize(h), 1u << 20);
  _QmmemFree(&h);
}

TEST(Qmmem, InjectedShortageAnswersNullOr8101) {
  cxenv_fail_set("_QmmmAlloc:0:0x8101,_QmmemAllocLocked:0:0x8101");
  EXPECT_EQ(_QmmmAlloc(1), nullptr);
  // Starts non-null to prove that the failed call clears it.
  QmHandle h = reinterpret_cast<QmHandle>(1);
  EXPECT_EQ(_QmmemAllocLocked(1, &h, nullptr), QM_NO_MEMORY);
  EXPECT_EQ(h, nullptr);
  cxenv_fail_set(nullptr);
}
