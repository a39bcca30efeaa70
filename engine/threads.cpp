// Thread start and end, the resource pools, the engine's semaphores, the
// signal handlers and the pulse.
#include "engine/threads.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/kcx.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmio.h"
#include "engine/file_bytes.h"
#include "engine/keys.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "services/snmp/snmp.h"
#include "tolvane_strings.h"

struct CxePoolNode {
  CxePoolNode* next;
  uint16_t length;
  // the item's bytes follow
};

namespace {

// What a new thread needs; allocated by CxeThrdStart, freed by the thread.
struct CxeThrdStartBlock {
  CxeWorkerTask task;
  CxeCtx* ctx;
  void* object;
  uint32_t value;
};

// The only mutable word of this module: a signal handler cannot reach the
// state any other way. It holds the address of the state's stop code.
std::atomic<std::atomic<uint16_t>*> g_stop_word{nullptr};
static_assert(std::atomic<uint16_t>::is_always_lock_free, "the signal handler needs a lock-free stop code");
static_assert(std::atomic<std::atomic<uint16_t>*>::is_always_lock_free, "the signal handler reads this word");

// Steps of cxe_threads_wait_all.
constexpr int64_t THREADS_WAIT_STEP_MS = 10;

KcxMSem threads_sem(CxeSem sem) { return static_cast<KcxMSem>(sem); }

unsigned char* threads_node_item(CxePoolNode* node) { return reinterpret_cast<unsigned char*>(node + 1); }

// Moves the current message between contexts; every moved field is cleared
// where it came from. The deferral fields travel only with a held message.
void threads_move_msg(CxeCurrentMsg* from, CxeCurrentMsg* to) {
  if (from->fromHold) {
    to->fromHold = from->fromHold;
    to->reDeferred = from->reDeferred;
    // Both are 240-byte buffers; a copy of a valid path cannot fail.
    (void)QmioPathCopy(to->holdPath, from->holdPath);
    to->deferEntryId = from->deferEntryId;
    to->deferExtra = from->deferExtra;
    from->fromHold = 0;
    from->reDeferred = 0;
    std::memset(from->holdPath, 0, sizeof from->holdPath);
    from->deferEntryId = 0;
    from->deferExtra = nullptr;
  }
  to->transportMsg = from->transportMsg;
  to->envelope = from->envelope;
  to->message = from->message;
  to->msgClass = from->msgClass;
  to->lastTry = from->lastTry;
  from->transportMsg = nullptr;
  from->envelope = nullptr;
  from->message = nullptr;
  from->msgClass = 0;
  from->lastTry = 0;
}

// Raises or lowers the worker count of the kind under threadPool's semaphore.
void threads_count(CxeState* state, int32_t kind, int32_t step) {
  CxeThreadsState& t = state->threads;
  if (kind != CXE_KIND_INBOUND && kind != CXE_KIND_OUTBOUND) return;
  CxeSemGuard hold(t.threadPool.sem);
  if (kind == CXE_KIND_INBOUND)
    t.inWorkers.fetch_add(step);
  else
    t.outWorkers.fetch_add(step);
}

// A reused thread number from the pool, else a new one. 0 or CXE_ARGUMENT_ERROR
// (no pool yet).
QmRc threads_take_number(CxeState* state, int32_t* number_r) {
  CxeThreadsState& t = state->threads;
  QmRc rc = CxePoolGet(&t.threadPool, number_r, sizeof *number_r);
  if (rc == CXE_NO_MORE) {
    CxeSemGuard hold(t.threadPool.sem);
    *number_r = t.threadNumbers.fetch_add(1) + 1;
    rc = 0;
  }
  if (rc) return rc;
  t.numbersOut.fetch_add(1);
  return 0;
}

// Gives a thread number back; with a worker kind also lowers its count and
// wakes an idle tick loop, all in one hold of the semaphore.
void threads_give_number(CxeState* state, int32_t number, int32_t kind, bool wake) {
  CxeThreadsState& t = state->threads;
  CxeSemGuard hold(t.threadPool.sem);
  if (kind == CXE_KIND_INBOUND) t.inWorkers.fetch_sub(1);
  if (kind == CXE_KIND_OUTBOUND) t.outWorkers.fetch_sub(1);
  if (wake && (kind == CXE_KIND_INBOUND || kind == CXE_KIND_OUTBOUND)) {
    uint32_t idle = CXE_STATUS_IDLE;
    state->status.compare_exchange_strong(idle, CXE_STATUS_READY);
    CxClockWakeIdle();  // a free worker is work the next tick can start
  }
  // Without memory for the node the number is dropped; numbersOut still falls
  // so the final wait ends, and a later thread gets a new number.
  (void)CxePoolPush(&t.threadPool.head, &number, sizeof number);
  t.numbersOut.fetch_sub(1);
}

}  // namespace

