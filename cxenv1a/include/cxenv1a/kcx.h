// Threads and semaphores of the host library. Threads are detached (the
// engine counts its own); semaphores are binary, waited on without a
// time-out, never re-entered by their holder, and may be released by
// another thread than the one that took them.
#pragma once
#include <pthread.h>
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmmem.h"

using KcxThread = pthread_t;
// A thread's entry: receives the start block's handle and the block itself.
using KcxThreadEntry = void (*)(QmHandle block_handle, void* block);

// Stacks never go below this: the requested sizes (8-32 KiB) are hints, and
// MIME nesting, filters and drivers recurse. Sanitizers need more.
#ifdef CXENV_SANITIZED
constexpr size_t KCX_STACK_FLOOR = 4u << 20;
#else
constexpr size_t KCX_STACK_FLOOR = 1u << 20;
#endif

// Starts a detached thread running entry(block_handle, block) on a stack of
// max(stack_size, KCX_STACK_FLOOR). `flags`, `reserved*` are accepted as the
// callers pass them (8, 0, 0, 0) and have no effect. 0, or 0x8101.
[[nodiscard]] QmRc KcxThrdCreate(KcxThread* thread_r, uint32_t flags, uint32_t reserved1, KcxThreadEntry entry,
                                 uint32_t reserved2, size_t stack_size, QmHandle block_handle, void* block,
                                 uint32_t reserved3);

struct KcxMSemRec;
using KcxMSem = KcxMSemRec*;

// A new free semaphore in *sem_r; 0 or 0x8101.
[[nodiscard]] QmRc KcxMSemCreate(KcxMSem* sem_r);
// Takes the semaphore, blocking until it is free. `timeout` must be -1.
// Test builds report a second wait by the thread that holds it (and abort)
// instead of deadlocking silently.
void KcxMSemWait(KcxMSem sem, int32_t timeout);
// Frees the semaphore; any thread may do it. Freeing a free semaphore has
// no effect (it never counts above one).
void KcxMSemSignal(KcxMSem sem);
// Destroys a semaphore nobody waits on (null is accepted).
void KcxMSemDestroy(KcxMSem sem);
// Extension for tests: the threads blocked in KcxMSemWait on sem right now,
// so a test can see a wait begin instead of sleeping and hoping.
int cxenv_sem_waiters(KcxMSem sem);
