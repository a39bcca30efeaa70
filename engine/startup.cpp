// Phases 1 to 28 of the start-up (the process frame: semaphores, paths,
// options, working directories, the instance lock, statistics, console) and
// the shutdown that undoes every phase reached, from the top down.
#include "engine/startup.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmio.h"
#include "engine/console.h"
#include "engine/files.h"
#include "engine/keys.h"
#include "engine/log.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/threads.h"
#include "hostmsg/accounting.h"
#include "services/snmp/snmp.h"
#include "tolvane_strings.h"

namespace {

// Tries of the instance lock when the locked file was replaced under us.
constexpr int LOCK_TRIES = 3;
// Blanks that clear the console's last row when the screen is left as it is.
constexpr int LAST_ROW_BLANKS = 79;

void log_entry(CxeCtx* ctx, uint16_t level, uint32_t entry) {
  (void)CxeLogMsg(ctx, level, cxe_string(ctx->state->strings, entry));  // the log is the report
}

template <class T>
void log_entry(CxeCtx* ctx, uint16_t level, uint32_t entry, const T& arg) {
  (void)CxeLogMsg(ctx, level, cxe_string(ctx->state->strings, entry), arg);
}

void free_path(char** field) {
  _QmmmFree(*field);
  *field = nullptr;
}

// A zeroed 240-byte path buffer for a field that has none: 0, or entry 169
// and CXE_OUT_OF_MEMORY.
QmRc path_buffer(CxeCtx* ctx, char** field) {
  if (*field) return 0;
  *field = static_cast<char*>(_QmmmAllocLocked(CXE_PATH_MAX));
  if (*field) return 0;
  log_entry(ctx, 4, STR_NO_DIRECTORY);
  return CXE_OUT_OF_MEMORY;
}

// Enters a phase: `phase` takes the number, then a test may make it fail.
QmRc enter(CxeState* s, int32_t phase) {
  s->startup.phase = phase;
  return cxe_phase_fault(phase);
}

// field := dir/name in its buffer; with make, the directory is created when
// missing. 0, or entry 117 and CXE_ARGUMENT_ERROR.
QmRc name_in(CxeCtx* ctx, char* field, const char* dir, const char* name, bool make) {
  if (QmioPathModify(field, dir, nullptr, name) != 0 ||
      (make && CxeMakePath(field, ctx->state->strings ? ctx->state->strings->language : 0) != 0)) {
    log_entry(ctx, 4, STR_MAKE_DIRECTORY_FAILED);
    return CXE_ARGUMENT_ERROR;
  }
  return 0;
}

// One path row of phases 12 to 24: the buffer (while `phase` is still the row
// before), then the row's number, then the name.
QmRc path_row(CxeCtx* ctx, int32_t phase, char** field, const char* dir, const char* name, bool make) {
  CxeState* s = ctx->state;
  if (QmRc rc = path_buffer(ctx, field)) return rc;
  if (QmRc rc = enter(s, phase)) return rc;
  return name_in(ctx, *field, dir, name, make);
}

// The instance lock: "proc" opened for appending with the "in use" lock. A
// lock taken on a file that a stopping instance unlinked meanwhile is no lock
// at all, so the open is checked against the name and tried again.
QmRc take_instance_lock(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  auto* file = static_cast<QmioFile*>(_QmmmAllocLocked(sizeof(QmioFile)));
  if (!file) {
    log_entry(ctx, 4, STR_NO_DIRECTORY);
    return CXE_OUT_OF_MEMORY;
  }
  QmRc rc = 0;
  for (int attempt = 0; attempt < LOCK_TRIES; ++attempt) {
    rc = _QmioOpen(s->paths.procPath, 0x206, file, 1);
    if (rc) break;
    struct stat by_fd {
    }, by_name{};
    if (fstat(file->fd, &by_fd) == 0 && stat(s->paths.procPath, &by_name) == 0 && by_fd.st_ino == by_name.st_ino &&
        by_fd.st_dev == by_name.st_dev) {
      s->paths.procFile = file;
      return 0;
    }
    (void)QmioClose(file);  // the file was replaced; its lock means nothing
    rc = QM_IN_USE;
  }
  _QmmmFree(file);
  if (rc == QM_IN_USE) {
    log_entry(ctx, 4, STR_INSTANCE_LOCKED, s->options.processId);
    return CXE_INSTANCE_LOCKED;
  }
  // Running without the lock would let two instances share one queue.
  (void)CxeLogMsg(ctx, 4, cxe_string(s->strings, STR_INSTANCE_LOCK_FAILED), s->paths.procPath,
                  CxeFileErrorText(ctx, rc));
  return CXE_INSTANCE_LOCKED;
}

// At a clean end "proc" goes while the lock is still held, so no other
// instance can lock the name that is about to vanish.
void release_instance_lock(CxeState* s, QmRc result) {
  auto* file = static_cast<QmioFile*>(s->paths.procFile);
  if (!file) return;
  if (result == 0 && s->paths.procPath) (void)QmioDelete(s->paths.procPath);  // already gone is fine
  (void)QmioClose(file);                                                      // nothing was written to it
  _QmmmFree(file);
  s->paths.procFile = nullptr;
}

// Phase 3: the frame's defaults and the engine options.
QmRc phase_defaults(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  const uint16_t gateway[] = {'G', 'A', 'T', 'E', 'W', 'A', 'Y', 0};
  std::memcpy(s->config.gatewayName, gateway, sizeof gateway);
  if (QmRc rc = s->desc.PreInit(ctx)) return rc;
  free_path(&s->paths.correlationDir);
  free_path(&s->paths.workDir);
  free_path(&s->paths.logDir);
  free_path(&s->log.logPath);
  if (QmRc rc = path_buffer(ctx, &s->paths.homeDir)) return rc;
  if (QmRc rc = path_buffer(ctx, &s->paths.homeName)) return rc;
  (void)CxeGetCurrentDir(s->paths.homeDir);  // an empty text fails the check of phase 6
  char dir[CXE_PATH_MAX];
  if (QmioPathCopy(dir, s->paths.homeDir) == 0) (void)QmioPathReduce(dir, s->paths.homeName);  // "/" has no name
  s->log.logLevelGiven = s->log.logDaysGiven = s->log.logMaxGiven = 0;
  s->console.colourScheme = 0x7FFF;
  std::snprintf(s->options.processId, sizeof s->options.processId, "000");
  s->log.logMax = 1024;
  s->log.logDays = 7;
  return 0;
}

// Phases 12 to 25: the working directories, the process directory and its
// files, and the instance lock.
QmRc phase_directories(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  CxePathsState& p = s->paths;
  const char* home = p.homeDir;
  if (QmRc rc = path_row(ctx, 12, &p.probDir, home, "cxprob", true)) return rc;
  if (QmRc rc = path_row(ctx, 13, &p.holdDir, home, "cxhold", true)) return rc;
  if (s->desc.useCharMaps) {
    if (QmRc rc = path_row(ctx, 14, &p.charsDir, home, "cxchars", true)) return rc;
  }
  char queue[CXE_PATH_MAX];
  if (QmioPathModify(queue, home, nullptr, "qmcsout") != 0 || QmioExist(queue) != 0) {
    log_entry(ctx, 4, STR_OUTPUT_QUEUE_MISSING);
    log_entry(ctx, 4, STR_OUTPUT_QUEUE_HINT);
    return CXE_TRANSPORT_SESSION_ERROR;
  }
  char proc_name[16];
  std::snprintf(proc_name, sizeof proc_name, "%s.prc", s->options.processId);
  const char* P = s->startup.procDir;
  if (QmRc rc = name_in(ctx, s->startup.procDir, home, proc_name, true)) return rc;
  if (QmRc rc = path_row(ctx, 15, &p.procPath, P, "proc", false)) return rc;
  if (QmRc rc = path_row(ctx, 16, &p.statPath, P, "stat", false)) return rc;
  if (QmRc rc = path_row(ctx, 17, &p.setPath, P, "set", false)) return rc;
  if (QmRc rc = path_row(ctx, 18, &s->tick.pulsePath, P, "pulse.tmp", false)) return rc;
  if (QmRc rc = path_row(ctx, 19, &s->tick.shutdownPath, P, "shutdown", false)) return rc;
  if (QmRc rc = enter(s, 20)) return rc;
  if (!p.logDir) {
    if (QmRc rc = path_buffer(ctx, &p.logDir)) return rc;
    if (QmRc rc = QmioPathCopy(p.logDir, P)) {
      log_entry(ctx, 4, STR_MAKE_DIRECTORY_FAILED);
      return rc;
    }
  } else if (CxeMakePath(p.logDir, 0) != 0) {
    log_entry(ctx, 4, STR_MAKE_DIRECTORY_FAILED);
    return CXE_ARGUMENT_ERROR;
  }
  if (QmRc rc = path_row(ctx, 21, &p.acctPath, P, "acct", false)) return rc;
  if (QmRc rc = path_row(ctx, 22, &p.histPath, P, "hist", false)) return rc;
  if (QmRc rc = path_row(ctx, 23, &p.cmdPath, P, "cmd", true)) return rc;
  if (!p.workDir) {
    if (QmRc rc = path_row(ctx, 24, &p.workDir, P, "cxwork", true)) return rc;
  } else {
    if (QmRc rc = enter(s, 24)) return rc;
    if (CxeMakePath(p.workDir, 0) != 0) {
      log_entry(ctx, 4, STR_MAKE_DIRECTORY_FAILED);
      return CXE_ARGUMENT_ERROR;
    }
  }
  if (QmRc rc = path_row(ctx, 25, &p.qfilesDir, p.holdDir, "qfiles", true)) return rc;
  return take_instance_lock(ctx);
}

}  // namespace

