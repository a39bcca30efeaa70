// Event counters, sliding windows and the stat file. The windows move on
// lazily: every add first completes the steps that have passed, so a window
// nobody touches costs nothing, and the tick loop's minute advance keeps
// the sums current for the readers.
#include "engine/stats.h"

#include <atomic>
#include <cstring>

#include "cxenv1a/clock.h"
#include "cxenv1a/kcx.h"
#include "cxenv1a/qmdate.h"
#include "engine/file_bytes.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats_private.h"

namespace {

// Sums above this restart the window (the stat file's readers take it signed).
constexpr uint64_t STAT_SUM_MAX = 0x7FFFFFFF;

CxeStatWindow* window_of(CxeCounters& c, uint16_t event) { return &c.events[event - CXE_EVT_FIRST_WINDOW].window; }

bool has_window(uint16_t event) { return event >= CXE_EVT_FIRST_WINDOW && event <= CXE_EVT_LAST_WINDOW; }

uint32_t* counter_of(CxeCounters& c, uint16_t event) {
  if (event <= CXE_EVT_BYTES_IN) return &c.counter0to2[event];
  if (has_window(event)) return &c.events[event - CXE_EVT_FIRST_WINDOW].counter;
  if (event == CXE_EVT_RETRY) return &c.counter15;
  return nullptr;
}

uint32_t* ring_next(const CxeStatWindow* w, uint32_t* slot) { return slot == w->last ? w->first : slot + 1; }

uint32_t* ring_prev(const CxeStatWindow* w, uint32_t* slot) { return slot == w->first ? w->last : slot - 1; }

// A loaded sum replaces what the ring held and sits in the newest completed
// step, so it ages out one span later like any counted amount; a sum kept
// only in `sum` would never leave and be saved and loaded again forever.
void stats_load_sum(CxeStatWindow* w, uint32_t amount) {
  if (amount > STAT_SUM_MAX) amount = STAT_SUM_MAX;
  w->sum = amount;
  if (!w->first) return;
  uint32_t* current = w->current;
  const uint32_t now_step = *current;
  std::memset(w->first, 0, sizeof(uint32_t) * w->slots);
  *current = now_step;
  uint32_t* newest = ring_prev(w, current);
  *newest = amount;
  w->oldest = newest;
}

}  // namespace

// ---- windows ----

QmRc CxeStatWindowInit(CxeStatWindow* w, uint32_t span, uint32_t step) {
  *w = CxeStatWindow{};
  const uint32_t steps = step ? span / step : 0;
  // The ring's slot count is a 16-bit word; a longer span is cut to it.
  const uint16_t n = steps > 0xFFFE ? 0xFFFE : static_cast<uint16_t>(steps);
  if (n == 0) return 0;
  void* ring = nullptr;
  if (_QmmemCallocLocked(sizeof(uint32_t) * (n + 1u), &w->ringHandle, &ring)) return CXE_OUT_OF_MEMORY;
  w->first = static_cast<uint32_t*>(ring);
  w->last = w->first + n;
  w->oldest = w->first;
  w->current = w->first + 1;
  w->slots = static_cast<uint16_t>(n + 1);
  w->step = step;
  return CxeStatWindowReset(w);
}

QmRc CxeStatWindowReset(CxeStatWindow* w) {
  if (!w->first) return 0;
  const int64_t now = CxClockNowUtc();
  w->stepEnd = now + w->step - (now % w->step);
  w->sum = 0;
  std::memset(w->first, 0, sizeof(uint32_t) * w->slots);
  return 0;
}

