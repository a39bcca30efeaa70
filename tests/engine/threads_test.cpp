// Worker threads and pools: last-in first-out pools, thread numbers reused,
// a failed start undone completely, the current message handed over, the
// end of a worker waking the idle tick loop, and a stress run of 50 workers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "gateway_fixture.h"

namespace {

// What a task saw of its own context; filled by the task, read by the test.
struct Seen {
  // The worker sets this and the test thread polls it, so it is atomic. The plain fields are
  // written before it, so a test that has seen 1 here may read them.
  std::atomic<int> ran{0};
  CxeCurrentMsg msg{};
  int32_t threadNo = -1;
  int32_t kind = -1;
  CxeState* state = nullptr;
  // Set by the test to let held_task return; record_task does not look at it.
  std::atomic<bool> release{false};
  // Filled in before the start. Left null, it makes record_task leave the context without a
  // session, the case where nothing may be pooled.
  void* giveTransport = nullptr;
  CxeDbTriple giveDb{};
};

// Copies what the worker's context holds, then puts the test's sessions into that context, so that
// the end of the thread has something to give back to the pools.
QmRc record_task(CxeCtx* ctx, void* object, uint32_t value) {
  auto* seen = static_cast<Seen*>(object);
  seen->msg = ctx->msg;
  seen->threadNo = ctx->threadNo;
  seen->kind = ctx->workerKind;
  seen->state = ctx->state;
  ctx->transportSession = seen->giveTransport;
  ctx->dbSession = seen->giveDb.dbSession;
  ctx->addressBook = seen->giveDb.addressBook;
  ctx->corrDb = seen->giveDb.corrDb;
  (void)value;
  // Stored last: whoever loads 1 from it also sees the plain fields written above.
  seen->ran.store(1);
  return 0;
}

// Runs until released, so the test decides when the thread ends.
QmRc held_task(CxeCtx* ctx, void* object, uint32_t value) {
  auto* seen = static_cast<Seen*>(object);
  seen->threadNo = ctx->threadNo;
  // Follows threadNo for the same reason: the test reads the number once it has seen this flag.
  seen->ran.store(1);
  (void)value;
  wait_until([&] { return seen->release.load(); });
  return 0;
}

// Counts the items by popping them all and pushing them back. No other thread may use the pool
// meanwhile, as a start in between would find it empty; the tests call this when no worker is
// running.
int32_t numbers_in_pool(CxePool* pool) {
  // Draining and refilling keeps the order: a LIFO popped into a stack.
  std::vector<int32_t> got;
  int32_t n = 0;
  while (CxePoolGet(pool, &n, sizeof n) == 0) got.push_back(n);
  // Pushed back in reverse: a pool that gave 2 and then 1 gets 1 first and 2 last, so the next get
  // gives 2 again.
  for (auto it = got.rbegin(); it != got.rend(); ++it) EXPECT_EQ(CxePoolPut(pool, &*it, sizeof *it), 0);
  return static_cast<int32_t>(got.size());
}

TEST(Pool, LastInFirstOutAndDrop) {
  // Taken before the pool exists and compared at the end, so a node or semaphore left behind shows
  // as a higher count.
  long before = cxenv_mem_live_blocks();
  CxePool pool{};
  ASSERT_EQ(CxePoolCreate(&pool), 0);
  ASSERT_NE(pool.sem, nullptr);
  // Leaves 3 on top, then 2, then 1 at the bottom.
  for (int32_t v : {1, 2, 3}) ASSERT_EQ(CxePoolPut(&pool, &v, sizeof v), 0);
  int32_t got = 0;
  ASSERT_EQ(CxePoolGet(&pool, &got, sizeof got), 0);
  EXPECT_EQ(got, 3);
  ASSERT_EQ(CxePoolGet(&pool, nullptr, sizeof got), 0) << "a null item drops the first";
  ASSERT_EQ(CxePoolGet(&pool, &got, sizeof got), 0);
  EXPECT_EQ(got, 1) << "2 was dropped";
  // All three items are gone by now: 3 and 1 were read and 2 was dropped.
  EXPECT_EQ(CxePoolGet(&pool, &got, sizeof got), CXE_NO_MORE);

  // An item copied whole, a shorter store zero-filled on a longer read.
  CxeDbTriple triple{reinterpret_cast<void*>(1), reinterpret_cast<void*>(2), reinterpret_cast<void*>(3)};
  ASSERT_EQ(CxePoolPut(&pool, &triple, sizeof triple), 0);
  int16_t small = 0x1234;
  ASSERT_EQ(CxePoolPut(&pool, &small, sizeof small), 0);
  // All bits set, so the upper two bytes turn to zero only if the get fills them: the two stored
  // bytes 34 12 read as four give 0x00001234 on a little-endian machine.
  uint32_t wide = 0xFFFFFFFF;
  ASSERT_EQ(CxePoolGet(&pool, &wide, sizeof wide), 0);
  EXPECT_EQ(wide, 0x1234u);
  CxeDbTriple back{};
  // The triple lay under the small item and must not have been touched by the shorter store above
  // it.
  ASSERT_EQ(CxePoolGet(&pool, &back, sizeof back), 0);
  EXPECT_EQ(std::memcmp(&back, &triple, sizeof back), 0);

  // One byte more than an item may have, so the same buffer serves the refused size and the
  // largest accepted one.
  std::vector<unsigned char> big(CXE_POOL_ITEM_MAX + 1);
  EXPECT_EQ(CxePoolPut(&pool, big.data(), static_cast<uint32_t>(big.size())), CXE_ARGUMENT_ERROR);
  EXPECT_EQ(CxePoolPut(&pool, big.data(), CXE_POOL_ITEM_MAX), 0) << "the limit itself fits";
  ASSERT_EQ(CxePoolGet(&pool, nullptr, 0), 0);

  // Left-over nodes go with the pool.
  ASSERT_EQ(CxePoolPut(&pool, &got, sizeof got), 0);
  // One node is still in the pool here, and the block count below checks that destroying the pool
  // frees it.
  ASSERT_EQ(CxePoolDestroy(&pool), 0);
  EXPECT_EQ(pool.sem, nullptr);
  EXPECT_EQ(cxenv_mem_live_blocks(), before);
}

// A zeroed pool has a null semaphore. Put and get must refuse it before they touch the list or the
// caller's item, while destroying it counts as success.
TEST(Pool, WithoutSemaphoreTouchesNothing) {
  CxePool pool{};
  int32_t v = 7;
  EXPECT_EQ(CxePoolPut(&pool, &v, sizeof v), CXE_ARGUMENT_ERROR);
  EXPECT_EQ(CxePoolGet(&pool, &v, sizeof v), CXE_ARGUMENT_ERROR);
  EXPECT_EQ(pool.head, nullptr);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(CxePoolDestroy(&pool), 0) << "nothing to destroy";
  CxePoolNode* head = nullptr;
  // The bare list reports emptiness with another code than CxePoolGet, which gives CXE_NO_MORE for
  // an empty pool.
  EXPECT_EQ(CxePoolPop(&head, &v, sizeof v), QM_NO_MEMORY) << "empty list";
}

TEST(Pool, SemaphoreCreationFailureLeavesNone) {
  cxenv_fail_set("KcxMSemCreate:1:0x8101");
  // The semaphore starts as a non-null value, so finding null afterwards proves that the failed
  // creation wrote it.
  CxePool pool{reinterpret_cast<CxeSem>(1), nullptr, 0};
  EXPECT_EQ(CxePoolCreate(&pool), QM_NO_MEMORY);
  EXPECT_EQ(pool.sem, nullptr);
  cxenv_fail_set(nullptr);
}

// Moves the failure from the first creation to the fifth. When the third fails, for example, two
// semaphores exist already and must be destroyed and set to null again.
TEST(Semaphores, AFailedCreationLeavesNoneOfTheFive) {
  TestGateway gw;
  ASSERT_TRUE(gw.ready);
  CxeState* st = gw.state();
  // The fixture has made the semaphores already; they go first, so that each round starts with
  // none.
  cxe_threads_sems_destroy(st);
  // Counted after the destruction, so this is the level without any of the five.
  const long blocks = cxenv_mem_live_blocks();
  for (int failing = 1; failing <= 5; ++failing) {
    SCOPED_TRACE(failing);
    const std::string plan = "KcxMSemCreate:" + std::to_string(failing) + ":0x8101";
    cxenv_fail_set(plan.c_str());
    EXPECT_EQ(cxe_threads_sems_create(st), QM_NO_MEMORY);
    cxenv_fail_set(nullptr);
    for (CxeSem sem : {st->log.logSem, st->stats.statsSem, st->threads.convSem, st->threads.deferSem,
                       st->threads.threadPool.sem})
      EXPECT_EQ(sem, nullptr);
    // Back at the starting level, so the semaphores made before the failing one were released and
    // not merely forgotten.
    EXPECT_EQ(cxenv_mem_live_blocks(), blocks);
  }
  ASSERT_EQ(cxe_threads_sems_create(st), 0);  // the fixture's end destroys them
}

// The current message of the main context, held or not.
void fill_msg(CxeCurrentMsg& m, bool held) {
  // Each field gets a value other than zero, except the two flags of a queue message, so a field
  // that was not moved or not cleared shows up in the comparisons.
  m.msgClass = 3;
  // Only these two flags depend on held. The path, entry number and extra handle are filled in
  // both cases, so the test can see that a queue message leaves them with the caller.
  m.fromHold = held ? 1 : 0;
  m.reDeferred = held ? 1 : 0;
  std::strcpy(m.holdPath, "/g/cxhold/qfiles/17.1");
  m.deferEntryId = 77;
  m.deferExtra = reinterpret_cast<QmHandle>(0xE0);
  m.deferSeconds = 600;
  m.transportMsg = reinterpret_cast<void*>(0xA0);
  m.envelope = reinterpret_cast<QmfField*>(0xB0);
  m.message = reinterpret_cast<QmfField*>(0xC0);
  m.lastTry = 1;
}

// The hand-over is checked from both sides: what the task found in its own context, and what is
// left in the caller's. Each pass has a fresh gateway, so the first thread number is 1 both times.
TEST(ThreadStart, MovesTheMessageAndClearsTheCaller) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held message" : "queue message");
    TestGateway gw;
    ASSERT_TRUE(gw.ready);
    fill_msg(gw.ctx->msg, held);
    Seen seen;
    ASSERT_EQ(CxeThrdStart(gw.ctx, record_task, &seen, 0, CXE_KIND_OUTBOUND, 0x7FFF), 0);
    // The worker writes into seen, a local of this pass, so the thread must have ended before the
    // values are read and before seen goes away.
    cxe_threads_wait_all(gw.state());
    ASSERT_EQ(seen.ran.load(), 1);
    // The worker has a context of its own but shares the one state.
    EXPECT_EQ(seen.state, gw.state());
    EXPECT_EQ(seen.kind, CXE_KIND_OUTBOUND);
    EXPECT_EQ(seen.threadNo, 1);
    // Always moved.
    EXPECT_EQ(seen.msg.msgClass, 3);
    EXPECT_EQ(seen.msg.transportMsg, reinterpret_cast<void*>(0xA0));
    EXPECT_EQ(seen.msg.envelope, reinterpret_cast<QmfField*>(0xB0));
    EXPECT_EQ(seen.msg.message, reinterpret_cast<QmfField*>(0xC0));
    EXPECT_EQ(seen.msg.lastTry, 1u);
    const CxeCurrentMsg& left = gw.ctx->msg;
    EXPECT_EQ(left.msgClass, 0);
    EXPECT_EQ(left.transportMsg, nullptr);
    EXPECT_EQ(left.envelope, nullptr);
    EXPECT_EQ(left.message, nullptr);
    EXPECT_EQ(left.lastTry, 0u);
    // The delay stays at 600 with the caller for both kinds of message, and the worker's copy
    // starts at 0.
    EXPECT_EQ(left.deferSeconds, 600u) << "not part of the hand-over";
    EXPECT_EQ(seen.msg.deferSeconds, 0u);
    // Only a held message takes its deferral with it.
    if (held) {
      EXPECT_EQ(seen.msg.fromHold, 1u);
      EXPECT_EQ(seen.msg.reDeferred, 1u);
      EXPECT_STREQ(seen.msg.holdPath, "/g/cxhold/qfiles/17.1");
      EXPECT_EQ(seen.msg.deferEntryId, 77u);
      EXPECT_EQ(seen.msg.deferExtra, reinterpret_cast<QmHandle>(0xE0));
      EXPECT_EQ(left.fromHold, 0u);
      EXPECT_EQ(left.reDeferred, 0u);
      EXPECT_STREQ(left.holdPath, "");
      EXPECT_EQ(left.deferEntryId, 0u);
      EXPECT_EQ(left.deferExtra, nullptr);
    } else {
      EXPECT_EQ(seen.msg.fromHold, 0u);
      EXPECT_STREQ(seen.msg.holdPath, "");
      EXPECT_EQ(seen.msg.deferEntryId, 0u);
      // A queue message takes no deferral data along, so the caller keeps the path and the entry
      // number it had.
      EXPECT_STREQ(left.holdPath, "/g/cxhold/qfiles/17.1");
      EXPECT_EQ(left.deferEntryId, 77u);
    }
    EXPECT_EQ(gw.state()->threads.outWorkers.load(), 0);
  }
}

