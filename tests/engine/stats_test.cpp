// Counters and sliding windows under the manual clock, and the stat file
// read back by an independent struct reader and weighted by its age.
#include "engine/stats.h"

#include <gtest/gtest.h>

#include <cstring>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "cxenv1a/temp_dir.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/stats_fixture.h"

namespace {

// Tests a single window that stands apart from the gateway's own counters. The gateway fixture is
// used for its manual clock, which starts on a minute boundary.
class WindowTest : public GatewayTest {
 protected:
  void TearDown() override {
    // Also runs after a test whose window never got a ring, so freeing must cope with a null ring.
    CxeStatWindowFree(&w);
    GatewayTest::TearDown();
  }
  CxeStatWindow w{};
};

TEST_F(WindowTest, EventsShowWhenTheirMinuteEndsAndLeaveAfterTheSpan) {
  // Starting 10 seconds into the minute shows that the step end is aligned to the minute: it is T0
  // + 60, not T0 + 70.
  CxClockAdvance(10);
  ASSERT_EQ(CxeStatWindowInit(&w, 600, 60), 0);
  // 600 / 60 gives 10 completed steps, and one more slot holds the step still being counted.
  EXPECT_EQ(w.slots, 11);
  EXPECT_EQ(w.stepEnd, T0 + 60);
  ASSERT_EQ(CxeStatWindowAdd(&w, 30), 0);
  EXPECT_EQ(w.sum, 0u) << "the current minute never counts";
  CxClockAdvance(49);  // T0 + 59
  // Adding 0 counts nothing but still moves the window up to the present time. The tests use it to
  // refresh the sum before reading it.
  ASSERT_EQ(CxeStatWindowAdd(&w, 0), 0);
  EXPECT_EQ(w.sum, 0u);
  CxClockAdvance(2);  // the minute has ended
  ASSERT_EQ(CxeStatWindowAdd(&w, 0), 0);
  EXPECT_EQ(w.sum, 30u);
  EXPECT_EQ(w.stepEnd, T0 + 120);
  // The clock runs from T0 + 121 to T0 + 601 here. The count became visible at T0 + 60 and must
  // stay until T0 + 660, which the advance after the loop passes.
  for (int minute = 1; minute <= 9; ++minute) {
    CxClockAdvance(60);
    ASSERT_EQ(CxeStatWindowAdd(&w, 0), 0);
    EXPECT_EQ(w.sum, 30u) << minute << " further minutes";
  }
  CxClockAdvance(60);
  ASSERT_EQ(CxeStatWindowAdd(&w, 0), 0);
  EXPECT_EQ(w.sum, 0u) << "gone 10 minutes after its minute ended";
}

TEST_F(WindowTest, SumCoversTheLastCompletedSteps) {
  CxClockAdvance(5);
  // Three completed steps fit into the span, so the sums are 1, 1+2, 1+2+3, then 2+3+4 and 3+4+5.
  ASSERT_EQ(CxeStatWindowInit(&w, 180, 60), 0);
  // One event count per minute: 1, 2, 3, 4, 5; each read a minute later.
  const uint32_t want[] = {1, 3, 6, 9, 12};
  for (uint32_t m = 0; m < 5; ++m) {
    ASSERT_EQ(CxeStatWindowAdd(&w, m + 1), 0);
    CxClockAdvance(60);
    ASSERT_EQ(CxeStatWindowAdd(&w, 0), 0);
    EXPECT_EQ(w.sum, want[m]) << "after minute " << m;
  }
  // Several minutes passing at once.
  CxClockAdvance(120);
  ASSERT_EQ(CxeStatWindowAdd(&w, 0), 0);
  EXPECT_EQ(w.sum, 5u);
}

TEST_F(WindowTest, SpanShorterThanTheStepCountsNothing) {
  // 59 / 60 rounds down to no completed step, so no ring is allocated. Add and Reset must accept
  // such a window and still return 0.
  ASSERT_EQ(CxeStatWindowInit(&w, 59, 60), 0);
  EXPECT_EQ(w.first, nullptr);
  EXPECT_EQ(CxeStatWindowAdd(&w, 5), 0);
  CxClockAdvance(600);
  EXPECT_EQ(CxeStatWindowAdd(&w, 5), 0);
  EXPECT_EQ(CxeStatWindowReset(&w), 0);
  EXPECT_EQ(w.sum, 0u);
}

TEST_F(WindowTest, OverflowRestartsTheSum) {
  CxClockAdvance(5);
  ASSERT_EQ(CxeStatWindowInit(&w, 180, 60), 0);
  ASSERT_EQ(CxeStatWindowAdd(&w, 0x7FFFFFF0u), 0);
  CxClockAdvance(60);
  // The add first closes the minute that has passed and only then counts, so 0x20 goes into the
  // new step and the sum shows the first step alone.
  ASSERT_EQ(CxeStatWindowAdd(&w, 0x20), 0);
  EXPECT_EQ(w.sum, 0x7FFFFFF0u);
  CxClockAdvance(60);
  // 0x7FFFFFF0 + 0x20 is 0x80000010, which is above 0x7FFFFFFF. The call reports this and the sum
  // starts again from the step just completed. The window stays usable, as the calls below show.
  EXPECT_EQ(CxeStatWindowAdd(&w, 0), CXE_STATS_COUNTER_OVERFLOWED);
  EXPECT_EQ(w.sum, 0x20u);
  // Two more steps end here, so 0x20 is still among the last three completed ones; the third step
  // after it pushes it out.
  CxClockAdvance(120);
  EXPECT_EQ(CxeStatWindowAdd(&w, 0), 0);
  EXPECT_EQ(w.sum, 0x20u) << "the ring restarted with the step just completed";
  CxClockAdvance(60);
  EXPECT_EQ(CxeStatWindowAdd(&w, 0), 0);
  EXPECT_EQ(w.sum, 0u) << "which leaves after the span";
}

TEST_F(WindowTest, BusyStepsAndTheDayWindowDoNotWrapAt16Bits) {
  // Span and step are equal, so there is one completed step and one current step.
  ASSERT_EQ(CxeStatWindowInit(&w, CXE_DAY_SECONDS, CXE_DAY_SECONDS), 0);
  EXPECT_EQ(w.slots, 2);
  // Seven adds of 10000 make 70000, which is more than the 65535 a 16-bit step could hold.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(CxeStatWindowAdd(&w, 10000), 0);
  CxClockAdvance(CXE_DAY_SECONDS);
  ASSERT_EQ(CxeStatWindowAdd(&w, 0), 0);
  EXPECT_EQ(w.sum, 70000u);
}

TEST_F(WindowTest, ALongClockJumpEmptiesTheWindow) {
  ASSERT_EQ(CxeStatWindowInit(&w, 600, 60), 0);
  ASSERT_EQ(CxeStatWindowAdd(&w, 7), 0);
  CxClockAdvance(120);
  ASSERT_EQ(CxeStatWindowAdd(&w, 0), 0);
  ASSERT_EQ(w.sum, 7u);
  // Far more steps pass than the ring has slots, so every old count must go. The 4 is added after
  // the jump and belongs to the new current step.
  CxClockAdvance(365LL * 86400 + 30);
  ASSERT_EQ(CxeStatWindowAdd(&w, 4), 0);
  EXPECT_EQ(w.sum, 0u);
  // After the jump the step end must lie ahead of the clock by at most one step. An end left in
  // the past would make the next step close too early.
  EXPECT_GT(w.stepEnd, CxClockNowUtc());
  EXPECT_LE(w.stepEnd, CxClockNowUtc() + 60);
  CxClockAdvance(60);
  ASSERT_EQ(CxeStatWindowAdd(&w, 0), 0);
  EXPECT_EQ(w.sum, 4u);
}

// Gives the state's own counters their windows: one of ten minutes for each of the events 3 to 14,
// and the day window they share.
class CountersTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    CxClockSetManual(T0 + 5);  // inside a minute: its end is a minute later
    // The same span as the windows below. CxeCountLoad weights saved sums against it, and the
    // factors in the load tests depend on 600.
    st->stats.statsWindowSpan = 600;
    for (auto& e : st->stats.counters.events) ASSERT_EQ(CxeStatWindowInit(&e.window, 600, 60), 0);
    ASSERT_EQ(CxeStatWindowInit(&st->stats.counters.dayWindow, CXE_DAY_SECONDS, CXE_DAY_SECONDS), 0);
  }
  void TearDown() override {
    // The windows belong to counters inside the state, so they are freed before the base class
    // destroys the gateway.
    for (auto& e : st->stats.counters.events) CxeStatWindowFree(&e.window);
    CxeStatWindowFree(&st->stats.counters.dayWindow);
    GatewayTest::TearDown();
  }
  CxeCounters& c() { return st->stats.counters; }
  // The array starts at event 3: event 4 is slot 1 and event 14 is slot 11. Events below 3 and
  // event 15 have no window and must not be passed.
  CxeStatWindow& win(int event) { return c().events[event - 3].window; }
};