QmRc CxeStatWindowAdd(CxeStatWindow* w, uint32_t amount) {
  if (!w->first) return 0;
  QmRc rc = 0;
  const int64_t now = CxClockNowUtc();
  int64_t c = now - w->stepEnd;
  if (c > 0) {
    const int64_t steps = (c + w->step - 1) / w->step;
    if (steps > w->slots) {
      // Every slot has left the window (a long idle time or a clock jump):
      // the walk below would end empty, so skip it.
      std::memset(w->first, 0, sizeof(uint32_t) * w->slots);
      w->sum = 0;
      w->oldest = w->first;
      w->current = w->first + 1;
      c -= steps * int64_t(w->step);
    }
    while (c > 0) {
      uint32_t* was = w->current;
      w->current = ring_next(w, w->current);
      if (w->current == w->oldest) {
        w->sum -= *w->oldest;
        *w->oldest = 0;
        w->oldest = ring_next(w, w->oldest);
      }
      if (uint64_t(w->sum) + *was > STAT_SUM_MAX) {
        // The window restarts from the step just completed; that step keeps
        // its count, so it leaves the sum again like any other.
        const uint32_t kept = *was;
        std::memset(w->first, 0, sizeof(uint32_t) * w->slots);
        *was = kept;
        w->sum = kept;
        rc = CXE_STATS_COUNTER_OVERFLOWED;
      } else {
        w->sum += *was;
      }
      c -= w->step;
    }
    w->stepEnd = now - c;
  }
  // A step's count stops at the top instead of wrapping to a small number.
  const uint64_t slot = uint64_t(*w->current) + amount;
  *w->current = slot > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(slot);
  return rc;
}

void CxeStatWindowFree(CxeStatWindow* w) {
  _QmmemFree(&w->ringHandle);
  *w = CxeStatWindow{};
}

// ---- counters ----

StatsLock::StatsLock(CxeCtx* ctx) : sem(static_cast<KcxMSem>(ctx->state->stats.statsSem)) {
  if (sem) KcxMSemWait(static_cast<KcxMSem>(sem), -1);
}

StatsLock::~StatsLock() {
  if (sem) KcxMSemSignal(static_cast<KcxMSem>(sem));
}

void CxeCountAdd(CxeCtx* ctx, uint16_t event, uint32_t amount) {
  if (event > CXE_EVT_RETRY) return;
  StatsLock lock(ctx);
  CxeCounters& c = ctx->state->stats.counters;
  *counter_of(c, event) += amount;
  if (!has_window(event)) return;
  // An overflowed window restarts by itself; the counter keeps the total.
  (void)CxeStatWindowAdd(window_of(c, event), amount);
  (void)CxeStatWindowAdd(&c.dayWindow, amount);
}

void CxeCountSet(CxeCtx* ctx, uint16_t event, uint32_t value) {
  if (event > CXE_EVT_LAST_TIME) return;
  StatsLock lock(ctx);
  CxeCounters& c = ctx->state->stats.counters;
  if (event > CXE_EVT_RETRY) {
    c.timeCounters[event - CXE_EVT_FIRST_TIME] = value;
    return;
  }
  *counter_of(c, event) = value;
  if (!has_window(event)) return;
  CxeStatWindow* w = window_of(c, event);
  (void)CxeStatWindowReset(w);                  // always 0
  if (value) (void)CxeStatWindowAdd(w, value);  // a fresh window cannot overflow
}

void CxeCountAddTime(CxeCtx* ctx, uint16_t event) {
  if (event <= CXE_EVT_RETRY || event > CXE_EVT_LAST_TIME) return;
  StatsLock lock(ctx);
  const int64_t now = CxClockNowMs();
  ctx->state->stats.counters.timeCounters[event - CXE_EVT_FIRST_TIME] +=
      static_cast<uint32_t>(now - ctx->clockStamp);
  ctx->clockStamp = now;
}

void CxeCountReset(CxeCtx* ctx) {
  StatsLock lock(ctx);
  CxeCounters& c = ctx->state->stats.counters;
  for (uint16_t e = 0; e <= CXE_EVT_RETRY; ++e) *counter_of(c, e) = 0;
  for (auto& ev : c.events) (void)CxeStatWindowReset(&ev.window);  // always 0
  c.resetTime = CxClockNowUtc();
}

void CxeStatsAdvance(CxeCtx* ctx) {
  StatsLock lock(ctx);
  // An overflow restarts that window; there is nobody to tell.
  for (auto& ev : ctx->state->stats.counters.events) (void)CxeStatWindowAdd(&ev.window, 0);
}