void CxeWakeTickLoop(CxeCtx* ctx) {
  if (!ctx || !ctx->state) return;
  uint32_t idle = CXE_STATUS_IDLE;
  ctx->state->status.compare_exchange_strong(idle, CXE_STATUS_READY);
  CxClockWakeIdle();
}

QmRc CxeThrdStart(CxeCtx* ctx, CxeWorkerTask task, void* object, uint32_t value, int32_t kind,
                  uint32_t stack_size) {
  CxeState* state = ctx->state;
  QmHandle block_handle = nullptr;
  void* block = nullptr;
  if (_QmmemAllocLocked(sizeof(CxeThrdStartBlock), &block_handle, &block)) return QM_NO_MEMORY;
  auto* start = static_cast<CxeThrdStartBlock*>(block);
  *start = CxeThrdStartBlock{task, nullptr, object, value};

  CxeCtx* worker = nullptr;
  if (QmRc rc = ctx_create(&worker, &state->desc)) {
    _QmmemFree(&block_handle);
    return rc;
  }
  worker->state = state;
  threads_move_msg(&ctx->msg, &worker->msg);
  worker->workerKind = kind;
  threads_count(state, kind, +1);

  int32_t number = 0;
  QmRc rc = threads_take_number(state, &number);
  if (rc == 0) {
    worker->threadNo = number;
    start->ctx = worker;
    KcxThread thread;
    // The library raises small stack requests to its floor (1 MiB or more).
    rc = KcxThrdCreate(&thread, 8, 0, CxeThrdMain, 0, stack_size, block_handle, start, 0);
    if (rc == 0) return 0;
    threads_give_number(state, number, CXE_KIND_SERVICE, false);
  }
  threads_count(state, kind, -1);
  threads_move_msg(&worker->msg, &ctx->msg);
  (void)ctx_destroy(&worker, &state->desc);  // always 0
  _QmmemFree(&block_handle);
  return rc;
}

void CxeThrdMain(QmHandle start_handle, void* start_block) {
  CxeThrdStartBlock start = *static_cast<CxeThrdStartBlock*>(start_block);
  _QmmemFree(&start_handle);
  (void)start.task(start.ctx, start.object, start.value);  // a task's result is not used
  CxeThrdEnd(start.ctx);
}

void CxeThrdEnd(CxeCtx* ctx) {
  CxeState* state = ctx->state;
  CxeThreadsState& t = state->threads;
  // Sessions go back to their pools while the context still exists: one
  // taken before a re-configuration emptied its pool is closed here instead.
  if (void* transport = ctx->transportSession) {
    ctx->transportSession = nullptr;
    if (cxe_pool_give(&t.transportPool, &transport, sizeof transport, ctx->transportGeneration) != 0)
      (void)mt_SessionClose(static_cast<MtSession*>(transport));  // nothing to do about it
  }
  if (ctx->dbSession) {
    CxeDbTriple triple{ctx->dbSession, ctx->addressBook, ctx->corrDb};
    if (cxe_pool_give(&t.dbPool, &triple, sizeof triple, ctx->dbGeneration) == 0)
      ctx->dbSession = ctx->addressBook = ctx->corrDb = nullptr;
    else
      (void)cxe_release_own_db_triple(ctx);  // the log has the report
  }
  const int32_t number = ctx->threadNo;
  const int32_t kind = ctx->workerKind;
  // The context goes before the number: once the thread number is back the
  // main thread may free the state, and the context's end calls a slot of it.
  (void)ctx_destroy(&ctx, &state->desc);  // always 0
  threads_give_number(state, number, kind, true);
}

void cxe_threads_wait_all(CxeState* state) {
  while (state->threads.numbersOut.load() > 0) CxClockSleepMs(THREADS_WAIT_STEP_MS);
  // The last thread falls to 0 inside its hold; one hold here waits it out.
  CxeSemGuard hold(state->threads.threadPool.sem);
}

QmRc CxePoolCreate(CxePool* pool) {
  pool->head = nullptr;
  KcxMSem sem = nullptr;
  if (QmRc rc = KcxMSemCreate(&sem)) {
    pool->sem = nullptr;
    return rc;
  }
  pool->sem = sem;
  return 0;
}

