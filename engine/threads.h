// Worker threads, resource pools, the engine's semaphores, signals and the
// pulse. Every thread but the main one starts through CxeThrdStart, runs one
// task on a context of its own and gives its pooled resources back at its end.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmmem.h"

struct CxeCtx;
struct CxeState;

// A host semaphore handle (0 when none).
using CxeSem = void*;

// A task routine, called as (ctx, object, value); its result is not used.
using CxeWorkerTask = QmRc (*)(CxeCtx* ctx, void* object, uint32_t value);

// Thread kinds (the context's workerKind).
enum : int32_t {
  CXE_KIND_SERVICE = 0,
  CXE_KIND_INBOUND = 1,
  CXE_KIND_OUTBOUND = 2,
};

struct CxePoolNode;

// A last-in first-out list of copied items under one semaphore.
struct CxePool {
  CxeSem sem;
  CxePoolNode* head;
  // Moves on (under sem) when a re-configuration empties the pool: an item
  // taken before belongs to the configuration before and is not put back.
  uint32_t generation;
};

// The database triple a context gives back to dbPool.
struct CxeDbTriple {
  void* dbSession;
  void* addressBook;
  void* corrDb;
};

// Thread counts, pools and semaphores of the state. The counts change under
// threadPool's semaphore; the tick loop reads them without it.
struct CxeThreadsState {
  std::atomic<int32_t> threadNumbers;
  // Thread numbers handed out and not yet given back; falls to 0 inside the
  // last ending thread's final hold of threadPool's semaphore.
  std::atomic<int32_t> numbersOut;
  int32_t maxOutWorkers;  // option "st", default 4
  int32_t maxInWorkers;   // option "rt", default 4
  std::atomic<int32_t> inWorkers;
  std::atomic<int32_t> outWorkers;
  CxePool threadPool;
  CxePool transportPool;
  CxePool dbPool;
  CxeSem convSem;  // one document conversion at a time
  // The conversion engine's routine (set once it is loaded), called under convSem.
  QmRc (*converter)(CxeCtx* ctx, const char* source, const char* target, const char* code);
  CxeSem acctSem;   // the accounting file
  CxeSem deferSem;  // the deferred-delivery queue
  void* deferQueue;
};

// Starts a thread running task(new ctx, object, value); the current message
// moves into the new context. 0, 0x8101, the context-creation result or the
// thread-creation result.
[[nodiscard]] QmRc CxeThrdStart(CxeCtx* ctx, CxeWorkerTask task, void* object, uint32_t value, int32_t kind,
                                uint32_t stack_size);
// The thread entry given to the host library (its entry shape: the start
// block's handle, then the block): runs the start block's task.
void CxeThrdMain(QmHandle start_handle, void* start_block);
// Destroys the context, then gives its transport session, database triple
// and thread number back to their pools; the thread number is the last touch
// of the state, so a main thread that saw every number back may free it.
void CxeThrdEnd(CxeCtx* ctx);
// Waits (on the one clock, in short steps) until every thread number handed
// out is back; then the state may be torn down.
void cxe_threads_wait_all(CxeState* state);
// Ends an idle sleep of the tick loop, as a worker's end does: new work
// (a received file) is looked at in the next tick, not after the idle time.
void CxeWakeTickLoop(CxeCtx* ctx);

// 0 or the library's result.
[[nodiscard]] QmRc CxePoolCreate(CxePool* pool);
// 0 or the library's result; the caller empties the list first.
[[nodiscard]] QmRc CxePoolDestroy(CxePool* pool);
// Largest item a pool node holds (the item length is a 16-bit word).
constexpr uint32_t CXE_POOL_ITEM_MAX = 0xFFFF;