QmRc cxe_phase_fault(int32_t phase) {
  char name[24];
  std::snprintf(name, sizeof name, "CxePhase%d", phase);
  return cxenv_fail(name);
}

QmRc CxeStartUp(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  CxeInstallSignals(&s->stopCode);

  if (QmRc rc = enter(s, 1)) return rc;
  if (QmRc rc = cxe_threads_sems_create(s)) return rc;
  if (s->desc.useSnmp && SnmpStart(ctx) == 0) s->snmpOn = 1;  // the sub-agent is optional

  if (QmRc rc = enter(s, 2)) return rc;  // the gateway name lives in the state itself

  if (QmRc rc = enter(s, 3)) return rc;
  if (QmRc rc = phase_defaults(ctx)) return rc;
  const QmRc options_rc = s->options.optionText ? CxeParseOptions(ctx) : 0;

  s->startup.phase = 4;
  if (options_rc) {
    if (options_rc != CX_OPTION_STOP) log_entry(ctx, 4, STR_OPTION_ERROR);
    return options_rc;
  }
  if (QmRc rc = cxe_phase_fault(4)) return rc;
  if (QmRc rc = s->desc.AfterOptions(ctx)) return rc;

  if (QmRc rc = enter(s, 6)) return rc;
  if (!s->paths.homeDir[0] || QmioExist(s->paths.homeDir) != 0) {
    log_entry(ctx, 4, STR_NO_GATEWAY_DIRECTORY);
    return CXE_ARGUMENT_ERROR;
  }
  (void)CxeGetCurrentDir(s->startup.startDir);  // an empty text is simply not restored
  if (CxeChangeDir(s->paths.homeDir) != 0) {
    log_entry(ctx, 4, STR_NO_GATEWAY_DIRECTORY);
    return CXE_ARGUMENT_ERROR;
  }

  if (QmRc rc = enter(s, 7)) return rc;
  if (QmRc rc = CxePoolCreate(&s->threads.dbPool)) return rc;

  if (QmRc rc = enter(s, 9)) return rc;
  if (QmRc rc = CxeGetDbSession(ctx)) return rc;

  if (QmRc rc = enter(s, 10)) return rc;
  if (QmRc rc = CxeOpenAddressBook(ctx)) return rc;
  const bool corr_given = s->paths.correlationDir != nullptr;
  if (!corr_given) {
    if (QmRc rc = path_buffer(ctx, &s->paths.correlationDir)) return rc;
    (void)QmioPathCopy(s->paths.correlationDir, s->paths.homeDir);  // same size, always fits
  }

  if (QmRc rc = enter(s, 11)) return rc;
  if (corr_given && CxeMakePath(s->paths.correlationDir, 0) != 0) {
    log_entry(ctx, 4, STR_MAKE_DIRECTORY_FAILED);
    return CXE_ARGUMENT_ERROR;
  }

  if (QmRc rc = phase_directories(ctx)) return rc;

  if (QmRc rc = enter(s, 26)) return rc;
  // Statistics without their set file still count; both report themselves.
  (void)CxeStatsInit(ctx);
  CxeSetFileLoad(ctx);
  // Names may be taken from here on: the counter moves past what the last
  // run may have used since its last save.
  (void)cxe_unique_skip_ahead(ctx);

  if (QmRc rc = enter(s, 27)) return rc;
  if (s->console.colourScheme == 0x7FFF) s->console.colourScheme = s->stats.set.savedColourScheme;
  CxeConSetScheme(static_cast<int32_t>(s->console.colourScheme));
  (void)CxeConInit(&s->console.consoleRows, &s->console.consoleCols);  // plain lines without a terminal

  if (QmRc rc = enter(s, 28)) return rc;
  CxeShowLabelLines(ctx, 1, 1);
  if (s->stats.set.lastDayEnd == 0) {
    QmdDate today{};
    QmdGetLocalTime(&today);
    s->stats.set.lastDayEnd = today.day;
  }
  if (QmRc rc = CxeStartServices(ctx)) return rc;
  (void)CxeKeyModeReset(ctx);  // the key mode has no failure that matters here
  s->tick.nextStatFile = CxClockNowUtc() + 15;
  (void)CxeSetFileSave(ctx);  // a set file that cannot be written is retried at the next save
  return 0;
}

