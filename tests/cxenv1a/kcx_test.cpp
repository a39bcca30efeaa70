/*
 * Starts threads through KcxThrdCreate and passes a semaphore between two of them, checking what
 * arrives on the other side. A thread body gets a pointer to an object on the test's own stack,
 * fills it in and raises an atomic flag last. The test polls that flag with wait_for before it
 * reads the plain fields. The failure tests arm a fault with cxenv_fail_set and clear it with
 * nullptr before they end.
 */
#include "cxenv1a/kcx.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <atomic>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"

namespace {

// Waits (real time) until `flag` is set; false after 10 s.
bool wait_for(const std::atomic<bool>& flag) {
  for (int i = 0; i < 10000 && !flag.load(); ++i) CxClockSleepMs(1);
  return flag.load();
}

struct StartProbe {
  std::atomic<bool> ran{false};
  QmHandle got_handle = nullptr;
  void* got_block = nullptr;
  size_t stack = 0;
};

void probe_entry(QmHandle handle, void* block) {
  auto* p = static_cast<StartProbe*>(block);
  p->got_handle = handle;
  p->got_block = block;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &p->stack);
    pthread_attr_destroy(&attr);
  }
  // Must stay the last write: the atomic store publishes the plain fields above to the thread that
  // sees ran become true, and the probe may go out of scope soon after.
  p->ran = true;
}

TEST(Kcx, ThreadGetsItsStartBlockAndAStackAboveTheFloor) {
  for (size_t asked : {size_t(8192), size_t(0x7FFF), size_t(8) << 20}) {
    StartProbe p;
    QmHandle handle = reinterpret_cast<QmHandle>(0x1234);
    KcxThread t;
    ASSERT_EQ(KcxThrdCreate(&t, 8, 0, probe_entry, 0, asked, handle, &p, 0), 0);
    ASSERT_TRUE(wait_for(p.ran));
    EXPECT_EQ(p.got_handle, handle);
    EXPECT_EQ(p.got_block, &p);
    // The thread gets the larger of the asked size and the floor, so a small request is raised and
    // a large one is honoured in full.
    EXPECT_GE(p.stack, asked > KCX_STACK_FLOOR ? asked : KCX_STACK_FLOOR) << "asked " << asked;
  }
}

TEST(Kcx, ThreadCreateFailureLeavesNothingBehind) {
  long before = cxenv_mem_live_blocks();
  cxenv_fail_set("KcxThrdCreate:1:0x8101");
  StartProbe p;
  KcxThread t;
  EXPECT_EQ(KcxThrdCreate(&t, 8, 0, probe_entry, 0, 8192, nullptr, &p, 0), QM_NO_MEMORY);
  // Fails the allocation inside the create call rather than the call itself, so this run covers
  // the clean-up path.
  cxenv_fail_set("_QmmmAlloc:1:0x8101");
  EXPECT_EQ(KcxThrdCreate(&t, 8, 0, probe_entry, 0, 8192, nullptr, &p, 0), QM_NO_MEMORY);
  cxenv_fail_set(nullptr);
  EXPECT_EQ(cxenv_mem_live_blocks(), before);
  EXPECT_FALSE(p.ran.load());
}

struct Handoff {
  KcxMSem sem;
  std::atomic<bool> released{false};
};

void release_entry(QmHandle, void* block) {
  auto* h = static_cast<Handoff*>(block);
  KcxMSemSignal(h->sem);
  // Set after the signal, so once the test sees it the semaphore is already free and this thread
  // no longer touches the Handoff.
  h->released = true;
}

TEST(Kcx, SemaphoreTakenByOneThreadMayBeReleasedByAnother) {
  Handoff h;
  ASSERT_EQ(KcxMSemCreate(&h.sem), 0);
  KcxMSemWait(h.sem, -1);
  KcxThread t;
  ASSERT_EQ(KcxThrdCreate(&t, 8, 0, release_entry, 0, 0, nullptr, &h, 0), 0);
  ASSERT_TRUE(wait_for(h.released));
  KcxMSemWait(h.sem, -1);  // free again: no hang, no re-wait report
  KcxMSemSignal(h.sem);
  KcxMSemSignal(h.sem);  // a second signal does not let two takers in
  KcxMSemWait(h.sem, -1);
  KcxMSemSignal(h.sem);
  KcxMSemDestroy(h.sem);
  KcxMSemDestroy(nullptr);
}

TEST(Kcx, SemaphoreCreateFailureIsAnswered) {
  cxenv_fail_set("KcxMSemCreate:1:0x8101");
  KcxMSem s = nullptr;
  EXPECT_EQ(KcxMSemCreate(&s), QM_NO_MEMORY);
  cxenv_fail_set(nullptr);
  EXPECT_EQ(s, nullptr);
}

#ifdef CXENV_TEST_BUILD
TEST(KcxDeathTest, ReWaitByTheHolderIsReportedNotADeadlock) {
  // This style runs the death test in a freshly started process instead of a bare fork, which
  // matters once other tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KcxMSem s;
        if (KcxMSemCreate(&s) != 0) return;
        KcxMSemWait(s, -1);
        KcxMSemWait(s, -1);
      },
      "waited on again by the thread holding it");
}
#endif

}  // namespace
