// Worker threads, resource pools, the engine's semaphores, signals and the
// pulse. Every thread but the main one starts through CxeThrdStart, runs one
// task on a context of its own and gives its pooled resources back at its end.
#pragma once
#include <atomic>
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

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
  int32_t maxOutWorkers;  // option "st", default 4
  int32_t maxInWorkers;   // option "rt", default 4
  std::atomic<int32_t> inWorkers;
  std::atomic<int32_t> outWorkers;
  CxePool threadPool;
  CxePool transportPool;
  CxePool dbPool;
  CxeSem convSem;   // one document conversion at a time
  CxeSem acctSem;   // the accounting file
  CxeSem deferSem;  // the deferred-delivery queue
  void* deferQueue;
};

// Starts a thread running task(new ctx, object, value); the current message
// moves into the new context. 0, 0x8101, the context-creation result or the
// thread-creation result.
[[nodiscard]] QmRc CxeThrdStart(CxeCtx* ctx, CxeWorkerTask task, void* object, uint32_t value,
                                int32_t kind, uint32_t stack_size);
// The thread entry given to the host library: runs the start block's task.
void CxeThrdMain(void* start_block, void* start_handle);
// Gives the context's resources back and destroys it.
void CxeThrdEnd(CxeCtx* ctx);

// 0 or the library's result.
[[nodiscard]] QmRc CxePoolCreate(CxePool* pool);
// 0 or the library's result; the caller empties the list first.
[[nodiscard]] QmRc CxePoolDestroy(CxePool* pool);
// 0, CXE_ARGUMENT_ERROR without a semaphore, or 0x8101.
[[nodiscard]] QmRc CxePoolPut(CxePool* pool, const void* item, uint32_t length);
// 0, CXE_ARGUMENT_ERROR without a semaphore, CXE_NO_MORE when empty.
[[nodiscard]] QmRc CxePoolGet(CxePool* pool, void* item_r, uint32_t length);
// Unguarded list operations: 0 or 0x8101 (no memory / empty).
[[nodiscard]] QmRc CxePoolPush(CxePoolNode** head, const void* item, uint32_t length);
[[nodiscard]] QmRc CxePoolPop(CxePoolNode** head, void* item_r, uint32_t length);

// Remembers the stop-code word and installs CxeSignalHandler for SIGINT,
// SIGTERM (and the break signal where the platform has one).
void CxeInstallSignals(std::atomic<uint16_t>* stop_code);
// Stores CXE_STOP_SIGNAL in the remembered word.
void CxeSignalHandler(int signal_number);

// Housekeeping for long loops: 1 while the stop code is 0, else 0.
[[nodiscard]] int CxePulse(CxeCtx* ctx);
