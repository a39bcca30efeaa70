/*
 * Starts detached threads and provides a two-state semaphore built from a mutex and a condition
 * variable. A new thread gets its entry and arguments through a small heap block that passes from
 * the creator to the trampoline. A semaphore begins free, a wait takes it and a signal frees it;
 * signals do not add up, so two in a row still let just one waiter through. Destruction needs all
 * waiters gone first.
 */
#include "cxenv1a/kcx.h"

#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "cxenv1a/diag.h"

struct KcxMSemRec {
  std::mutex mu;
  std::condition_variable cv;
  bool taken = false;
  int waiters = 0;
  std::thread::id holder;  // who took it last; cleared by a signal
};

namespace {

struct StartBlock {
  KcxThreadEntry entry;
  QmHandle handle;
  void* block;
};

void* kcx_trampoline(void* arg) {
  StartBlock start = *static_cast<StartBlock*>(arg);
  // The arguments were copied to this thread's stack first, because the entry may run for the
  // whole life of the process and nobody else frees the block.
  _QmmmFree(arg);
  start.entry(start.handle, start.block);
  return nullptr;
}

}  // namespace

QmRc KcxThrdCreate(KcxThread* thread_r, uint32_t /*flags*/, uint32_t /*reserved1*/, KcxThreadEntry entry,
                   uint32_t /*reserved2*/, size_t stack_size, QmHandle block_handle, void* block,
                   uint32_t /*reserved3*/) {
  if (QmRc rc = cxenv_fail("KcxThrdCreate")) return rc;
  assert(entry && "a thread needs an entry");
  auto* start = static_cast<StartBlock*>(_QmmmAlloc(sizeof(StartBlock)));
  if (!start) return QM_NO_MEMORY;
  *start = StartBlock{entry, block_handle, block};

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    _QmmmFree(start);
    return QM_NO_MEMORY;
  }
  size_t stack = stack_size > KCX_STACK_FLOOR ? stack_size : KCX_STACK_FLOOR;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stack);
  pthread_t t;
  int err = pthread_create(&t, &attr, kcx_trampoline, start);
  pthread_attr_destroy(&attr);
  // The trampoline never ran, so the block still belongs to this function; after a successful
  // create it must not be touched here.
  if (err != 0) {
    _QmmmFree(start);
    cxenv_trace("KcxThrdCreate", QM_NO_MEMORY, "pthread_create errno %d", err);
    return QM_NO_MEMORY;
  }
  if (thread_r) *thread_r = t;
  return QM_OK;
}

QmRc KcxMSemCreate(KcxMSem* sem_r) {
  if (QmRc rc = cxenv_fail("KcxMSemCreate")) return rc;
  void* mem = _QmmmAlloc(sizeof(KcxMSemRec));
  if (!mem) return QM_NO_MEMORY;
  *sem_r = new (mem) KcxMSemRec();
  return QM_OK;
}

void KcxMSemWait(KcxMSem sem, int32_t timeout) {
  assert(sem && "wait on a missing semaphore");
  assert(timeout == -1 && "semaphores are waited on without a time-out");
  (void)timeout;
  std::unique_lock lock(sem->mu);
#ifdef CXENV_TEST_BUILD
  if (sem->taken && sem->holder == std::this_thread::get_id()) {
    std::fprintf(stderr, "KcxMSemWait: semaphore %p waited on again by the thread holding it\n",
                 static_cast<void*>(sem));
    cxenv_trace("KcxMSemWait", 0, "re-wait by the holder of %p", static_cast<void*>(sem));
    std::abort();
  }
#endif
  ++sem->waiters;
  // The predicate is tested under the mutex, so a wake-up without a signal, or one where another
  // thread took the semaphore first, goes back to sleep.
  sem->cv.wait(lock, [sem] { return !sem->taken; });
  --sem->waiters;
  sem->taken = true;
  sem->holder = std::this_thread::get_id();
}

void KcxMSemSignal(KcxMSem sem) {
  assert(sem && "signal of a missing semaphore");
  // Notify while holding the mutex: a waiter that wakes may destroy the
  // semaphore at once, so the signaller must be done with it by then.
  std::lock_guard lock(sem->mu);
  sem->taken = false;
  sem->holder = std::thread::id();
  sem->cv.notify_one();
}

int cxenv_sem_waiters(KcxMSem sem) {
  if (!sem) return 0;
  std::lock_guard lock(sem->mu);
  return sem->waiters;
}

void KcxMSemDestroy(KcxMSem sem) {
  if (!sem) return;
  {
    // Taking the mutex lets a signaller that is still inside KcxMSemSignal finish; the inner scope
    // unlocks it before the destructor runs.
    std::lock_guard lock(sem->mu);
    assert(sem->waiters == 0 && "semaphore destroyed while a thread waits on it");
  }
  sem->~KcxMSemRec();
  _QmmmFree(sem);
}
