// The log line writer, the log's opening and roll-over, and the log
// directory's names and pruning. Only a start-up line on a terminal waits
// for a key; a log that cannot write its file falls back to the console and
// tries the file again at the next line.
#include "engine/log.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <span>

#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/kcx.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/console.h"
#include "engine/format.h"
#include "engine/keys.h"
#include "engine/log_private.h"
#include "engine/result.h"
#include "engine/state.h"
#include "tolvane_strings.h"

namespace {

const char* entry(CxeCtx* ctx, uint32_t number) { return cxe_string(ctx->state->strings, number); }

// Bounds of the operator's wait after a line written before the log opened.
constexpr int64_t KEY_WAIT_SECONDS = 60;
constexpr uint32_t KEY_WAIT_STEP_MS = 500;

// A line that cannot go to the log file goes to the console.
void console_line(const char* format, CxeArgs args) {
  char text[CXE_FORMAT_LINE] = "";
  (void)CxeVFormat(text, format ? format : "", args);  // an unformattable text still comes out as it stands
  cxe_con_line("");
  cxe_con_line(text);
}

// Only a start-up line (the log never opened) on an operator's terminal
// waits for a key, so that its message can be read before the screen
// changes; everything later, and every run without a terminal, goes on.
// The path alone does not tell: the shutdown frees it, and a line written
// after that must not hold the process at a prompt.
bool wait_wanted(CxeCtx* ctx) {
  CxeState* st = ctx->state;
  if (!st->strings || st->log.logPath || st->log.logOpened) return false;
  return cxe_con_terminal() == 1 && cxe_con_input() >= 0;
}

void wait_for_key(CxeCtx* ctx) {
  CxeState* st = ctx->state;
  // The console is not in key mode yet: without it a key would need Enter.
  struct KeysBorrowed {
    int taken = cxe_con_keys_borrow();
    ~KeysBorrowed() {
      if (taken) cxe_con_keys_return();
    }
  } keys;
  cxe_con_line(entry(ctx, STR_PRESS_KEY));
  cxe_con_line(entry(ctx, STR_PRESS_KEY_WAIT));
  int64_t until = CxClockNowUtc() + KEY_WAIT_SECONDS;
  for (;;) {
    if (st->desc.IdleSleep) st->desc.IdleSleep(KEY_WAIT_STEP_MS);
    if (CxeReadKey() != 0) {
      cxe_con_line("");
      return;
    }
    if (CxClockNowUtc() >= until) {
      cxe_con_line(entry(ctx, STR_NO_KEY_PRESSED));
      return;
    }
  }
}

QmRc log_open(CxeCtx* ctx, bool prune_only);

// A roll-over is a real one even during a re-configuration: the flag that
// re-configuration set is only read, never changed here.
QmRc roll_by_size(CxeCtx* ctx) {
  CxeState* st = ctx->state;
  QmRc rc = log_open(ctx, false);
  if (rc != 0) {
    st->log.logRetry = 1;
    return rc;
  }
  st->log.logRollAllowed = 0;
  rc = CxeLogMsgNoLock(ctx, 4, entry(ctx, STR_LOG_CONTINUED));
  if (rc == 0 && st->log.fileLogLevel <= 2) CxeLogConfig(ctx, 4);
  st->log.logRollAllowed = 1;
  return rc;
}

// The line's lead, "%2k0 " of the formatter: the thread number left-aligned
// in two columns and a blank. Formatting the text right after it is the same
// as formatting it alone and then "%2k0 %s1", cut to the line, without the
// second pass and copy.
size_t line_lead(uint16_t thread, char* out) {
  char digits[5];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + thread % 10);
    thread = static_cast<uint16_t>(thread / 10);
  } while (thread != 0);
  size_t at = 0;
  while (n > 0) out[at++] = digits[--n];
  while (at < 2) out[at++] = ' ';
  out[at++] = ' ';
  return at;
}