// Follows the numbers 1 and 2 through three threads: a gets 1, b gets 2, a ends and returns 1, and
// c receives that 1 instead of a new 3.
TEST(ThreadStart, NumbersAreReusedLastFirstAndCountsFollowKinds) {
  TestGateway gw;
  ASSERT_TRUE(gw.ready);
  CxeThreadsState& t = gw.state()->threads;
  Seen a, b, c;
  ASSERT_EQ(CxeThrdStart(gw.ctx, held_task, &a, 0, CXE_KIND_INBOUND, 0x7FFF), 0);
  ASSERT_EQ(CxeThrdStart(gw.ctx, held_task, &b, 0, CXE_KIND_OUTBOUND, 0x7FFF), 0);
  // Both tasks must have run before their numbers are read.
  ASSERT_TRUE(wait_until([&] { return a.ran && b.ran; }));
  EXPECT_EQ(a.threadNo, 1);
  EXPECT_EQ(b.threadNo, 2);
  EXPECT_EQ(t.inWorkers.load(), 1);
  EXPECT_EQ(t.outWorkers.load(), 1);
  EXPECT_EQ(t.numbersOut.load(), 2);

  a.release = true;
  // The next start can reuse the number only once it has been given back, hence the wait on
  // numbersOut. The check after it reads inWorkers without waiting, so it relies on a worker's end
  // lowering that count first.
  ASSERT_TRUE(wait_until([&] { return t.numbersOut.load() == 1; }));
  EXPECT_EQ(t.inWorkers.load(), 0);
  ASSERT_EQ(CxeThrdStart(gw.ctx, held_task, &c, 0, CXE_KIND_SERVICE, 0x4000), 0);
  ASSERT_TRUE(wait_until([&] { return c.ran.load() == 1; }));
  EXPECT_EQ(c.threadNo, 1) << "the ended worker's number comes back first";
  EXPECT_EQ(t.threadNumbers.load(), 2) << "no new number was made";
  // Threads b and c are both alive here, but only b, the outbound one, is counted.
  EXPECT_EQ(t.inWorkers.load() + t.outWorkers.load(), 1) << "a service thread is not a worker";

  // Both tasks are released before the wait below, which waits for their threads to end.
  b.release = true;
  c.release = true;
  cxe_threads_wait_all(gw.state());
  EXPECT_EQ(numbers_in_pool(&t.threadPool), 2);
  EXPECT_EQ(t.outWorkers.load(), 0);
}