QmRc CxeShutDown(CxeCtx* ctx, QmRc result) {
  CxeState* s = ctx->state;
  CxePathsState& p = s->paths;
  QmRc release_rc = 0;
  s->status = CXE_STATUS_SHUTTING_DOWN;
  s->desc.ScreenStatus(ctx);
  const int32_t phase = s->startup.phase;

  if (phase >= 48 && !s->options.noAcctOnQuit && s->config.accountingOn)
    (void)CxeSendAcctFile(ctx);  // the accounting mail reports its own trouble
  if (phase >= 30 && result != CXE_STOP_RESTART) {
    CxeLogDateLine(ctx);
    log_entry(ctx, 3, STR_GATEWAY_STOPPED);
    if (result != 0) {
      s->console.screenOn = 1;
      s->desc.ScreenRepaint(ctx);
    }
  }
  if (phase >= 29) {
    (void)CxeStopServices(ctx);  // its session release is repeated below
    if (s->stopCode.load() == CXE_STOP_SIGNAL) s->desc.ScreenSignalStop(ctx);
    s->console.screenOn = 0;
  }
  // A re-configuration whose start failed early kept the log window and the
  // transport pool; the services' stop did not reach them.
  if (s->log.logOpen) {
    CxeLogWinClose(&s->log.logWindow);
    s->keys.keyMode = 0;
    s->log.logOpen = 0;
  }
  if (s->threads.transportPool.sem) cxe_transport_pool_close(s, false);
  if (phase >= 28) {
    if (result == 0) {
      (void)CxeConRestore();  // the terminal is ours no longer either way
    } else {
      CxeConGotoXY(1, s->console.consoleRows);
      char blanks[LAST_ROW_BLANKS + 1];
      std::memset(blanks, ' ', LAST_ROW_BLANKS);
      blanks[LAST_ROW_BLANKS] = '\0';
      CxeConWrite(blanks);
      CxeConGotoXY(1, s->console.consoleRows);
      // A failed or signalled end leaves the screen, but never the terminal
      // in key mode with a hidden cursor.
      cxe_con_release();
    }
  }
  if (phase >= 27) {
    s->stats.set.logEndPos = CxeLogWinEndPos(&s->log.logWindow);
    (void)CxeSetFileSave(ctx);  // nothing more to do about a set file now
    CxeStatsFree(ctx);
  }
  if (phase >= 26) release_instance_lock(s, result);
  if (phase >= 25) free_path(&p.qfilesDir);
  if (phase >= 23) free_path(&p.cmdPath);
  if (phase >= 22) free_path(&p.histPath);
  if (phase >= 21) free_path(&p.acctPath);
  if (phase >= 19) free_path(&s->tick.shutdownPath);
  if (phase >= 18) free_path(&s->tick.pulsePath);
  if (phase >= 17) free_path(&p.setPath);
  if (phase >= 16) free_path(&p.statPath);
  if (phase >= 15) free_path(&p.procPath);
  if (phase >= 14 && s->desc.useCharMaps) free_path(&p.charsDir);
  if (phase >= 13) free_path(&p.holdDir);
  if (phase >= 12) free_path(&p.probDir);
  if (phase >= 9) release_rc = CxeReleaseDbSessions(ctx);
  if (phase >= 7) (void)CxePoolDestroy(&s->threads.dbPool);                           // always 0
  if (phase >= 6 && s->startup.startDir[0]) (void)CxeChangeDir(s->startup.startDir);  // best effort
  if (phase >= 4) s->desc.FinalTerm(ctx);
  if (phase >= 3) {
    free_path(&p.workDir);
    free_path(&s->log.logPath);
    free_path(&p.logDir);
    free_path(&p.homeDir);
    free_path(&p.homeName);
    free_path(&p.correlationDir);
  }
  if (phase >= 2 && s->desc.useSnmp) {
    SnmpTrapStopping(ctx);
    SnmpStop(ctx);
  }
  if (phase >= 1) cxe_threads_sems_destroy(s);
  s->startup.phase = 0;
  return release_rc;
}
