// Phases 29 to 55: everything that depends on the gateway's configuration
// (log, correlation store, statistics windows, stat file, transport
// sessions, deferred-delivery queue, character maps, access groups, the
// gateway program's EveryInit), their undo, and the re-configuration that
// runs both in the running process.
#include <cstdio>

#include "access/accessgroup.h"
#include "cxenv1a/clock.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmdst.h"
#include "cxenv1a/qmio.h"
#include "engine/config.h"
#include "engine/log.h"
#include "engine/logwin.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/stats_private.h"
#include "engine/trace.h"
#include "hostmsg/accounting.h"
#include "hostmsg/correlation.h"
#include "services/snmp/snmp.h"
#include "tolvane_strings.h"

namespace {

constexpr uint32_t WINDOW_STEP_SECONDS = 60;
constexpr uint32_t DAY_SECONDS = 86400;
// Steps of the wait for the workers before a re-configuration.
constexpr uint32_t RECONFIGURE_WAIT_MS = 20;

void log_entry(CxeCtx* ctx, uint16_t level, uint32_t entry) {
  (void)CxeLogMsg(ctx, level, cxe_string(ctx->state->strings, entry));  // the log is the report
}

QmRc enter(CxeState* s, int32_t phase) {
  s->startup.phase = phase;
  return cxe_phase_fault(phase);
}

CxeStatWindow* window(CxeState* s, int k) { return &s->stats.counters.events[k - 1].window; }

// The twelve sliding windows and the day window (phases 33 to 46).
QmRc setup_windows(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  for (int k = 1; k <= 12; ++k) {
    if (k > 1) {
      if (QmRc rc = enter(s, 32 + k)) return rc;
    }
    QmRc made = 0;
    {
      // Workers may count while the services restart in place.
      StatsLock lock(ctx);
      made = CxeStatWindowInit(window(s, k), s->stats.statsWindowSpan, WINDOW_STEP_SECONDS);
    }
    if (made != 0) {
      log_entry(ctx, 4, STR_NO_DIRECTORY);
      return CXE_OUT_OF_MEMORY;
    }
  }
  if (QmRc rc = enter(s, 45)) return rc;
  QmRc made = 0;
  {
    StatsLock lock(ctx);
    made = CxeStatWindowInit(&s->stats.counters.dayWindow, DAY_SECONDS, DAY_SECONDS);
  }
  if (made != 0) {
    log_entry(ctx, 4, STR_NO_DIRECTORY);
    return CXE_OUT_OF_MEMORY;
  }
  return 0;
}

// Closes the pooled transport sessions. While re-configuring, workers may still run
// and give sessions back: the pool and its semaphore stay, emptied in one
// hold and in a new generation; only the shutdown destroys them.
}  // namespace

void cxe_transport_pool_close(CxeState* s, bool reconfiguring) {
  CxePool& pool = s->threads.transportPool;
  void* session = s->startup.mainTransportSession;
  s->startup.mainTransportSession = nullptr;
  if (session) (void)mt_SessionClose(static_cast<MtSession*>(session));  // nothing to do about it
  CxePoolNode* taken = cxe_pool_detach(&pool);
  while (CxePoolPop(&taken, &session, sizeof session) == 0)
    if (session) (void)mt_SessionClose(static_cast<MtSession*>(session));
  if (!reconfiguring) (void)CxePoolDestroy(&pool);  // always 0
}

namespace {

// The wait of a re-configuration for the workers, served like the tick
// loop's waits (keys, screen, pulse) and bounded like the end's.
constexpr int64_t RECONFIGURE_WAIT_LIMIT_MS = 60000;

enum class WorkersWait { Ended, Stopped, TimedOut };

WorkersWait wait_for_workers(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  const int64_t start = CxClockNowMs();
  while (s->threads.outWorkers.load() > 0 || s->threads.inWorkers.load() > 0) {
    // A stop asked for meanwhile (a signal, the exit key) wins over the
    // re-configuration: the stop code is no longer ours.
    if (s->stopCode.load() != CXE_RECONFIGURING) return WorkersWait::Stopped;
    if (CxClockNowMs() - start >= RECONFIGURE_WAIT_LIMIT_MS) {
      char out[256] = "";
      cxe_threads_numbers_out(s, out, sizeof out);
      (void)CxeLogMsg(ctx, 4, cxe_string(s->strings, STR_RECONFIGURE_GAVE_UP), static_cast<const char*>(out));
      return WorkersWait::TimedOut;
    }
    (void)CxePulse(ctx);  // keys and the screen; its answer is read above
    s->desc.IdleSleep(RECONFIGURE_WAIT_MS);
  }
  return s->stopCode.load() == CXE_RECONFIGURING ? WorkersWait::Ended : WorkersWait::Stopped;
}

// Gives the stop code back unless someone asked for a stop meanwhile.
void release_stop_code(CxeState* s) {
  uint16_t ours = CXE_RECONFIGURING;
  (void)s->stopCode.compare_exchange_strong(ours, 0);
}

}  // namespace

