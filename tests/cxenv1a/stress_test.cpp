// Eight threads at once on semaphores, the allocator, lists, arrays and the
// zone cache; run under ThreadSanitizer by `make tsan`.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "cxenv1a/clock.h"
#include "cxenv1a/kcx.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"

namespace {

// 8 threads of 400 rounds give the 3200 entries that the totals at the end are checked against.
constexpr int THREADS = 8;
constexpr int ROUNDS = 400;

QmRc text_order(void*, const void* a, const void* b) {
  int c = std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
  return c < 0 ? QM_CMP_LESS : c == 0 ? QM_CMP_EQUAL : QM_CMP_GREATER;
}

QmRc int_order(void*, const void* a, const void* b) {
  int x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x < y ? QM_CMP_LESS : x == y ? QM_CMP_EQUAL : QM_CMP_GREATER;
}

struct Shared {
  KcxMSem guard = nullptr;
  QmdlList* dl = nullptr;    // under guard
  QmlstList* lst = nullptr;  // under guard
  long counter = 0;          // under guard
  long inside = 0;           // under guard: never above 1
  long max_inside = 0;
  // Atomic because the test polls it without taking the guard; errors is atomic because workers
  // also raise it outside the lock.
  std::atomic<int> done{0};
  std::atomic<int> errors{0};
};

struct Worker {
  Shared* sh;
  int id;
};

// Each round first works on private data without the lock, so threads overlap in the allocator and
// the zone calls, and then changes the shared lists under the guard.
void worker(QmHandle, void* block) {
  auto* w = static_cast<Worker*>(block);
  Shared* sh = w->sh;
  QmarrArray own;
  if (QmarrArrayCreate(&own, sizeof(int), nullptr, int_order, int_order, nullptr) != QM_ARRAY_CREATED)
    ++sh->errors;
  for (int r = 0; r < ROUNDS; ++r) {
    // Private work outside the lock: allocator, array, zones.
    void* b = _QmmmAlloc(16 + r % 64);
    void* b2 = b ? _QmmmRealloc(b, 200) : nullptr;
    if (!b2) ++sh->errors;
    QmHandle h = nullptr;
    void* addr = nullptr;
    if (_QmmemCallocLocked(32, &h, &addr) != 0) ++sh->errors;
    _QmmemFree(&h);
    _QmmmFree(b2);
    // Scatters the values over 0 to 999 so that sorted inserts land all over the array: for id 2,
    // rounds 0, 1 and 2 give 2, 921 and 840.
    int v = (r * 7919 + w->id) % 1000;
    QmRc rc = QmarrInsert(&own, QMARR_SORTED, &v);
    if (rc != 0 && rc != QM_DUPLICATE) ++sh->errors;
    if (r % 50 == 0) {
      QmdateZone z = nullptr;
      QmdDate d;
      // Rounds 0, 100, 200 and 300 take New York, rounds 50, 150, 250 and 350 Berlin, so both
      // zones are looked up by several threads at once.
      if (QmdateZoneByName(r % 100 ? "Europe/Berlin" : "America/New_York", &z) != 0 ||
          QmdateSecs2Date(1'800'000'000u + r, &d, z) != 0)
        ++sh->errors;
      _QmmemFree(&z);
      QmdGetLocalTime(&d);
    }

    KcxMSemWait(sh->guard, -1);
    // Would rise above 1 if the semaphore ever let two threads in together.
    if (++sh->inside > sh->max_inside) sh->max_inside = sh->inside;
    ++sh->counter;
    void* item = nullptr;
    if (QmlstAppend(sh->lst, &item) == 0) {
      std::memcpy(item, &w->id, sizeof w->id);
      QmlstRelease(sh->lst, item);
    } else {
      ++sh->errors;
    }
    char text[32];
    // Thread id and round make each text unique, as in "t3-0012", so the ordered list has no
    // reason to refuse one and any failure counts as an error.
    std::snprintf(text, sizeof text, "t%d-%04d", w->id, r);
    if (QmdlInsert(sh->dl, 0, std::strlen(text) + 1, text) != 0) ++sh->errors;
    if (r % 4 == 3) {  // take one out again, as a worker finishing a recipient
      // Takes whichever text sorts first, which may be another thread's. This thread has inserted
      // four texts for each one it removes, so the list can't be empty here.
      void* e = QmdlGet(sh->dl, QMDL_FIRST);
      if (!e || QmdlDelete(sh->dl) != 0) ++sh->errors;
      _QmmmFree(e);
    }
    --sh->inside;
    KcxMSemSignal(sh->guard);
  }
  QmarrFree(&own);
  // Must stay the last use of sh: once all eight have counted, the test goes on to destroy the
  // shared objects.
  sh->done.fetch_add(1);
}

TEST(Stress, EightThreadsShareSemaphoresAllocatorAndLists) {
  long before = cxenv_mem_live_blocks();
  Shared sh;
  ASSERT_EQ(KcxMSemCreate(&sh.guard), 0);
  ASSERT_EQ(QmdlListCreate(&sh.dl, 30, 1, text_order), 0);
  ASSERT_EQ(QmlstCreate(&sh.lst, sizeof(int)), 0);
  Worker ws[THREADS];
  for (int i = 0; i < THREADS; ++i) {
    // The blocks and sh live on the test's stack, so the test has to wait for the workers before
    // it returns.
    ws[i] = {&sh, i};
    KcxThread t;
    ASSERT_EQ(KcxThrdCreate(&t, 8, 0, worker, 0, 16384, nullptr, &ws[i], 0), 0);
  }
  // Gives up after about a minute, so a deadlock ends as a failed check and not as a hang.
  for (int i = 0; i < 60000 && sh.done.load() < THREADS; ++i) CxClockSleepMs(1);
  ASSERT_EQ(sh.done.load(), THREADS);

  KcxMSemWait(sh.guard, -1);
  EXPECT_EQ(sh.errors.load(), 0);
  EXPECT_EQ(sh.max_inside, 1);
  EXPECT_EQ(sh.counter, long(THREADS) * ROUNDS);
  EXPECT_EQ(QmlstCount(sh.lst), size_t(THREADS) * ROUNDS);
  // Each thread removes one text in four, so 2400 of 3200 remain.
  EXPECT_EQ(QmdlCount(sh.dl), size_t(THREADS) * ROUNDS * 3 / 4);
  int per[THREADS] = {};
  for (void* it = QmlstFirst(sh.lst); it; it = QmlstNext(sh.lst, it)) {
    int id;
    std::memcpy(&id, it, sizeof id);
    ASSERT_TRUE(id >= 0 && id < THREADS);
    ++per[id];
    QmlstRelease(sh.lst, it);
  }
  // The total alone could hide one thread's lost items behind another's extras; the count for each
  // thread can't.
  for (int n : per) EXPECT_EQ(n, ROUNDS);
  KcxMSemSignal(sh.guard);

  QmdlDestroy(&sh.dl);
  QmlstDestroy(&sh.lst);
  KcxMSemDestroy(sh.guard);
  // The threads' start blocks are freed as they start; all are gone now.
  EXPECT_EQ(cxenv_mem_live_blocks(), before);
}

}  // namespace