TEST_F(CountersTest, AddReachesCounterWindowAndDayWindowByEvent) {
  CxeCountAdd(ctx, CXE_EVT_BYTES_OUT, 1000);
  CxeCountAdd(ctx, CXE_EVT_MSG_IN, 2);
  CxeCountAdd(ctx, CXE_EVT_FOREIGN_DOWN, 1);
  CxeCountAdd(ctx, CXE_EVT_RETRY, 3);
  CxeCountAdd(ctx, 16, 99);  // time counters are not counted this way
  EXPECT_EQ(c().counter0to2[1], 1000u);
  EXPECT_EQ(c().events[4 - 3].counter, 2u);
  EXPECT_EQ(*win(4).current, 2u);
  EXPECT_EQ(c().events[14 - 3].counter, 1u);
  EXPECT_EQ(*win(14).current, 1u);
  EXPECT_EQ(c().counter15, 3u);
  EXPECT_EQ(*c().dayWindow.current, 3u) << "events 4 and 14";
  EXPECT_EQ(c().timeCounters[0], 0u);
  CxClockAdvance(60);
  // Moves the windows on without counting anything, so the minute that has ended shows up in the
  // sums.
  CxeStatsAdvance(ctx);
  EXPECT_EQ(win(4).sum, 2u);
  EXPECT_EQ(win(3).sum, 0u);
}