// Each plan makes one step of the start fail, with the return code that step gives. Afterwards the
// caller's message, the counts and the memory must be as before, and a second start must succeed.
TEST(ThreadStart, FailureAtEachStepIsUndoneCompletely) {
  struct Case {
    const char* plan;
    QmRc rc;
  } cases[] = {
      {"_QmmemAllocLocked:1:0x8101", QM_NO_MEMORY},        // the start block
      {"_QmmemCallocLocked:1:0x8101", CXE_OUT_OF_MEMORY},  // the context
      {"KcxThrdCreate:1:0x8101", QM_NO_MEMORY},            // the thread
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    TestGateway gw;
    ASSERT_TRUE(gw.ready);
    CxeThreadsState& t = gw.state()->threads;
    fill_msg(gw.ctx->msg, true);
    const CxeCurrentMsg before = gw.ctx->msg;
    // Measured with the gateway up, so only the blocks of the failed start can change the figure.
    const long blocks = cxenv_mem_live_blocks();
    Seen seen;
    // Set after the gateway is ready, so that the first call counted by the plan belongs to the
    // start and not to the set-up.
    cxenv_fail_set(c.plan);
    EXPECT_EQ(CxeThrdStart(gw.ctx, record_task, &seen, 0, CXE_KIND_OUTBOUND, 0x7FFF), c.rc);
    cxenv_fail_set(nullptr);
    EXPECT_EQ(std::memcmp(&gw.ctx->msg, &before, sizeof before), 0) << "the message stays with the caller";
    EXPECT_EQ(t.outWorkers.load(), 0);
    EXPECT_EQ(t.numbersOut.load(), 0);
    EXPECT_EQ(seen.ran.load(), 0);
    // Only a number given back to the pool may remain.
    const int32_t pooled = numbers_in_pool(&t.threadPool);
    // A number waiting in the pool takes one node, so one live block for each of them is allowed.
    EXPECT_EQ(cxenv_mem_live_blocks(), blocks + pooled);
    // And the next start works with the same message.
    ASSERT_EQ(CxeThrdStart(gw.ctx, record_task, &seen, 0, CXE_KIND_OUTBOUND, 0x7FFF), 0);
    cxe_threads_wait_all(gw.state());
    // The number is 1 again, whether the failed start had taken a number and returned it or had
    // not come that far.
    EXPECT_EQ(seen.threadNo, 1);
    EXPECT_EQ(seen.msg.deferEntryId, 77u);
  }
}

