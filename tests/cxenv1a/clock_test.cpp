#include "cxenv1a/clock.h"

#include <gtest/gtest.h>

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  CxClockSetManual(1'000'000);
  EXPECT_EQ(CxClockNowUtc(), 1'000'000);
  int64_t ms = CxClockNowMs();
  CxClockSleepMs(1500);
  EXPECT_EQ(CxClockNowMs(), ms + 1500);
  CxClockAdvance(3600);
  EXPECT_EQ(CxClockNowUtc(), 1'000'000 + 3601);
  CxClockSetReal();
  EXPECT_GT(CxClockNowUtc(), 1'700'000'000);
}