QmRc CxePoolDestroy(CxePool* pool) {
  if (!pool->sem) return 0;
  KcxMSemDestroy(threads_sem(pool->sem));
  pool->sem = nullptr;
  // The caller drains the list first; nodes still there are only memory.
  while (CxePoolPop(&pool->head, nullptr, 0) == 0) {
  }
  return 0;
}

QmRc CxePoolPut(CxePool* pool, const void* item, uint32_t length) {
  if (!pool->sem) return CXE_ARGUMENT_ERROR;
  CxeSemGuard hold(pool->sem);
  return CxePoolPush(&pool->head, item, length);
}

QmRc CxePoolGet(CxePool* pool, void* item_r, uint32_t length) {
  if (!pool->sem) return CXE_ARGUMENT_ERROR;
  CxeSemGuard hold(pool->sem);
  return CxePoolPop(&pool->head, item_r, length) ? CXE_NO_MORE : 0;
}

QmRc cxe_pool_take(CxePool* pool, void* item_r, uint32_t length, uint32_t* generation_r) {
  if (!pool->sem) return CXE_ARGUMENT_ERROR;
  CxeSemGuard hold(pool->sem);
  *generation_r = pool->generation;
  return CxePoolPop(&pool->head, item_r, length) ? CXE_NO_MORE : 0;
}

QmRc cxe_pool_give(CxePool* pool, const void* item, uint32_t length, uint32_t generation) {
  if (!pool->sem) return CXE_ARGUMENT_ERROR;
  CxeSemGuard hold(pool->sem);
  if (generation != pool->generation) return CXE_NO_MORE;
  return CxePoolPush(&pool->head, item, length);
}

CxePoolNode* cxe_pool_detach(CxePool* pool) {
  if (!pool->sem) return nullptr;
  CxeSemGuard hold(pool->sem);
  CxePoolNode* taken = pool->head;
  pool->head = nullptr;
  ++pool->generation;
  return taken;
}

void cxe_threads_numbers_out(CxeState* state, char* text_r, size_t room) {
  CxeThreadsState& t = state->threads;
  std::vector<bool> back;
  {
    CxeSemGuard hold(t.threadPool.sem);
    back.assign(static_cast<size_t>(std::max(0, t.threadNumbers.load())) + 1, false);
    for (CxePoolNode* n = t.threadPool.head; n; n = n->next) {
      int32_t number = 0;
      if (n->length == sizeof number) std::memcpy(&number, threads_node_item(n), sizeof number);
      if (number > 0 && static_cast<size_t>(number) < back.size()) back[static_cast<size_t>(number)] = true;
    }
  }
  std::string out;
  for (size_t n = 1; n < back.size(); ++n) {
    if (back[n]) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(n);
  }
  if (room) std::snprintf(text_r, room, "%s", out.c_str());
}

QmRc CxePoolPush(CxePoolNode** head, const void* item, uint32_t length) {
  if (length > CXE_POOL_ITEM_MAX) return CXE_ARGUMENT_ERROR;
  auto* node = static_cast<CxePoolNode*>(_QmmmAlloc(sizeof(CxePoolNode) + length));
  if (!node) return QM_NO_MEMORY;
  node->length = static_cast<uint16_t>(length);
  if (length) std::memcpy(threads_node_item(node), item, length);
  node->next = *head;
  *head = node;
  return 0;
}

QmRc CxePoolPop(CxePoolNode** head, void* item_r, uint32_t length) {
  CxePoolNode* node = *head;
  if (!node) return QM_NO_MEMORY;
  *head = node->next;
  if (item_r && length) {
    const uint32_t n = node->length < length ? node->length : length;
    std::memcpy(item_r, threads_node_item(node), n);
    if (n < length) std::memset(static_cast<unsigned char*>(item_r) + n, 0, length - n);
  }
  _QmmmFree(node);
  return 0;
}

QmRc CxeSemCreate(CxeSem* sem_r) {
  KcxMSem sem = nullptr;
  QmRc rc = KcxMSemCreate(&sem);
  *sem_r = rc ? nullptr : sem;
  return rc;
}

void CxeSemWait(CxeSem sem) { KcxMSemWait(threads_sem(sem), -1); }

void CxeSemSignal(CxeSem sem) { KcxMSemSignal(threads_sem(sem)); }