QmRc cxe_stat_file_open(CxeCtx* ctx, bool load) {
  CxeState* s = ctx->state;
  if (s->stats.statFileOpen) return 0;
  if (!s->paths.statPath) return CXE_OUT_OF_MEMORY;
  if (QmRc rc = _QmioOpen(s->paths.statPath, 0x206, &s->stats.statFile, 1)) return rc;
  s->stats.statFileOpen = 1;
  if (load)
    (void)CxeCountLoad(ctx, &s->stats.statFile,
                       &s->stats.counters);  // a new or short file starts from zero
  return 0;
}

QmRc CxeStartServices(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  if (QmRc rc = CxeOpenAddressBook(ctx)) return rc;
  if (QmRc rc = load_gateway_config(ctx)) return rc;
  if (s->desc.useSnmp) SnmpBuildAgentName(ctx);

  if (QmRc rc = enter(s, 29)) return rc;
  if (QmRc rc = CxeLogOpenLocked(ctx)) return rc;

  if (QmRc rc = enter(s, 30)) return rc;
  const bool reconfiguring = s->reconfiguring.load() != 0;
  if (reconfiguring) {
    log_entry(ctx, 3, STR_GATEWAY_RESTARTED);
    s->desc.ScreenTitle(ctx);
  } else {
    log_entry(ctx, 3, STR_GATEWAY_STARTED);
  }
  CxeLogDateLine(ctx);

  if (s->desc.useCorrelation) {
    if (QmRc rc = CxeCorrInit(ctx)) return rc;
    if (QmRc rc = enter(s, 31)) return rc;
  }

  CxeTraceReset(ctx);
  if (QmRc rc = enter(s, 33)) return rc;
  s->tick.stopTime = 0x7FFFFFFF;
  if (QmRc rc = setup_windows(ctx)) return rc;

  if (QmRc rc = enter(s, 46)) return rc;
  s->tick.nextWindows = CxClockNowUtc() + 60;
  if (s->config.accountingOn) {
    if (QmRc rc = CxeAcctInit(ctx)) return rc;
  }

  if (QmRc rc = enter(s, 48)) return rc;
  s->stats.counters.resetTime = CxClockNowUtc();
  if (!s->paths.statPath) {
    log_entry(ctx, 4, STR_NO_DIRECTORY);
    return CXE_OUT_OF_MEMORY;
  }
  // A stat file that does not open now is tried again at the next save.
  (void)cxe_stat_file_open(ctx, true);

  if (QmRc rc = enter(s, 49)) return rc;
  // A re-configuration kept the pool (workers may still use it).
  if (!s->threads.transportPool.sem) {
    if (QmRc rc = CxePoolCreate(&s->threads.transportPool)) return rc;
  }

  if (QmRc rc = enter(s, 50)) return rc;
  if (QmRc rc = CxeGetTransportSession(ctx)) return rc;
  s->startup.mainTransportSession = ctx->transportSession;
  ctx->transportSession = nullptr;
  QmdstQueue queue = nullptr;
  if (!s->paths.holdDir || QmdstDfrOpen(&queue, s->paths.holdDir, 0) != 0) {
    log_entry(ctx, 4, STR_NO_DIRECTORY);
    return CXE_OUT_OF_MEMORY;
  }
  s->threads.deferQueue = queue;

  if (QmRc rc = enter(s, 51)) return rc;
  if (s->desc.useCharMaps) {
    QmHandle handle = nullptr;
    void* block = nullptr;
    if (_QmmemCallocLocked(sizeof(CxeCharMap), &handle, &block) != 0) {
      log_entry(ctx, 4, STR_NO_DIRECTORY);
      return CXE_OUT_OF_MEMORY;
    }
    s->charMap = static_cast<CxeCharMap*>(block);
    s->charMapHandle = handle;
    if (QmRc rc = enter(s, 52)) return rc;
    if (CxeCharMapLoad(ctx, s->charMap, "qmtolocl.chr", "locltoqm.chr") != 0) {
      // The gateway runs without character maps; the loader logged why.
      _QmmemFree(&s->charMapHandle);
      s->charMap = nullptr;
    }
  }

  if (s->desc.useAccessFile) {
    if (QmRc rc = CxeacInit(ctx)) return rc;
    if (QmRc rc = enter(s, 53)) return rc;
  }

  if (s->stats.set.setItem8000 == 0) {
    if (QmRc rc = s->desc.PreEveryInit(ctx)) return rc;
    if (QmRc rc = enter(s, 54)) return rc;
  }

  if (QmRc rc = s->desc.EveryInit(ctx)) return rc;
  CxeLogConfigLocked(ctx, 2);

  if (QmRc rc = enter(s, 55)) return rc;
  if (s->desc.useSnmp) {
    if (reconfiguring)
      SnmpTrapRestarted(ctx);
    else
      SnmpTrapStarted(ctx);
  }
  return 0;
}