QmRc write_line(CxeCtx* ctx, uint16_t level, const char* format, CxeArgs args) {
  if (!ctx) {
    console_line(format, args);
    return 0;
  }
  CxeState* st = ctx->state;
  CxeLogState& lg = st->log;
  if (!lg.logOpen && lg.logRetry && lg.logRollAllowed) {
    // The file failed at a roll-over: try it again, quietly, before this line.
    if (CxeLogOpen(ctx) == 0) lg.logRetry = 0;
  }
  if (!lg.logOpen) {
    console_line(format, args);
    if (wait_wanted(ctx)) wait_for_key(ctx);
    return 0;
  }
  char line[CXE_FORMAT_LINE];
  const size_t lead = line_lead(static_cast<uint16_t>(ctx->threadNo), line);
  (void)CxeVFormat(std::span<char>(line + lead, sizeof line - lead), format ? format : "",
                   args);  // refused formats come out unchanged
  QmRc rc = CxeLogWinLine(&lg.logWindow, line, level, lg.fileLogLevel, lg.screenLogLevel,
                          st->console.screenOn == 0 ? 1 : 0);
  if (rc != 0) return rc;
  if (lg.logWindow.endPos > CXE_LOG_ROLL_SIZE && lg.logRollAllowed) return roll_by_size(ctx);
  return 0;
}

KcxMSem log_sem(CxeCtx* ctx) { return ctx ? static_cast<KcxMSem>(ctx->state->log.logSem) : nullptr; }

// Holds logSem; the plain console lines written meanwhile are queued and
// written once it is given back.
struct SemHold {
  KcxMSem sem;
  explicit SemHold(KcxMSem s) : sem(s) {
    if (sem) KcxMSemWait(sem, -1);
    cxe_con_queue_begin();
  }
  ~SemHold() {
    cxe_con_queue_end();
    if (sem) KcxMSemSignal(sem);
    cxe_con_queue_write();
  }
  SemHold(const SemHold&) = delete;
  SemHold& operator=(const SemHold&) = delete;
};

// Keeps logRollAllowed cleared for a scope and puts it back.
struct RollGuard {
  uint32_t& word;
  uint32_t saved;
  explicit RollGuard(uint32_t& w) : word(w), saved(w) { word = 0; }
  ~RollGuard() { word = saved; }
  RollGuard(const RollGuard&) = delete;
  RollGuard& operator=(const RollGuard&) = delete;
};

QmRc fail(CxeCtx* ctx, uint32_t number, QmRc rc) {
  if (number == STR_NO_DIRECTORY)
    (void)CxeLogMsgNoLock(ctx, 4, entry(ctx, number));  // the code says the rest
  else
    (void)CxeLogMsgNoLock(ctx, 4, entry(ctx, number), rc);
  return rc;
}

QmRc open_window(CxeCtx* ctx) {
  CxeState* st = ctx->state;
  int32_t rows = st->console.consoleRows;
  int32_t cols = st->console.consoleCols;
  int32_t right = cols < CXE_LOGWIN_MAX_WIDTH ? cols : CXE_LOGWIN_MAX_WIDTH;
  QmRc rc =
      CxeLogWinOpen(&st->log.logWindow, 1, CXE_LOG_WINDOW_TOP, right, rows - 2, st->log.logPath, UINT32_MAX, 0,
                    CXE_LOGWIN_STAMPS | CXE_LOGWIN_LINE_PER_CALL | CXE_LOGWIN_WRAP, st->stats.set.logEndPos);
  if (rc != 0) return fail(ctx, STR_LOG_FILE_FAILED, rc);
  st->log.logOpen = 1;
  st->log.logOpened = 1;
  return 0;
}

}  // namespace

QmRc CxeLogMsgArgs(CxeCtx* ctx, uint16_t level, const char* text, CxeArgs args) {
  SemHold hold(log_sem(ctx));
  return write_line(ctx, level, text, args);
}

QmRc CxeLogMsgNoLockArgs(CxeCtx* ctx, uint16_t level, const char* text, CxeArgs args) {
  return write_line(ctx, level, text, args);
}

QmRc CxeLogOpen(CxeCtx* ctx) { return log_open(ctx, ctx->state->reconfiguring.load() != 0); }