void CxeSemDestroy(CxeSem* sem) {
  KcxMSemDestroy(threads_sem(*sem));
  *sem = nullptr;
}

QmRc cxe_threads_sems_create(CxeState* state) {
  CxeSem* sems[] = {&state->log.logSem, &state->stats.statsSem, &state->threads.convSem, &state->threads.deferSem};
  for (CxeSem* sem : sems) {
    if (QmRc rc = CxeSemCreate(sem)) {
      cxe_threads_sems_destroy(state);
      return rc;
    }
  }
  if (QmRc rc = CxePoolCreate(&state->threads.threadPool)) {
    cxe_threads_sems_destroy(state);
    return rc;
  }
  return 0;
}

void cxe_threads_sems_destroy(CxeState* state) {
  CxeSemDestroy(&state->log.logSem);
  CxeSemDestroy(&state->stats.statsSem);
  CxeSemDestroy(&state->threads.convSem);
  CxeSemDestroy(&state->threads.deferSem);
  while (CxePoolGet(&state->threads.threadPool, nullptr, 0) == 0) {
  }
  (void)CxePoolDestroy(&state->threads.threadPool);  // always 0
}

void CxeInstallSignals(std::atomic<uint16_t>* stop_code) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = stop_code ? CxeSignalHandler : SIG_DFL;
  if (stop_code) g_stop_word.store(stop_code);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) (void)sigaction(signal_number, &action, nullptr);
  struct sigaction pipe {};
  sigemptyset(&pipe.sa_mask);
  pipe.sa_handler = stop_code ? SIG_IGN : SIG_DFL;
  (void)sigaction(SIGPIPE, &pipe, nullptr);
  // Forget the word only once no handler can reach it any more.
  if (!stop_code) g_stop_word.store(nullptr);
}

void CxeSignalHandler(int /*signal_number*/) {
  std::atomic<uint16_t>* word = g_stop_word.load();
  if (word) word->store(CXE_STOP_SIGNAL);
}

int CxePulse(CxeCtx* ctx) {
  CxeState* state = ctx->state;
  if (ctx->threadNo == 0) {
    const int64_t now = CxClockNowUtc();
    if (now >= state->console.nextRefresh) {
      state->desc.ScreenRefresh(ctx);
      state->console.nextRefresh = now + 1;
    } else {
      state->desc.ScreenStatus(ctx);
    }
    if (state->desc.useSnmp && now >= state->nextSnmpCheck) {
      SnmpCheckQueues(ctx);
      SnmpCheckSpoolDirs(ctx);
      state->nextSnmpCheck = now + 60 * static_cast<int64_t>(state->stats.set.snmpCheckMinutes);
    }
    if (now >= state->tick.nextPulse) {
      cxe_pulse_file_write(ctx);
      state->tick.nextPulse = now + 60;
    }
    if (uint16_t key = CxeReadKey()) {
      // The dispatcher reports on the console itself; the pulse only passes keys on.
      (void)CxeKeyDispatch(ctx, key);
    }
  }
  return state->stopCode.load() == 0 ? 1 : 0;
}

void cxe_pulse_encode(CxeCtx* ctx, unsigned char (&record_r)[CXE_PULSE_FILE_SIZE]) {
  CxeState* state = ctx->state;
  std::memset(record_r, 0, sizeof record_r);
  cxe_put_file_prefix(record_r, 19);  // file type: pulse
  cxe_put32(record_r + 26, static_cast<uint32_t>(state->desc.PulseValue1(ctx)));
  cxe_put32(record_r + 30, static_cast<uint32_t>(state->desc.PulseValue2(ctx)));
  cxe_put16(record_r + 34, state->hostLinkUp.load());
  cxe_put16(record_r + 36, state->foreignLinkUp.load());
}

void cxe_pulse_file_write(CxeCtx* ctx) {
  CxeState* state = ctx->state;
  const char* path = state->tick.pulsePath;
  if (!path) {
    (void)CxeLogMsg(ctx, 2, cxe_string(state->strings, STR_NO_DIRECTORY));  // the log is the report
    return;
  }
  if (state->desc.pulseAlways != 1 && QmioExist(path) != QM_NOT_FOUND) return;
  unsigned char record[CXE_PULSE_FILE_SIZE];
  cxe_pulse_encode(ctx, record);
  // Readers see the old or the new pulse, never half of one; a failure is
  // retried by the next minute's write.
  (void)cxenv_file_replace(path, record, sizeof record);
}