// 0, CXE_ARGUMENT_ERROR without a semaphore or for an item above
// CXE_POOL_ITEM_MAX, or 0x8101.
[[nodiscard]] QmRc CxePoolPut(CxePool* pool, const void* item, uint32_t length);
// 0, CXE_ARGUMENT_ERROR without a semaphore, CXE_NO_MORE when empty.
[[nodiscard]] QmRc CxePoolGet(CxePool* pool, void* item_r, uint32_t length);
// CxePoolGet that also tells the pool's generation (even when it is empty).
[[nodiscard]] QmRc cxe_pool_take(CxePool* pool, void* item_r, uint32_t length, uint32_t* generation_r);
// CxePoolPut of an item taken in `generation`: CXE_NO_MORE (nothing put, the
// caller closes the item) when the pool was emptied since.
[[nodiscard]] QmRc cxe_pool_give(CxePool* pool, const void* item, uint32_t length, uint32_t generation);
// Empties the pool in one hold of its semaphore and starts a new
// generation: the items taken out, for the caller to close and pop
// (CxePoolPop). The semaphore stays, so threads still running may take and
// give meanwhile.
[[nodiscard]] CxePoolNode* cxe_pool_detach(CxePool* pool);
// The thread numbers handed out and not back in the thread pool, as text
// ("3 7"); empty when none.
void cxe_threads_numbers_out(CxeState* state, char* text_r, size_t room);
// Unguarded list operations: 0 or 0x8101 (no memory / empty); Push answers
// CXE_ARGUMENT_ERROR for an item above CXE_POOL_ITEM_MAX. Pop copies at most
// the stored length and zeroes the rest of item_r.
[[nodiscard]] QmRc CxePoolPush(CxePoolNode** head, const void* item, uint32_t length);
[[nodiscard]] QmRc CxePoolPop(CxePoolNode** head, void* item_r, uint32_t length);

// Host semaphores (KcxMSem) under the engine's handle type. Create: 0 or
// 0x8101. Destroy sets the handle to 0; a 0 handle is accepted.
[[nodiscard]] QmRc CxeSemCreate(CxeSem* sem_r);
void CxeSemWait(CxeSem sem);
void CxeSemSignal(CxeSem sem);
void CxeSemDestroy(CxeSem* sem);

// Holds a semaphore for a scope; a 0 handle holds nothing.
class CxeSemGuard {
 public:
  explicit CxeSemGuard(CxeSem sem) : sem_(sem) {
    if (sem_) CxeSemWait(sem_);
  }
  ~CxeSemGuard() {
    if (sem_) CxeSemSignal(sem_);
  }
  CxeSemGuard(const CxeSemGuard&) = delete;
  CxeSemGuard& operator=(const CxeSemGuard&) = delete;

 private:
  CxeSem sem_;
};

// The semaphores made in start-up phase 1: logSem, statsSem, convSem,
// deferSem and threadPool's. 0, or the first failure with none of them left.
[[nodiscard]] QmRc cxe_threads_sems_create(CxeState* state);
// Destroys those five (each handle becomes 0); the thread pool is drained.
void cxe_threads_sems_destroy(CxeState* state);

// Remembers the stop-code word and installs CxeSignalHandler for SIGINT,
// SIGTERM and SIGHUP (the terminal's break); SIGPIPE is ignored, so a peer
// that hangs up is an I/O error, not the end of the process. Null forgets the
// word and puts the default handlers back (before the state is freed).
void CxeInstallSignals(std::atomic<uint16_t>* stop_code);
// Stores CXE_STOP_SIGNAL in the remembered word (a lock-free atomic store,
// nothing else, so it is safe in a signal handler).
void CxeSignalHandler(int signal_number);

// Housekeeping for long loops: on the main thread the screen, the SNMP queue
// checks, the pulse file and one key; on any thread 1 while the stop code is
// 0, else 0.
[[nodiscard]] int CxePulse(CxeCtx* ctx);

// The pulse file "pulse.tmp": 38 bytes, little-endian.
constexpr size_t CXE_PULSE_FILE_SIZE = 38;
// Encodes the pulse record of the state now (calls slots PulseValue1/2).
void cxe_pulse_encode(CxeCtx* ctx, unsigned char (&record_r)[CXE_PULSE_FILE_SIZE]);
// Writes the pulse file as the tick loop and CxePulse both do: entry 169 at
// level 2 without pulsePath; else, when pulseAlways is 1 or the file is
// missing, replaces it atomically. A failed write is not reported (the next
// minute tries again). The caller advances nextPulse.
void cxe_pulse_file_write(CxeCtx* ctx);