void cxe_count_read(CxeCtx* ctx, CxeCountView* view) {
  *view = CxeCountView{};
  StatsLock lock(ctx);
  CxeCounters& c = ctx->state->stats.counters;
  for (uint16_t e = 0; e <= CXE_EVT_RETRY; ++e) {
    view->counter[e] = *counter_of(c, e);
    if (has_window(e)) view->sum[e] = window_of(c, e)->sum;
  }
  view->statsStart = c.statsStart;
}

// ---- the stat file ----

void stats_encode(CxeCtx* ctx, unsigned char* rec) {
  CxeState* st = ctx->state;
  CxeCounters& c = st->stats.counters;
  std::memset(rec, 0, CXE_STAT_FILE_SIZE);
  cxe_put32(rec + STAT_OFF_TIME, QmdateGetGMT(st->config.timeZone));
  for (const StatField& f : STAT_FIELDS)
    cxe_put32(rec + f.offset, f.sum ? window_of(c, f.event)->sum : *counter_of(c, f.event));
  const int64_t up = CxClockNowUtc() - c.statsStart;
  cxe_put32(rec + STAT_OFF_UPTIME, up > 0 && up <= int64_t(UINT32_MAX) ? static_cast<uint32_t>(up) : 0);
  cxe_put32(rec + STAT_OFF_RESET, static_cast<uint32_t>(c.resetTime));
}

void stats_decode(CxeCtx* ctx, const unsigned char* rec, CxeCounters* c) {
  CxeState* st = ctx->state;
  const int64_t written = cxe_get32(rec + STAT_OFF_TIME);
  int64_t age = int64_t(QmdateGetGMT(st->config.timeZone)) - written;
  if (age < 0) age = 0;
  const uint64_t span = st->stats.statsWindowSpan;
  // How much of a window sum is still inside the window, in 1024ths.
  const uint64_t factor = uint64_t(age) < span ? ((span - uint64_t(age)) * 1024) / span : 0;
  for (const StatField& f : STAT_FIELDS) {
    const uint32_t v = cxe_get32(rec + f.offset);
    if (f.sum)
      stats_load_sum(window_of(*c, f.event), static_cast<uint32_t>((uint64_t(v) * factor) >> 10));
    else
      *counter_of(*c, f.event) = v;
  }
  c->resetTime = cxe_get32(rec + STAT_OFF_RESET);
  if (c->statsStart == 0) {
    const int64_t now = CxClockNowUtc();
    const int64_t up = cxe_get32(rec + STAT_OFF_UPTIME);
    // An uptime longer than the calendar is damage, not history.
    c->statsStart = up <= now ? now - up : now;
  }
}

QmRc CxeCountSave(CxeCtx* ctx) {
  CxeStatsState& s = ctx->state->stats;
  StatsLock lock(ctx);
  if (!s.statFileOpen) return CXE_FILE_ERROR;
  unsigned char rec[CXE_STAT_FILE_SIZE];
  stats_encode(ctx, rec);
  // One positioned write, so a peer reading the file sees one record.
  uint32_t written = 0;
  if (QmioWrite(&s.statFile, QMIO_FROM_START, 0, CXE_STAT_FILE_SIZE, rec, &written) ||
      written != CXE_STAT_FILE_SIZE)
    return CXE_FILE_ERROR;
  return 0;
}

QmRc CxeCountLoad(CxeCtx* ctx, QmioFile* stat_file, CxeCounters* counters) {
  StatsLock lock(ctx);
  unsigned char rec[CXE_STAT_FILE_SIZE];
  uint32_t got = 0;
  if (!stat_file || QmioRead(stat_file, 0, CXE_STAT_FILE_SIZE, rec, &got) || got != CXE_STAT_FILE_SIZE)
    return CXE_FILE_ERROR;
  stats_decode(ctx, rec, counters);
  return 0;
}

uint32_t cxe_stats_next_msg_counter(CxeCtx* ctx) {
  std::atomic_ref<uint32_t> counter(ctx->state->stats.set.msgCounter);
  return counter.fetch_add(1);
}