TEST(ThreadEnd, WorkerEndWakesTheIdleLoopAndReturnsSessions) {
  struct Case {
    int32_t kind;
    // The status a worker's end finds and the one it leaves. Idle becomes ready after an inbound
    // or outbound worker, a service thread leaves it idle, and host down stays as it is.
    uint32_t before, after;
  } cases[] = {
      {CXE_KIND_OUTBOUND, CXE_STATUS_IDLE, CXE_STATUS_READY},
      {CXE_KIND_INBOUND, CXE_STATUS_IDLE, CXE_STATUS_READY},
      {CXE_KIND_SERVICE, CXE_STATUS_IDLE, CXE_STATUS_IDLE},
      {CXE_KIND_OUTBOUND, CXE_STATUS_HOST_DOWN, CXE_STATUS_HOST_DOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " status " << c.before);
    TestGateway gw;
    ASSERT_TRUE(gw.ready);
    CxeThreadsState& t = gw.state()->threads;
    // Both pools must exist before the worker ends, because a put into a pool without a semaphore
    // is refused.
    ASSERT_EQ(CxePoolCreate(&t.transportPool), 0);
    ASSERT_EQ(CxePoolCreate(&t.dbPool), 0);
    gw.state()->status = c.before;
    Seen seen;
    seen.giveTransport = reinterpret_cast<void*>(0x5150);
    // Three different values, so that two fields exchanged on the way would be noticed.
    seen.giveDb = {reinterpret_cast<void*>(0xD1), reinterpret_cast<void*>(0xD2), reinterpret_cast<void*>(0xD3)};
    ASSERT_EQ(CxeThrdStart(gw.ctx, record_task, &seen, 0, c.kind, 0x7FFF), 0);
    cxe_threads_wait_all(gw.state());
    EXPECT_EQ(gw.state()->status.load(), c.after);
    void* transport = nullptr;
    // Holds for the service thread too: it returns its sessions although it does not wake the
    // loop.
    ASSERT_EQ(CxePoolGet(&t.transportPool, &transport, sizeof transport), 0);
    EXPECT_EQ(transport, reinterpret_cast<void*>(0x5150));
    CxeDbTriple triple{};
    // The three database pointers travel as a single item, so one get brings back the whole set.
    ASSERT_EQ(CxePoolGet(&t.dbPool, &triple, sizeof triple), 0);
    EXPECT_EQ(triple.dbSession, reinterpret_cast<void*>(0xD1));
    EXPECT_EQ(triple.addressBook, reinterpret_cast<void*>(0xD2));
    EXPECT_EQ(triple.corrDb, reinterpret_cast<void*>(0xD3));
  }
}