TEST_F(CountersTest, SetRestartsTheWindowWithTheValue) {
  CxeCountAdd(ctx, CXE_EVT_MSG_IN, 9);
  CxeCountAdd(ctx, CXE_EVT_RETRY, 4);
  CxClockAdvance(60);
  CxeStatsAdvance(ctx);
  ASSERT_EQ(win(4).sum, 9u);
  // Event 15 has a counter but no window, so only the counter can change.
  CxeCountSet(ctx, CXE_EVT_RETRY, 0);
  CxeCountSet(ctx, CXE_EVT_MSG_IN, 5);
  // Setting reaches the time counters, although CxeCountAdd leaves them alone.
  CxeCountSet(ctx, CXE_EVT_CONV_TIME, 1234);
  EXPECT_EQ(c().counter15, 0u);
  EXPECT_EQ(c().events[1].counter, 5u);
  // The value set counts as an event of the current step: it is in the step at once and will join
  // the sum only when the minute ends. The earlier sum of 9 is dropped.
  EXPECT_EQ(*win(4).current, 5u);
  EXPECT_EQ(win(4).sum, 0u);
  EXPECT_EQ(c().timeCounters[1], 1234u);
  EXPECT_EQ(*c().dayWindow.current, 9u) << "the day window is not touched";
  CxeCountSet(ctx, CXE_EVT_MSG_IN, 0);
  EXPECT_EQ(c().events[1].counter, 0u);
  EXPECT_EQ(*win(4).current, 0u);
}

