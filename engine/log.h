// The log: every operator line is one CxeLogMsg with a level and (as a rule)
// a strings-table text; lines go to the log window and the day's log file,
// which rolls over by size and is pruned by age and total size.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "engine/args.h"
#include "engine/logwin.h"

struct CxeCtx;

// The log's part of the state; guarded by logSem.
struct CxeLogState {
  void* logSem;  // host semaphore of the log and all console output
  CxeLogWindow logWindow;
  char* logPath;  // the current log file
  uint32_t logOpen;
  uint32_t logRollAllowed;  // default 1
  uint16_t fileLogLevel;
  uint16_t screenLogLevel;
  int32_t logMax;    // option "logmax" in KB; default 1024; -1 none
  uint16_t logDays;  // option "logdays"; default 7
  uint32_t logLevelGiven;
  uint32_t logDaysGiven;
  uint32_t logMaxGiven;
  uint32_t logRetry;       // 1 after the file failed: the next line tries it again
  uint32_t logOpened;      // 1 once the file was first open; never cleared
  char runStartPath[240];  // the file open when the run started: never pruned in the run
};

// A line that takes the file past this many bytes rolls the log over.
constexpr uint32_t CXE_LOG_ROLL_SIZE = 0x20000;
// The base name of the log files ("MMDDlog.SSS").
constexpr const char* CXE_LOG_BASE = "log";
// logDays above this count as this.
constexpr int32_t CXE_LOG_DAYS_MAX = 350;
// A log file modified longer ago than this is older than any day limit.
constexpr int64_t CXE_LOG_STALE_SECONDS = 365 * 86400;
// The log window's first console row.
constexpr int32_t CXE_LOG_WINDOW_TOP = 13;
// Room of one CxeAppendTextf text, and the first block size.
constexpr size_t CXE_APPEND_TEXT_MAX = 1024;

// Writes one log line under logSem (when ctx is given and the semaphore
// exists). 0, or the result of writing or rolling the file. Callers may drop
// the result: a failing log has nowhere better to report itself.
QmRc CxeLogMsgArgs(CxeCtx* ctx, uint16_t level, const char* text, CxeArgs args);
template <class... T>
QmRc CxeLogMsg(CxeCtx* ctx, uint16_t level, const char* text, const T&... a) {
  auto args = cxe_args(a...);
  return CxeLogMsgArgs(ctx, level, text, args);
}
// The same without the semaphore, for the log's own routines.
QmRc CxeLogMsgNoLockArgs(CxeCtx* ctx, uint16_t level, const char* text, CxeArgs args);
template <class... T>
QmRc CxeLogMsgNoLock(CxeCtx* ctx, uint16_t level, const char* text, const T&... a) {
  auto args = cxe_args(a...);
  return CxeLogMsgNoLockArgs(ctx, level, text, args);
}

// Opens the log at start-up, rolls it over when open, or only prunes while
// reconfiguring: 0 or an error. The Locked form takes logSem.
[[nodiscard]] QmRc CxeLogOpen(CxeCtx* ctx);
[[nodiscard]] QmRc CxeLogOpenLocked(CxeCtx* ctx);
// Writes the configuration summary at that level.
void CxeLogConfig(CxeCtx* ctx, uint16_t level);
void CxeLogConfigLocked(CxeCtx* ctx, uint16_t level);
// Writes the date line (local date and time as six texts).
void CxeLogDateLine(CxeCtx* ctx);
// Prunes the log directory (files past the day limit, then the oldest while
// the total is above the size limit; -1 none) and names the next log file
// into path_r (240 bytes, when given): 0, the directory walk's code, or
// 0x8200 when a day has used all 0xFFF names.
[[nodiscard]] QmRc CxeLogFiles(const char* log_dir, char* path_r, const char* base_name, int32_t size_limit_kb,
                               int32_t age_limit_days);
// Appends formatted text, converted to host 8-bit text, to the host text
// block *handle (allocated at 1024 bytes when null): the formatter's result
// or CXE_OUT_OF_MEMORY.
[[nodiscard]] QmRc CxeAppendTextfArgs(void** handle, const char* format, CxeArgs args);
template <class... T>
[[nodiscard]] QmRc CxeAppendTextf(void** handle, const char* format, const T&... a) {
  auto args = cxe_args(a...);
  return CxeAppendTextfArgs(handle, format, args);
}