// Seen's defaults are null, so the task ends with no session in its context. A null must not be
// pooled, or a later worker would borrow it as if it were a session.
TEST(ThreadEnd, NoSessionNothingPooled) {
  TestGateway gw;
  ASSERT_TRUE(gw.ready);
  CxeThreadsState& t = gw.state()->threads;
  ASSERT_EQ(CxePoolCreate(&t.transportPool), 0);
  ASSERT_EQ(CxePoolCreate(&t.dbPool), 0);
  Seen seen;
  ASSERT_EQ(CxeThrdStart(gw.ctx, record_task, &seen, 0, CXE_KIND_OUTBOUND, 0x7FFF), 0);
  cxe_threads_wait_all(gw.state());
  EXPECT_EQ(CxePoolGet(&t.transportPool, nullptr, 0), CXE_NO_MORE);
  EXPECT_EQ(CxePoolGet(&t.dbPool, nullptr, 0), CXE_NO_MORE);
}

// Each stress worker borrows a transport session, pulses until the stop
// code, and records its number while it runs.
struct Stress {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<int> sawStop{0};
  std::mutex mu;
  // Numbers of the tasks now between their first and last locked section; guarded by mu, as is
  // duplicate.
  std::set<int32_t> running;
  bool duplicate = false;
};

// One worker of the stress run; value is its index. Even workers leave after a few pulses, odd
// ones stay until the stop code, so numbers and sessions are returned while other threads still
// start.
QmRc stress_task(CxeCtx* ctx, void* object, uint32_t value) {
  auto* s = static_cast<Stress*>(object);
  {
    std::lock_guard lock(s->mu);
    // The insert reports false when the number is already in the set, which means two running
    // tasks hold the same one.
    if (!s->running.insert(ctx->threadNo).second) s->duplicate = true;
  }
  s->started.fetch_add(1);
  void* session = nullptr;
  // With the pool empty the worker makes up a session, value + 1, which is not null even for
  // worker 0.
  if (CxePoolGet(&ctx->state->threads.transportPool, &session, sizeof session) != 0)
    session = reinterpret_cast<void*>(static_cast<uintptr_t>(value) + 1);
  // Left in the context so that the end of the thread puts it into the pool for later workers.
  ctx->transportSession = session;
  int passes = 0;
  // Short workers end at once; long ones run until the stop code.
  while (CxePulse(ctx)) {
    // An even worker counts 1, 2 and 3 and leaves when its fourth pass makes passes greater than
    // 3.
    if (value % 2 == 0 && ++passes > 3) break;
    CxClockSleepMs(1);
  }
  // An even worker can count here too if the stop code arrives before its fourth pass, so the test
  // asks for at least half of the workers.
  if (ctx->state->stopCode.load()) s->sawStop.fetch_add(1);
  {
    std::lock_guard lock(s->mu);
    // Erased while the thread still owns its number. Once the task returns, another thread may get
    // that number, and a late erase would look like a duplicate.
    s->running.erase(ctx->threadNo);
  }
  s->ended.fetch_add(1);
  return 0;
}