TEST_F(CountersTest, ResetKeepsTheDayWindowAndTheTimeCounters) {
  // Event e gets 10 + e, so each counter is non-zero before the reset. Only events 3 to 14 reach
  // the day window, and 13 + ... + 24 is 222.
  for (uint16_t e = 0; e <= 15; ++e) CxeCountAdd(ctx, e, 10u + e);
  CxeCountSet(ctx, 19, 77);
  CxClockAdvance(90);
  CxeCountReset(ctx);
  for (uint16_t e = 0; e <= 2; ++e) EXPECT_EQ(c().counter0to2[e], 0u);
  for (auto& e : c().events) {
    EXPECT_EQ(e.counter, 0u);
    EXPECT_EQ(*e.window.current, 0u);
  }
  EXPECT_EQ(c().counter15, 0u);
  // The time counters start at event 16, so event 19 is index 3.
  EXPECT_EQ(c().timeCounters[3], 77u);
  EXPECT_EQ(*c().dayWindow.current, 222u) << "the sum of 13 .. 24";
  EXPECT_EQ(c().resetTime, T0 + 95);
}

TEST_F(CountersTest, AddTimeCountsProcessMilliseconds) {
  ctx->clockStamp = CxClockNowMs();
  CxClockAdvance(3);
  CxeCountAddTime(ctx, CXE_EVT_CONV_TIME);
  CxClockAdvance(2);
  // Each call adds the time since the stamp and then moves the stamp on: 3000 ms and then 2000 ms
  // make 5000. Without the move the second call would add the first 3 seconds again.
  CxeCountAddTime(ctx, CXE_EVT_CONV_TIME);
  CxeCountAddTime(ctx, CXE_EVT_RETRY);  // not a time counter
  EXPECT_EQ(c().timeCounters[1], 5000u);
  EXPECT_EQ(ctx->clockStamp, CxClockNowMs());
}

class StatFileTest : public CountersTest {
 protected:
  void SetUp() override {
    CountersTest::SetUp();
    path = dir / "stat";
    ASSERT_EQ(QmioOpen(path.c_str(), 0x206, &st->stats.statFile, 1), 0);
    // The file is opened directly here, not by cxe_stat_file_open, so the flag that marks it as
    // open has to be set by hand.
    st->stats.statFileOpen = 1;
  }
  void TearDown() override {
    // Tests that close the file themselves also clear the flag, so it is not closed twice. The
    // handle lies in the state and must be closed before the gateway goes.
    if (st->stats.statFileOpen) (void)QmioClose(&st->stats.statFile);
    CountersTest::TearDown();
  }
  // Distinct counters for every event and distinct window sums.
  void fill() {
    // The counters are set first, because CxeCountSet clears the window's sum. The sums are then
    // written straight into the windows, 2030 for event 3 up to 2140 for event 14, without
    // matching steps in the rings.
    for (uint16_t e = 0; e <= 15; ++e) CxeCountSet(ctx, e, 100u + e);
    for (uint16_t e = 3; e <= 14; ++e) win(e).sum = 2000u + 10u * e;
    c().statsStart = T0 + 5 - 3600;
    c().resetTime = T0 - 60;
  }
  TempDir dir;
  std::string path;
};

TEST_F(StatFileTest, RecordReadsByteForByteWithTheLayout) {
  fill();
  ASSERT_EQ(CxeCountSave(ctx), 0);
  // The second save must overwrite the first; had it been appended, the size below would not be
  // 104.
  ASSERT_EQ(CxeCountSave(ctx), 0) << "always at offset 0";
  auto got = run_helper("stats_files.py", "read-stat " + path);
  ASSERT_EQ(got["size"], "104");
  EXPECT_EQ(got["time"], std::to_string(T0 + 5));
  for (int e : {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14})
    EXPECT_EQ(got["c" + std::to_string(e)], std::to_string(100 + e)) << "counter of event " << e;
  for (int e : {3, 4, 5, 6, 7, 8, 11, 12, 13, 14})
    EXPECT_EQ(got["s" + std::to_string(e)], std::to_string(2000 + 10 * e)) << "sum of event " << e;
  EXPECT_EQ(got["uptime"], "3600");
  EXPECT_EQ(got["reset"], std::to_string(T0 - 60));
}

