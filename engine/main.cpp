// The whole life of a gateway process: state and strings, options, the
// start-up, the tick loop, the wait for the workers, the shutdown, and the
// restart that the stop code allows.
#include "engine/main.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmio.h"
#include "engine/console.h"
#include "engine/dbcs.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/main_private.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "hostmsg/correlation.h"
#include "tolvane_strings.h"

namespace {

// Waits of the end: before the restart, after a reconnect, after a failed
// creation of the state.
constexpr uint32_t END_WAIT_MS = 3000;
// Longest wait for the worker threads at the end; past it the process ends
// at once, since freeing what running threads use would be worse.
constexpr int64_t WORKER_WAIT_LIMIT_MS = 60000;

void log_entry(CxeCtx* ctx, uint16_t level, uint32_t entry) {
  (void)CxeLogMsg(ctx, level, cxe_string(ctx->state->strings, entry));  // the log is the report
}

bool is_network_name(const std::string& path) {
  return path.size() >= 2 && ((path[0] == '\\' && path[1] == '\\') || (path[0] == '/' && path[1] == '/'));
}

// Step 6 of the main: the names needed to reconnect a network directory.
void learn_home(CxeState* s, MainHome* home) {
  const char* dir = s->paths.homeDir;
  if (!dir || !is_network_name(dir)) return;  // a local path has no universal name
  home->universalName = dir;
  // The connection is the path up to its fourth separator.
  const int32_t language = s->strings ? s->strings->language : CXE_LANG_US;
  int separators = 0;
  const char* p = dir;
  for (; *p; p = CxeDbcsNextChar(p, language)) {
    if ((*p == '\\' || *p == '/') && ++separators == 4) break;
  }
  home->connectionName.assign(dir, static_cast<size_t>(p - dir));
}

// End step 1: a gateway directory that vanished is reconnected or ends the
// gateway for good.
void check_home(CxeCtx* ctx, const MainHome& home) {
  CxeState* s = ctx->state;
  const char* dir = s->paths.homeDir;
  if (!dir || QmioExist(dir) != QM_NOT_FOUND) return;
  if (home.universalName.empty() || !is_network_name(home.universalName)) {
    if (home.universalName.empty()) (void)CxeLogMsg(ctx, 1, cxe_string(s->strings, STR_BAD_HOME), dir);
    s->stopCode = CXE_STOP_HOME_LOST;
    return;
  }
  const std::string local = is_network_name(dir) ? std::string() : std::string(dir, 2);
  if (CxeNetConnect(local.c_str(), home.universalName.c_str(), home.connectionName.c_str(), s->options.netUser,
                    s->options.netPassword) == 0)
    CxeSleep(END_WAIT_MS);
  else
    s->stopCode = CXE_STOP_HOME_LOST;
}

// End step 3: takes every thread number back. False when threads were still
// out after the limit (their numbers are logged).
bool wait_for_workers(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  CxeThreadsState& t = s->threads;
  const int32_t handed_out = t.threadNumbers.load();
  std::vector<bool> back(static_cast<size_t>(handed_out) + 1, false);
  const int64_t start = CxClockNowMs();
  bool logged = false;
  for (;;) {
    int32_t number = 0;
    while (CxePoolGet(&t.threadPool, &number, sizeof number) == 0) {
      if (number > 0 && number <= handed_out) back[static_cast<size_t>(number)] = true;
    }
    if (t.numbersOut.load() <= 0) {
      // The last thread lowers the count inside its hold; one hold waits it out.
      CxeSemGuard hold(t.threadPool.sem);
      t.threadNumbers = 0;
      return true;
    }
    if (!logged) {
      log_entry(ctx, 2, STR_WAITING_FOR_WORKERS);
      logged = true;
    }
    if (CxClockNowMs() - start >= WORKER_WAIT_LIMIT_MS) {
      std::string out;
      for (int32_t n = 1; n <= handed_out; ++n) {
        if (back[static_cast<size_t>(n)]) continue;
        if (!out.empty()) out += ' ';
        out += std::to_string(n);
      }
      (void)CxeLogMsg(ctx, 4, cxe_string(s->strings, STR_WORKERS_STILL_RUNNING), out.c_str());
      return false;
    }
    s->desc.IdleSleep(s->desc.idleSleepMs);
  }
}

}  // namespace