TEST(ThreadStress, FiftyWorkersStartAndEndCleanly) {
  TestGateway gw;
  ASSERT_TRUE(gw.ready);
  CxeThreadsState& t = gw.state()->threads;
  ASSERT_EQ(CxePoolCreate(&t.transportPool), 0);
  gw.state()->status = CXE_STATUS_READY;
  Stress s;
  constexpr int kWorkers = 50;
  for (int i = 0; i < kWorkers; ++i) {
    // A new non-null value for each start, so the null check after it shows that this very message
    // was taken.
    gw.ctx->msg.transportMsg = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + i));
    // Every third worker is inbound: 17 of the 50, from 0 to 48, leaving 33 outbound.
    const int32_t kind = i % 3 == 0 ? CXE_KIND_INBOUND : CXE_KIND_OUTBOUND;
    ASSERT_EQ(CxeThrdStart(gw.ctx, stress_task, &s, static_cast<uint32_t>(i), kind, 0x7FFF), 0);
    EXPECT_EQ(gw.ctx->msg.transportMsg, nullptr);
    EXPECT_EQ(CxePulse(gw.ctx), 1);
  }
  // The stop code waits for all 50 to start, so that the 25 odd workers are still pulsing when it
  // comes.
  ASSERT_TRUE(wait_until([&] { return s.started.load() == kWorkers; }));
  gw.state()->stopCode = CXE_STOP_CONSOLE;
  cxe_threads_wait_all(gw.state());
  EXPECT_EQ(s.ended.load(), kWorkers);
  EXPECT_GE(s.sawStop.load(), kWorkers / 2) << "every long worker ended on the stop code";
  EXPECT_FALSE(s.duplicate) << "two running threads shared a number";
  EXPECT_EQ(t.inWorkers.load(), 0);
  EXPECT_EQ(t.outWorkers.load(), 0);
  // Fewer than 50 numbers suffice when early workers end before later ones start.
  EXPECT_LE(t.threadNumbers.load(), kWorkers);
  EXPECT_EQ(numbers_in_pool(&t.threadPool), t.threadNumbers.load()) << "every number came back";
  int sessions = 0;
  while (CxePoolGet(&t.transportPool, nullptr, 0) == 0) ++sessions;
  // The first worker to ask finds the pool empty and makes a session, so at least one comes back;
  // reuse keeps the total at 50 or below.
  EXPECT_GE(sessions, 1);
  EXPECT_LE(sessions, kWorkers);
}

}  // namespace