TEST_F(StatFileTest, LoadWeightsWindowSumsByAge) {
  fill();
  ASSERT_EQ(CxeCountSave(ctx), 0);
  // The factor is the unexpired part of the 600-second span: at age 450 it is 150 x 1024 / 600 =
  // 256, and at 599 it rounds down to 1. A file from the future counts as new, and one at or
  // beyond the span counts for nothing.
  struct Case {
    int64_t age;
    uint32_t factor;  // in 1024ths
  } cases[] = {{-30, 1024}, {0, 1024}, {300, 512}, {450, 256}, {599, 1}, {600, 0}, {900, 0}};
  for (const Case& k : cases) {
    CxClockSetManual(T0 + 5 + k.age);
    // A fresh record has no start time, so the load derives one from the saved uptime.
    CxeCounters peer{};
    ASSERT_EQ(CxeCountLoad(ctx, &st->stats.statFile, &peer), 0);
    for (int e : {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14}) {
      const uint32_t counter = e <= 2 ? peer.counter0to2[e] : peer.events[e - 3].counter;
      EXPECT_EQ(counter, 100u + e) << "age " << k.age << ": counters come back whole";
    }
    // At age 300, event 3 gives 2030 x 512 / 1024 = 1015.
    for (int e : {3, 4, 5, 6, 7, 8, 11, 12, 13, 14})
      EXPECT_EQ(peer.events[e - 3].window.sum, ((2000u + 10u * e) * k.factor) >> 10) << "age " << k.age;
    EXPECT_EQ(peer.events[9 - 3].counter, 0u) << "events 9 and 10 are not in the file";
    EXPECT_EQ(peer.statsStart, T0 + 5 + k.age - 3600) << "now minus the peer's uptime";
    EXPECT_EQ(peer.resetTime, T0 - 60);
  }
}

TEST_F(StatFileTest, ALoadedSumLeavesTheWindowOneSpanLater) {
  fill();
  ASSERT_EQ(CxeCountSave(ctx), 0);
  // Empties the sums that fill wrote, so what appears after the load can only come from the file.
  for (auto& e : c().events) ASSERT_EQ(CxeStatWindowReset(&e.window), 0);
  CxeCountAdd(ctx, CXE_EVT_MSG_OUT, 7);  // the current step of the new run
  // Loads into the live counters. The step being counted must survive, or the 7 would be missing
  // when its minute ends.
  ASSERT_EQ(CxeCountLoad(ctx, &st->stats.statFile, &c()), 0);
  EXPECT_EQ(win(3).sum, 2030u);
  EXPECT_EQ(win(11).sum, 2110u);
  CxClockAdvance(60);
  CxeStatsAdvance(ctx);
  EXPECT_EQ(win(3).sum, 2037u) << "the step counted after the load joins it";
  for (int minute = 2; minute <= 9; ++minute) {
    CxClockAdvance(60);
    CxeStatsAdvance(ctx);
    EXPECT_EQ(win(3).sum, 2037u) << minute << " minutes after the load";
  }
  CxClockAdvance(60);
  // The loaded sum is dropped ten minutes after the load. The 7 was completed one minute after the
  // load, so it stays for one more minute.
  CxeStatsAdvance(ctx);
  EXPECT_EQ(win(3).sum, 7u) << "one span after the load the loaded sum is gone";
  EXPECT_EQ(win(11).sum, 0u);
  ASSERT_EQ(CxeCountSave(ctx), 0);
  auto got = run_helper("stats_files.py", "read-stat " + path);
  EXPECT_EQ(got["s3"], "7") << "and is not saved again";
  CxClockAdvance(60);
  CxeStatsAdvance(ctx);
  EXPECT_EQ(win(3).sum, 0u);
}

