// The tick loop on the main thread: pulse, day change and day end, keys,
// tick hooks, stat file and peer commands, statistics windows, outbound
// takes, inbound passes, link-down retries, idle sleep, the shutdown file
// and the stop time, in that order.
#include <cstdio>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmio.h"
#include "engine/keys.h"
#include "engine/log.h"
#include "engine/main.h"
#include "engine/main_private.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/threads.h"
#include "hostmsg/accounting.h"
#include "hostmsg/commands.h"
#include "hostmsg/correlation.h"
#include "hostmsg/msgfile.h"
#include "services/snmp/snmp.h"
#include "tolvane_strings.h"

namespace {

// The outcome of one step: go on, or end the loop with a result.
struct Step {
  bool end;
  QmRc result;
};
constexpr Step GO_ON{false, 0};
Step end_with(QmRc rc) { return Step{true, rc}; }

const char* text_of(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

void set_status(CxeCtx* ctx, uint32_t status) {
  ctx->state->status = status;
  ctx->state->desc.ScreenStatus(ctx);
}

// The stop-code rule: signal and lost home become the result of a loop that
// ended with 0.
Step stop_rule(CxeState* s, QmRc result) {
  const uint16_t code = s->stopCode.load();
  if (result == 0 && (code == CXE_STOP_SIGNAL || code == CXE_STOP_HOME_LOST)) return end_with(code);
  return end_with(result);
}

void read_keys(CxeCtx* ctx) {
  if (uint16_t key = CxeReadKey()) (void)CxeKeyDispatch(ctx, key);  // the dispatcher reports itself
}

void day_end(CxeCtx* ctx, uint8_t day) {
  CxeState* s = ctx->state;
  (void)CxeLogMsg(ctx, 1, text_of(ctx, STR_DAY_END_BEGIN));
  s->stats.set.lastDayEnd = day;
  // Saved first, so a crash in the work below does not repeat it today.
  (void)CxeSetFileSave(ctx);                              // retried at the next save
  (void)CxeSendAcctFile(ctx);                             // the mailer reports its own trouble
  if (s->desc.useCorrelation) (void)CxeCorrCleanup(ctx);  // what stays is taken at the next day end
  s->desc.DayEnd(ctx);
  (void)s->desc.DayEndMaint(ctx);  // ignored by design
  (void)CxeLogMsg(ctx, 1, text_of(ctx, STR_DAY_END_DONE));
  s->desc.ScreenTitle(ctx);
}

// Steps 2 to 4: pulse, log day change, day end.
Step pulse_and_day(CxeCtx* ctx, MainLoop* loop, const QmdDate& date) {
  CxeState* s = ctx->state;
  if (CxClockNowUtc() >= s->tick.nextPulse) {
    cxe_pulse_file_write(ctx);
    s->tick.nextPulse += 60;
  }
  if (date.day != loop->day) {
    loop->day = date.day;
    if (s->log.logOpen) {
      if (QmRc rc = CxeLogOpenLocked(ctx)) return end_with(rc);
      if (QmRc rc = CxeLogMsg(ctx, 4, text_of(ctx, STR_LOG_NEW_DAY))) return end_with(rc);
      CxeLogConfigLocked(ctx, 2);
    }
    if (s->desc.useCorrelation)
      if (QmRc rc = CxeCorrDbCheck(ctx)) return end_with(rc);
  }
  if (date.day != s->stats.set.lastDayEnd) day_end(ctx, date.day);
  return GO_ON;
}

// Step 8: the stat file every 15 seconds, then one peer command.
Step stat_file_and_peer(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  const int64_t now = CxClockNowUtc();
  if (now < s->tick.nextStatFile) return GO_ON;
  // A stat file that would not open is no host-link failure: it is logged
  // once and opened again at the next save.
  // A file that opens only now is not loaded: the counters are live.
  if (!s->stats.statFileOpen && cxe_stat_file_open(ctx, false) != 0) {
    if (!s->startup.statFileLogged) {
      (void)CxeLogMsg(ctx, 3, text_of(ctx, STR_STAT_FILE_UNUSABLE), s->paths.statPath ? s->paths.statPath : "");
      s->startup.statFileLogged = 1;
    }
  } else if (CxeCountSave(ctx) != 0 && s->status.load() != CXE_STATUS_HOST_DOWN) {
    main_host_link_down(ctx);
    s->status = CXE_STATUS_HOST_DOWN;
    s->desc.ScreenRepaint(ctx);
  } else {
    s->startup.statFileLogged = 0;
  }
  s->tick.nextStatFile = now + 15;
  uint16_t word = 0;
  char path[240] = {};
  if (poll_peer_command(ctx, &word, path) == 1) {
    set_status(ctx, CXE_STATUS_COMMAND);
    (void)CxeLogMsg(ctx, 3, text_of(ctx, STR_EXECUTING_COMMAND));
    const QmRc rc = CxePeerCmdMgr(ctx, &word);
    (void)QmioDelete(path);  // a file already gone needs nothing
    if (rc) return end_with(rc);
    set_status(ctx, CXE_STATUS_READY);
  }
  return GO_ON;
}

void advance_windows(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  const int64_t now = CxClockNowUtc();
  if (now < s->tick.nextWindows) return;
  CxeStatsAdvance(ctx);
  s->tick.nextWindows = now + 60;
}

// Step 10: one outbound take while workers are free.
Step outbound(CxeCtx* ctx, bool* idle) {
  CxeState* s = ctx->state;
  if (s->status.load() != CXE_STATUS_READY || s->threads.outWorkers.load() >= s->threads.maxOutWorkers)
    return GO_ON;
  set_status(ctx, CXE_STATUS_TAKING);
  QmRc rc = CxeOpenMsgFile(ctx);
  if (rc == 0) {
    *idle = false;
    s->hostLinkUp = 1;
    if (QmRc opened = s->desc.MsgOpened(ctx)) return end_with(opened);
    rc = CxeOpenMsgContent(ctx);
  }
  if (rc == 0 && ctx->msg.msgClass != CXE_CLASS_ADMIN) {
    if (QmRc started = CxeThrdStart(ctx, CxeOutboundWorker, nullptr, 0, CXE_KIND_OUTBOUND, 0x7FFF))
      return end_with(started);
    set_status(ctx, CXE_STATUS_READY);
  } else if (rc == 0) {
    set_status(ctx, CXE_STATUS_COMMAND);
    (void)CxeLogMsg(ctx, 3, text_of(ctx, STR_EXECUTING_COMMAND));
    QmRc command = CxeCmdMgr(ctx);
    CxeCloseMsgFile(ctx, nullptr, 1);
    if (command == 0) command = s->desc.MsgDone(ctx);
    if (command) return end_with(command);
    set_status(ctx, CXE_STATUS_READY);
  } else if (rc == CXE_NO_FILES) {
    s->hostLinkUp = 1;
    *idle = true;
    s->status = CXE_STATUS_READY;
    s->desc.ScreenRepaint(ctx);
  } else if (rc == CXE_OK_NO_FILES) {
    *idle = false;
    set_status(ctx, CXE_STATUS_READY);
  } else {
    main_host_link_down(ctx);
    s->status = CXE_STATUS_HOST_DOWN;
    s->desc.ScreenRepaint(ctx);
  }
  return GO_ON;
}

// Step 13: the screen, at most once a second in the waiting statuses.
void screen(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  const int64_t now = CxClockNowUtc();
  const uint32_t status = s->status.load();
  if (status == CXE_STATUS_IDLE || status == CXE_STATUS_FOREIGN_DOWN || status == CXE_STATUS_HOST_DOWN) {
    if (now >= s->console.nextScreenUpdate) {
      s->desc.ScreenUptime(ctx);
      s->desc.ScreenStatus(ctx);
      s->console.nextScreenUpdate = now + 1;
    } else {
      s->desc.ScreenStatus(ctx);
    }
  } else if (now >= s->console.nextScreenUpdate) {
    s->desc.ScreenRepaint(ctx);
    s->console.nextScreenUpdate = now + 2;
  }
}

// Step 14: one inbound pass while inbound workers are free.
Step inbound(CxeCtx* ctx, bool* idle) {
  CxeState* s = ctx->state;
  if (s->status.load() != CXE_STATUS_READY || s->threads.inWorkers.load() >= s->threads.maxInWorkers) return GO_ON;
  if (QmRc rc = s->desc.InboundBegin(ctx)) return end_with(rc);
  QmRc rc = CxeInboundPass(ctx);
  switch (rc) {
    case 0:
    case CXE_OK_NO_FILES:
      *idle = false;
      break;
    case CXE_NO_FILES:
      *idle = true;
      break;
    case CXE_FOREIGN_LINK_DOWN:
      s->status = CXE_STATUS_FOREIGN_DOWN;
      s->tick.wakeTime = 0;
      s->desc.ScreenStatus(ctx);
      break;
    case CXE_HOST_LINK_DOWN:
      s->status = CXE_STATUS_HOST_DOWN;
      s->tick.wakeTime = 0;
      s->desc.ScreenStatus(ctx);
      break;
    default:
      return end_with(rc);
  }
  read_keys(ctx);
  if (s->stopCode.load() != 0) return stop_rule(s, rc == CXE_NO_FILES || rc == CXE_OK_NO_FILES ? 0 : rc);
  if (QmRc end = s->desc.InboundEnd(ctx)) return end_with(end);
  return GO_ON;
}

// Steps 15 and 16: retries of a link that is down.
Step link_retry(CxeCtx* ctx, MainLoop* loop, bool host, QmRc current) {
  CxeState* s = ctx->state;
  const uint32_t link_entry = host ? STR_HOST_LINK : STR_FOREIGN_LINK;
  const QmRc down = host ? CXE_HOST_LINK_DOWN : CXE_FOREIGN_LINK_DOWN;
  if (!s->config.restartWanted || s->config.retryLimit == 0) {
    (void)CxeLogMsg(ctx, 1, text_of(ctx, STR_LINK_NO_RETRY));
    return end_with(current);
  }
  const int64_t now = CxClockNowUtc();
  if (now < s->tick.wakeTime) {
    // Waiting for a host-link retry without an idle step would spin the
    // main thread for the whole retry interval.
    s->desc.IdleSleep(s->desc.idleSleepMs);
    return GO_ON;
  }
  CxeCountAdd(ctx, CXE_EVT_RETRY, 1);
  s->tick.wakeTime = now + s->config.retryInterval;
  (void)CxeLogMsg(ctx, 1, text_of(ctx, STR_LINK_RETRY), text_of(ctx, link_entry));
  if (host) loop->hostRetried = true;
  const QmRc rc = host ? s->desc.HostLinkRetry(ctx) : s->desc.ForeignLinkRetry(ctx);
  if (rc == 0) {
    if (host) {
      set_status(ctx, CXE_STATUS_READY);
      return GO_ON;  // the report waits until the host link is seen up
    }
    s->status = CXE_STATUS_READY;
    s->foreignLinkUp = 1;
    s->desc.ScreenRepaint(ctx);
    (void)CxeLogMsg(ctx, 1, text_of(ctx, STR_LINK_BACK), text_of(ctx, link_entry));
    main_mail_admins(ctx, 1, STR_MAIL_LINK_UP_SUBJECT, STR_MAIL_FOREIGN_UP_TEXT);
    CxeCountSet(ctx, CXE_EVT_RETRY, 0);
    return GO_ON;
  }
  if (host && rc == CX_REBOOT) return end_with(CXE_REBOOT);
  if (host && rc == CXE_STOP_RESTART) return end_with(CXE_STOP_RESTART);
  const QmRc still_down = host ? CX_HOST_LINK_DOWN : CX_FOREIGN_LINK_DOWN;
  // The limit counts event 15, so a reset of the statistics (F8) or a set
  // of the counter gives the link its tries again.
  CxeCountView counts;
  cxe_count_read(ctx, &counts);
  const uint32_t tries = counts.counter[CXE_EVT_RETRY];
  if (rc == still_down && tries < s->config.retryLimit) return GO_ON;
  (void)CxeLogMsg(ctx, 3, text_of(ctx, STR_LINK_GAVE_UP), text_of(ctx, link_entry), tries);
  return end_with(down);
}

// Steps 19 to 22: the shutdown file, a single pass, the stop time, idle.
Step stop_or_idle(CxeCtx* ctx, bool out_idle, bool in_idle) {
  CxeState* s = ctx->state;
  int64_t now = CxClockNowUtc();
  if (s->tick.shutdownPath && QmioExist(s->tick.shutdownPath) == 0) {
    s->tick.stopTime = now;
    (void)CxeLogMsg(ctx, 2, text_of(ctx, STR_SHUTDOWN_FILE));
    (void)QmioDelete(s->tick.shutdownPath);  // gone already is as good
  }
  if (s->options.singlePass) {
    s->stopCode = CXE_STOP_NORMAL;
    return end_with(0);
  }
  if (now >= s->tick.stopTime) {
    s->stopCode = CXE_STOP_NORMAL;
    return end_with(0);
  }
  const int64_t interval = s->config.idleInterval;
  if (out_idle && in_idle && interval > 0) {
    if (now + interval < s->tick.stopTime) {
      if (s->status.load() == CXE_STATUS_READY) {
        s->tick.wakeTime = now + interval;
        s->status = CXE_STATUS_IDLE;
        s->desc.ScreenRepaint(ctx);
        s->console.nextScreenUpdate = now + 1;
      }
    } else {
      s->stopCode = CXE_STOP_NORMAL;
      return end_with(0);
    }
  }
  return GO_ON;
}

// One tick; `current` is the loop's running result.
Step tick(CxeCtx* ctx, MainLoop* loop, QmRc* current) {
  CxeState* s = ctx->state;
  bool out_idle = true;
  bool in_idle = true;
  QmdDate date{};
  QmdGetLocalTime(&date);
  if (Step st = pulse_and_day(ctx, loop, date); st.end) return st;
  read_keys(ctx);
  if (s->stopCode.load() != 0) return stop_rule(s, *current);
  s->desc.Tick1(ctx);
  s->desc.Tick2(ctx);
  if (Step st = stat_file_and_peer(ctx); st.end) return st;
  advance_windows(ctx);
  if (Step st = outbound(ctx, &out_idle); st.end) return st;
  read_keys(ctx);
  if (s->stopCode.load() != 0) return stop_rule(s, *current);
  if (date.hour != loop->hour) {
    loop->hour = date.hour;
    CxeLogDateLine(ctx);
  }
  screen(ctx);
  if (Step st = inbound(ctx, &in_idle); st.end) return st;
  const uint32_t status = s->status.load();
  if (status == CXE_STATUS_FOREIGN_DOWN || status == CXE_STATUS_HOST_DOWN) {
    if (Step st = link_retry(ctx, loop, status == CXE_STATUS_HOST_DOWN, *current); st.end) return st;
  }
  if (loop->hostRetried && s->hostLinkUp.load() == 1 && s->status.load() != CXE_STATUS_HOST_DOWN) {
    (void)CxeLogMsg(ctx, 1, text_of(ctx, STR_LINK_BACK), text_of(ctx, STR_HOST_LINK));
    main_mail_admins(ctx, 1, STR_MAIL_LINK_UP_SUBJECT, STR_MAIL_HOST_UP_TEXT);
    CxeCountSet(ctx, CXE_EVT_RETRY, 0);
    loop->hostRetried = false;
  }
  if (s->status.load() == CXE_STATUS_IDLE) {
    if (CxClockNowUtc() < s->tick.wakeTime)
      s->desc.IdleSleep(s->desc.idleSleepMs);
    else
      set_status(ctx, CXE_STATUS_READY);
    return GO_ON;
  }
  return stop_or_idle(ctx, out_idle, in_idle);
}

}  // namespace

QmRc main_tick_loop(CxeCtx* ctx, MainLoop* loop) {
  QmRc current = 0;
  for (;;) {
    const Step st = tick(ctx, loop, &current);
    if (st.end) return st.result;
  }
}

void main_host_link_down(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  if (s->desc.useSnmp && s->hostLinkUp.load() == 1) SnmpTrapHostLinkDown(ctx);
  s->hostLinkUp = 0;
}

void main_foreign_link_down(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  if (s->desc.useSnmp && (s->desc.foreignTrapGate1 || s->desc.foreignTrapGate2) && s->foreignLinkUp.load() == 1)
    SnmpTrapForeignLinkDown(ctx);
  s->foreignLinkUp = 0;
}
