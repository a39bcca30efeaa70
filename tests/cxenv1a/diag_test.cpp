#include "cxenv1a/diag.h"

#include <gtest/gtest.h>

TEST(Diag, FailPlanHitsTheNthCallOnly) {
  cxenv_fail_set("QmioOpen:2:0x8201,QmmmAlloc:0:0x8101");
  EXPECT_EQ(cxenv_fail("QmioOpen"), 0);
  EXPECT_EQ(cxenv_fail("QmioOpen"), 0x8201);
  EXPECT_EQ(cxenv_fail("QmioOpen"), 0);
  EXPECT_EQ(cxenv_fail("QmmmAlloc"), 0x8101);
  EXPECT_EQ(cxenv_fail("QmmmAlloc"), 0x8101);
  EXPECT_EQ(cxenv_fail("Other"), 0);
  cxenv_fail_set(nullptr);
  EXPECT_EQ(cxenv_fail("QmmmAlloc"), 0);
}

TEST(Diag, NotYetAnswers82FE) {
  EXPECT_EQ(cxenv_not_yet("Anything"), QM_NOT_YET);
  EXPECT_STREQ(cxenv_code_text(0x8209), "no such file or directory");
}