void CxeMain(int argc, char** argv, CxeDescriptor* desc) {
  CxeRestartRecord record{};
  desc->restartRecord = &record;
  const QmRc result = cxe_main_run(argc, argv, desc);
  if (cxe_restart_allowed(&record)) {
    CxeSleep(END_WAIT_MS);
    CxeRestart(&argc, argv, &record);  // returns only when no restart happened
  }
  std::exit(cxe_exit_status(result));
}

QmRc cxe_main_run(int argc, char** argv, CxeDescriptor* desc) {
  CxeRestartRecord own{};
  CxeRestartRecord* record = desc->restartRecord ? desc->restartRecord : &own;
  *record = CxeRestartRecord{};
  desc->restartRecord = record;
  desc->argc = argc;
  desc->argv = argv;

  CxeCtx* ctx = nullptr;
  QmHandle state_handle = nullptr;
  if (ctx_create(&ctx, desc) != 0 || state_create(ctx, &state_handle, desc) != 0) {
    if (ctx) (void)ctx_destroy(&ctx, desc);  // always 0
    CxeSleep(END_WAIT_MS);
    return CXE_OUT_OF_MEMORY;
  }
  CxeState* s = ctx->state;

  const int64_t start = CxClockNowUtc();
  QmdDate today{};
  QmdGetLocalTime(&today);
  CxeStringTable strings{};
  if (CxeLoadStrings(s->languageCode, s->languageVariant, desc->stringsFileId, desc->stringsMinStamp,
                     desc->stringsFileName, argc, argv, &strings) != 0) {
    (void)CxeLogMsg(nullptr, 4, "Unable to load gateway strings from %s0",
                    desc->stringsFileName ? desc->stringsFileName : "");
    (void)state_destroy(ctx, &state_handle);  // always 0
    (void)ctx_destroy(&ctx, desc);
    return CXE_GENERAL_ERROR;
  }
  s->strings = &strings;
  CxenvSetNativeLanguage(strings.language);
  s->console.nextUptime = start;
  s->stats.counters.statsStart = start;

  MainHome home;
  MainLoop loop{today.day, today.hour, false};
  QmRc result = CxeCollectOptions(ctx, argc, argv);
  if (result == 0) result = CxeStartUp(ctx);
  if (result == 0) {
    learn_home(s, &home);
    CxeCountAdd(ctx, CXE_EVT_START, 1);
    record->restartWanted = static_cast<uint16_t>(s->config.restartWanted);
    record->consoleRows = s->console.consoleRows;
    record->consoleCols = s->console.consoleCols;
    const int64_t now = CxClockNowUtc();
    s->status = CXE_STATUS_READY;
    s->desc.ScreenTitle(ctx);
    s->console.nextScreenUpdate = now + 2;
    s->console.nextRefresh = now + 1;
    s->console.screenOn = 1;
    // A store that is damaged beyond repair ends the run before any work.
    if (s->desc.useCorrelation) result = CxeCorrDbCheck(ctx);
    if (result == 0) result = main_tick_loop(ctx, &loop);
  }

  check_home(ctx, home);
  if (s->stopCode.load() == 0) s->stopCode = CXE_STOP_DEFAULT;
  if (!wait_for_workers(ctx)) {
    // Threads still run on the state: no frees and no restart; but the
    // terminal is the operator's again (echo, line mode, the cursor).
    cxe_con_release();
    std::_Exit(cxe_exit_status(CXE_GENERAL_ERROR));
  }
  // The exit status holds one byte of the result; the full code goes into the
  // log while it is open (a line on a terminal without the log would wait
  // for a key).
  if (result != 0 && s->log.logOpen)
    (void)CxeLogMsg(ctx, 3, cxe_string(s->strings, STR_GATEWAY_END_CODE), result, cxe_result_text(result));
  (void)CxeShutDown(ctx, result);  // the loop's result decides the exit, not the release's
  // Freed only now: a roll-over of the log during the shutdown writes the
  // summary, options included, into the new file.
  _QmmmFree(s->options.optionText);
  _QmmmFree(s->options.optionSource);
  s->options.optionText = s->options.optionSource = nullptr;
  record->stopCode = s->stopCode.load();
  // Help that was shown is no failure; every other option error keeps its code.
  if (result == CX_OPTION_STOP && s->options.helpShown) result = 0;
  CxeInstallSignals(nullptr);
  (void)state_destroy(ctx, &state_handle);  // always 0
  (void)ctx_destroy(&ctx, desc);
  CxeFreeStrings(&strings);
  return result;
}

void CxeSleep(uint32_t ms) { CxClockSleepMs(ms); }

void CxeIdleSleep(uint32_t ms) { CxClockIdleSleepMs(ms); }
