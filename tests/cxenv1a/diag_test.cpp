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

// Rules of one name each count every call: a run of them fails a run of
// calls, the first firing rule giving the code.
TEST(Diag, ARunOfRulesFailsARunOfCalls) {
  cxenv_fail_set("QmioOpen:2:0x8203,QmioOpen:3:0x8204,QmioOpen:4:0x8205");
  const QmRc want[] = {0, 0x8203, 0x8204, 0x8205, 0};
  for (QmRc w : want) EXPECT_EQ(cxenv_fail("QmioOpen"), w);
  cxenv_fail_set(nullptr);
}

TEST(Diag, NotYetAnswers82FE) {
  EXPECT_EQ(cxenv_not_yet("Anything"), QM_NOT_YET);
  EXPECT_STREQ(cxenv_code_text(0x8209), "no such file or directory");
}