TEST_F(StatFileTest, AStatFileOpenedLaterInTheRunKeepsTheLiveCounters) {
  fill();
  ASSERT_EQ(CxeCountSave(ctx), 0);
  ASSERT_EQ(QmioClose(&st->stats.statFile), 0);
  st->stats.statFileOpen = 0;
  // These values differ from those in the file, so a load on re-opening would show at once.
  CxeCountSet(ctx, CXE_EVT_MSG_OUT, 1);
  CxeCountSet(ctx, CXE_EVT_BYTES_IN, 2);
  std::string stat_path = path;
  // The state borrows the buffer of a local string, so the pointer is set back to null at the end,
  // before the string is gone.
  st->paths.statPath = stat_path.data();
  ASSERT_EQ(cxe_stat_file_open(ctx, false), 0);
  EXPECT_EQ(st->stats.statFileOpen, 1u);
  EXPECT_EQ(c().events[0].counter, 1u) << "a re-open does not load";
  EXPECT_EQ(c().counter0to2[CXE_EVT_BYTES_IN], 2u);
  ASSERT_EQ(QmioClose(&st->stats.statFile), 0);
  st->stats.statFileOpen = 0;
  ASSERT_EQ(cxe_stat_file_open(ctx, true), 0);
  EXPECT_EQ(c().events[0].counter, 103u) << "the start of the services does";
  st->paths.statPath = nullptr;
}

TEST_F(StatFileTest, LoadKeepsAKnownStartAndLargeSumsDoNotWrap) {
  fill();
  win(3).sum = 0x7FFFFFFF;
  st->stats.statsWindowSpan = 0xFFFFFFF0u;  // span x 1024 needs more than 32 bits
  ASSERT_EQ(CxeCountSave(ctx), 0);
  // The age is exactly half the span, so the factor is 512. 0x7FFFFFFF x 512 also needs more than
  // 32 bits before the shift brings it down to 0x3FFFFFFF.
  CxClockAdvance(0x7FFFFFF8);
  CxeCounters peer{};
  // A start time that is not zero is kept; only a zero one is derived from the uptime.
  peer.statsStart = 42;
  ASSERT_EQ(CxeCountLoad(ctx, &st->stats.statFile, &peer), 0);
  EXPECT_EQ(peer.statsStart, 42);
  EXPECT_EQ(peer.events[0].window.sum, 0x3FFFFFFFu) << "half of it";
}

TEST_F(StatFileTest, ShortFileAndClosedFileAreFileErrors) {
  CxeCounters peer{};
  peer.events[0].counter = 5;
  EXPECT_EQ(CxeCountLoad(ctx, &st->stats.statFile, &peer), CXE_FILE_ERROR) << "a new, empty stat file";
  // One byte less than the 104 of a full record.
  TempDir::put(dir / "short", std::string(103, 'x'));
  QmioFile f{};
  ASSERT_EQ(QmioOpen((dir / "short").c_str(), 0x421, &f), 0);
  EXPECT_EQ(CxeCountLoad(ctx, &f, &peer), CXE_FILE_ERROR);
  (void)QmioClose(&f);
  // The load must have the complete record before it changes the caller's counters.
  EXPECT_EQ(peer.events[0].counter, 5u) << "the record keeps its values";
  ASSERT_EQ(QmioClose(&st->stats.statFile), 0);
  st->stats.statFileOpen = 0;
  EXPECT_EQ(CxeCountSave(ctx), CXE_FILE_ERROR);
}

TEST_F(StatFileTest, APeerReadsTheFileWhileItIsInUse) {
  fill();
  ASSERT_EQ(CxeCountSave(ctx), 0);
  QmioFile peerFile{};
  // The gateway's own handle stays open, so the second open works only if the two modes allow
  // sharing.
  ASSERT_EQ(QmioOpen(path.c_str(), 0x421, &peerFile), 0);
  CxeCounters peer{};
  EXPECT_EQ(CxeCountLoad(ctx, &peerFile, &peer), 0);
  EXPECT_EQ(peer.events[CXE_EVT_PASS_OUT - 3].counter, 107u);
  (void)QmioClose(&peerFile);
}

}  // namespace