namespace {

// Opens, rolls over, or with prune_only (a re-configuration, where the log
// stays open) only prunes. The file the run started with and the open one
// are never pruned.
QmRc log_open(CxeCtx* ctx, bool prune_only) {
  CxeState* st = ctx->state;
  CxeLogState& lg = st->log;
  RollGuard guard(lg.logRollAllowed);
  const char* dir = st->paths.logDir;
  if (prune_only) {
    if (!dir) return fail(ctx, STR_NO_DIRECTORY, CXE_OUT_OF_MEMORY);
    const char* const keep[2] = {lg.runStartPath, lg.logOpen ? lg.logPath : nullptr};
    QmRc rc = log_files_keep(dir, nullptr, CXE_LOG_BASE, lg.logMax, lg.logDays, keep);
    return rc ? fail(ctx, STR_LOG_FILE_FAILED, rc) : 0;
  }
  if (!lg.logOpen) {
    if (!dir) return fail(ctx, STR_NO_DIRECTORY, CXE_OUT_OF_MEMORY);
    if (!lg.logPath) {
      lg.logPath = static_cast<char*>(_QmmmAllocLocked(CXE_PATH_MAX));
      if (!lg.logPath) return fail(ctx, STR_NO_DIRECTORY, CXE_OUT_OF_MEMORY);
    }
    QmRc rc = CxeLogFiles(dir, lg.logPath, CXE_LOG_BASE, lg.logMax, lg.logDays);
    if (rc != 0) return fail(ctx, STR_LOG_FILE_FAILED, rc);
    rc = log_continue_newest(lg.logPath);
    if (rc != 0) return fail(ctx, STR_LOG_FILE_FAILED, rc);
    if (!lg.runStartPath[0]) std::snprintf(lg.runStartPath, sizeof lg.runStartPath, "%s", lg.logPath);
  } else {
    (void)CxeLogMsgNoLock(ctx, 5, entry(ctx, STR_LOG_CLOSED));  // the old file's last line, if it can
    lg.logOpen = 0;
    CxeLogWinClose(&lg.logWindow);
    (void)CxeKeyModeReset(ctx);  // browsing ends with the old window
    if (!dir || !lg.logPath) return fail(ctx, STR_NO_DIRECTORY, CXE_OUT_OF_MEMORY);
    const char* const keep[2] = {lg.runStartPath, lg.logPath};
    QmRc rc = log_files_keep(dir, lg.logPath, CXE_LOG_BASE, lg.logMax, lg.logDays, keep);
    if (rc != 0) {
      lg.logRetry = 1;
      return fail(ctx, STR_LOG_FILE_FAILED, rc);
    }
  }
  QmRc rc = open_window(ctx);
  if (rc != 0) lg.logRetry = 1;
  return rc;
}

}  // namespace

QmRc CxeLogOpenLocked(CxeCtx* ctx) {
  SemHold hold(log_sem(ctx));
  QmRc rc = CxeLogOpen(ctx);
  if (rc == 0) ctx->state->log.logRetry = 0;
  return rc;
}

void CxeLogDateLine(CxeCtx* ctx) {
  QmdDate d{};
  QmdGetLocalTime(&d);
  char y[8], mo[4], da[4], h[4], mi[4], s[4];
  std::snprintf(y, sizeof y, "%04u", d.year % 10000u);
  std::snprintf(mo, sizeof mo, "%02u", (d.month + 1u) % 100u);
  std::snprintf(da, sizeof da, "%02u", d.day % 100u);
  std::snprintf(h, sizeof h, "%02u", d.hour % 100u);
  std::snprintf(mi, sizeof mi, "%02u", d.minute % 100u);
  std::snprintf(s, sizeof s, "%02u", d.second % 100u);
  (void)CxeLogMsg(ctx, 1, entry(ctx, STR_LOG_DATE_LINE), static_cast<const char*>(y), static_cast<const char*>(mo),
                  static_cast<const char*>(da), static_cast<const char*>(h), static_cast<const char*>(mi),
                  static_cast<const char*>(s));
}

QmRc CxeAppendTextfArgs(void** handle, const char* format, CxeArgs args) {
  char text[CXE_APPEND_TEXT_MAX] = "";
  QmRc rc = CxeVFormat(text, format ? format : "", args);
  size_t n = std::strlen(text);
  if (!*handle) {
    *handle = _QmmmAllocLocked(CXE_APPEND_TEXT_MAX);
    if (!*handle) return CXE_OUT_OF_MEMORY;
  }
  auto* block = static_cast<char*>(*handle);
  size_t size = _QmmmSize(block);
  size_t used = strnlen(block, size);
  if (used + 2 * n >= size) {
    void* grown = _QmmmRealloc(block, size + used + 2 * n + CXE_APPEND_TEXT_MAX);
    if (!grown) return CXE_OUT_OF_MEMORY;
    *handle = grown;
    block = static_cast<char*>(grown);
    size = _QmmmSize(block);
  }
  size_t room = size - used - 1;
  uint16_t len = static_cast<uint16_t>(n + 1);
  uint16_t roomW = static_cast<uint16_t>(room > 0xFFFF ? 0xFFFF : room);
  QmRc xrc = QmxltNativeTo6(text, &len, reinterpret_cast<uint8_t*>(block + used), &roomW);
  if (xrc != 0) return xrc;
  block[used + roomW] = 0;
  return rc;
}