QmRc CxeStopServices(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  const int32_t phase = s->startup.phase;
  const bool reconfiguring = s->reconfiguring.load() != 0;
  QmRc result = 0;
  if (phase < 29) return 0;
  if (phase >= 55) (void)s->desc.EveryTerm(ctx);                   // ignored by design
  if (phase >= 54) (void)s->desc.PostEveryTerm(ctx);               // ignored by design
  if (phase >= 53 && s->desc.useAccessFile) (void)CxeacQuit(ctx);  // 0 with a ctx
  if (phase >= 51 && s->charMap) {
    // The table is made in phase 51 and loaded in 52; freeing an unloaded
    // map is a no-op.
    (void)CxeCharMapFree(s->charMap);  // always 0
    _QmmemFree(&s->charMapHandle);
    s->charMap = nullptr;
  }
  if (phase >= 50) {
    QmdstDfrClose(static_cast<QmdstQueue>(s->threads.deferQueue));
    s->threads.deferQueue = nullptr;
  }
  if (phase >= 49) {
    // A session the main thread took for a message it wrote goes too.
    if (ctx->transportSession) (void)mt_SessionClose(static_cast<MtSession*>(ctx->transportSession));  // as above
    ctx->transportSession = nullptr;
    cxe_transport_pool_close(s, reconfiguring);
  }
  if (phase >= 48 && s->stats.statFileOpen) {
    (void)CxeCountSave(ctx);  // the last counts; a failure is lost with the file
    (void)QmioClose(&s->stats.statFile);
    s->stats.statFileOpen = 0;
  }
  if (phase >= 46 && s->config.accountingOn) CxeAcctQuit(ctx);
  // Window k was set up while `phase` was 32 + k (window 1 at 33), the day
  // window at 45: each is freed exactly when its set-up was reached.
  {
    StatsLock lock(ctx);  // a worker may be counting
    if (phase >= 45) CxeStatWindowFree(&s->stats.counters.dayWindow);
    for (int k = 12; k >= 1; --k)
      if (phase >= (k == 1 ? 33 : 32 + k)) CxeStatWindowFree(window(s, k));
  }
  if (phase >= 31) CxeTraceOff(ctx);
  if (phase >= 30) {
    result = CxeReleaseDbSessions(ctx);
    if (!reconfiguring) {
      CxeLogWinClose(&s->log.logWindow);
      s->keys.keyMode = 0;
      s->log.logOpen = 0;
    }
  }
  free_gateway_config(ctx);
  s->startup.phase = 28;
  return result;
}

QmRc cxe_reconfigure(CxeCtx* ctx, int set_stop_code) {
  CxeState* s = ctx->state;
  if (set_stop_code) {
    // A stop already asked for is kept: there is nothing to re-configure.
    uint16_t none = 0;
    if (!s->stopCode.compare_exchange_strong(none, CXE_RECONFIGURING)) return 0;
  }
  s->reconfiguring = 1;
  if (set_stop_code) {
    // Nothing a worker holds may be freed under it: wait until every
    // outbound and inbound worker has seen the stop code and ended.
    const WorkersWait waited = wait_for_workers(ctx);
    if (waited != WorkersWait::Ended) {
      s->reconfiguring = 0;
      release_stop_code(s);
      return waited == WorkersWait::Stopped ? 0 : CXE_GENERAL_ERROR;
    }
  }
  (void)CxeStopServices(ctx);  // a release failure does not stop the new start
  QmRc rc = CxeStartServices(ctx);
  if (rc == 0) (void)s->desc.Reconfigured(ctx);  // ignored by design
  if (set_stop_code) release_stop_code(s);
  s->reconfiguring = 0;
  return rc;
}
