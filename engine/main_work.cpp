// The work the tick loop hands out: the outbound worker (one host message on
// its own thread), the inbound pass on the main thread, and the maintenance
// command file of the day end.
#include <cstdio>
#include <cstring>
#include <string>

#include "access/accessgroup.h"
#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmdst.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/log.h"
#include "engine/main.h"
#include "engine/main_private.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "hostmsg/addr.h"
#include "hostmsg/adminmail.h"
#include "hostmsg/delay.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/recipients.h"
#include "hostmsg/requests.h"
#include "hostmsg/status.h"
#include "tolvane_strings.h"

namespace {

// The maintenance command file, looked for in the current directory (the
// gateway directory while the gateway runs).
constexpr const char* MAINTENANCE_FILE = "CXMAINT.BAT";

const char* text_of(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

bool access_applies(const CxeState* s) {
  return s->desc.useAccessFile && s->desc.checkSenderAccess && s->access.accessOn;
}

// Step 3 of the worker: the sender's level and size limit.
QmRc check_sender(CxeCtx* ctx, bool fetched, bool* refused) {
  CxeState* s = ctx->state;
  *refused = false;
  if (!access_applies(s) || !fetched) return 0;
  uint32_t entry = 0;
  if (ctx->userAccess.level == 0) {
    entry = STR_SENDER_NOT_ALLOWED;
  } else if (s->desc.checkMessageSize && ctx->userAccess.maxSize != -1) {
    // Limits are unsigned 32-bit: only -1 means none.
    uint32_t total = 0;
    // A message whose size cannot be added up is not refused for its size.
    if (att_total_size(ctx, ctx->msg.message, 0, &total) == 0 &&
        total > static_cast<uint32_t>(ctx->userAccess.maxSize))
      entry = STR_MESSAGE_TOO_LARGE;
  }
  if (!entry) return 0;
  *refused = true;
  return main_refuse_message(ctx, entry);
}

// Step 6: how the message ends, by the worker result; the result mapped.
QmRc end_message(CxeCtx* ctx, QmRc result) {
  CxeState* s = ctx->state;
  CxeCurrentMsg& m = ctx->msg;
  switch (result) {
    case 0:
    case CX_OK_NO_FILES:
    case CX_NO_FILES:
      if (m.fromHold) {
        {
          CxeSemGuard hold(s->threads.deferSem);
          if (m.deferEntryId)
            (void)QmdstDfrMarkProcessed(static_cast<QmdstQueue>(s->threads.deferQueue), m.deferEntryId);
          m.deferEntryId = 0;  // an entry that cannot be marked is leased again later
        }
        CxeCloseMsgFile(ctx, nullptr, m.reDeferred ? 0 : 1);
      } else {
        CxeCloseMsgFile(ctx, nullptr, 1);
      }
      return result == CX_NO_FILES ? CXE_NO_FILES : 0;
    case CX_FOREIGN_LINK_DOWN:
      CxeCloseMsgFile(ctx, nullptr, 1);
      main_foreign_link_down(ctx);
      main_mail_admins(ctx, 1, STR_MAIL_LINK_DOWN_SUBJECT, STR_MAIL_FOREIGN_DOWN_TEXT);
      return CXE_FOREIGN_LINK_DOWN;
    case CX_HOST_LINK_DOWN:
      CxeCloseMsgFile(ctx, nullptr, 0);
      main_host_link_down(ctx);
      main_mail_admins(ctx, 4, STR_MAIL_LINK_DOWN_SUBJECT, STR_MAIL_HOST_DOWN_TEXT);
      return CXE_HOST_LINK_DOWN;
    default:
      (void)CxeLogMsg(ctx, 1, text_of(ctx, STR_OUTBOUND_RETRY));
      if (m.fromHold) {
        CxeCloseMsgFile(ctx, nullptr, 0);
      } else {
        m.deferSeconds = 0;
        if (m.deferExtra) _QmmmFree(m.deferExtra);
        m.deferExtra = nullptr;
        // A deferral that fails leaves the message in the host queue for
        // the next take.
        if (CxeDeferMessage(ctx) != 0) CxeCloseMsgFile(ctx, nullptr, 0);
      }
      return result;
  }
}

// Step 5: delayed delivery, the conversion and its two closing slots.
QmRc convert(CxeCtx* ctx, bool* deferred) {
  CxeState* s = ctx->state;
  *deferred = false;
  if (s->desc.convertOutbound) {
    if (ctx->msg.msgClass <= 4) {
      const int64_t due = CxeDelayedDelivery(ctx);
      const int64_t now = CxClockNowUtc();
      if (due > now) {
        ctx->msg.deferSeconds = static_cast<uint32_t>(due - now);
        if (ctx->msg.deferExtra) _QmmmFree(ctx->msg.deferExtra);
        ctx->msg.deferExtra = nullptr;
        if (CxeDeferMessage(ctx) == 0) {
          *deferred = true;
          return 0;
        }
      }
    }
    const QmRc rc = s->desc.ConvFromQmm(ctx);
    if (rc != 0 && rc != CX_OK_NO_FILES) return rc;
  }
  if (s->desc.ConvFromQmmDone(ctx) == 0 && s->desc.countConversions == 1) CxeCountAdd(ctx, CXE_EVT_MSG_OUT, 1);
  return s->desc.MsgDone(ctx);
}

}  // namespace

QmRc CxeOutboundWorker(CxeCtx* ctx, void* /*object*/, uint32_t /*value*/) {
  CxeState* s = ctx->state;
  QmRc result = CX_NO_FILES;
  bool fetched = false;
  bool refused = false;
  if (access_applies(s)) {
    // A null user asks for the current message's sender.
    fetched = CxeacGetUserAccess(ctx, nullptr, &ctx->userAccess, CXEAC_OUT) == 0;
    if (s->desc.checkRuleGenerated) {
      int ok = 1;
      if (CxeacRuleGenOk(ctx, &ctx->userAccess, &ok) == 0 && !ok) {
        refused = true;
        result = main_refuse_message(ctx, STR_RULE_MESSAGE_REFUSED);
      }
    }
  }
  if (!refused && s->desc.findRequests) {
    const QmRc rc = CxeFindRequests(ctx);
    if (rc) {
      result = rc;
      refused = true;  // the request was the whole of the message's work
    }
  }
  if (!refused) {
    const QmRc rc = check_sender(ctx, fetched, &refused);
    if (refused) result = rc;
  }
  bool deferred = false;
  if (!refused) {
    (void)CxeLogMsg(ctx, 3, text_of(ctx, STR_OUTBOUND_CONVERTING));
    result = convert(ctx, &deferred);
  }
  // A message put aside for its delivery time is ended by the deferral.
  if (!deferred) (void)end_message(ctx, result);  // the tick loop sees only the link words
  if (fetched && s->access.accessOn)
    (void)CxeacReleaseUserAccess(ctx, &ctx->userAccess);  // nothing to do about it
  return 0;
}

QmRc CxeInboundPass(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  s->status = CXE_STATUS_CHECKING;
  s->desc.ScreenStatus(ctx);
  QmRc rc = s->desc.ConvToQmmCheck(ctx);
  if (rc == 0 || rc == CX_OK_NO_FILES) {
    s->status = CXE_STATUS_INBOUND;
    s->desc.ScreenStatus(ctx);
    if (rc == 0) (void)CxeLogMsg(ctx, 3, text_of(ctx, STR_INBOUND_WAITING));
    rc = s->desc.ConvToQmm(ctx);
    if (rc == 0 && s->desc.countConversions == 1) CxeCountAdd(ctx, CXE_EVT_MSG_IN, 1);
  }
  switch (rc) {
    case 0:
    case CX_OK_NO_FILES:
      rc = 0;
      break;
    case CX_NO_FILES:
      rc = CXE_NO_FILES;
      break;
    case CX_FOREIGN_LINK_DOWN:
      main_foreign_link_down(ctx);
      s->desc.ScreenRepaint(ctx);
      if (s->desc.countConversions == 1) CxeCountAdd(ctx, CXE_EVT_FOREIGN_DOWN, 1);
      main_mail_admins(ctx, 1, STR_MAIL_LINK_DOWN_SUBJECT, STR_MAIL_FOREIGN_DOWN_TEXT);
      rc = CXE_FOREIGN_LINK_DOWN;
      break;
    case CX_HOST_LINK_DOWN:
      main_host_link_down(ctx);
      s->desc.ScreenRepaint(ctx);
      main_mail_admins(ctx, 4, STR_MAIL_LINK_DOWN_SUBJECT, STR_MAIL_HOST_DOWN_TEXT);
      rc = CXE_HOST_LINK_DOWN;
      break;
    default:
      break;
  }
  s->status = CXE_STATUS_READY;
  s->desc.ScreenStatus(ctx);
  return rc;
}

QmRc CxeRunMaintenance(CxeCtx* /*ctx*/) {
  if (QmioExist(MAINTENANCE_FILE) != 0) return 0;
  // A fixed command line: nothing from outside reaches the shell. The
  // output is read to its end, so the command file is never cut short by a
  // closed pipe; the close then waits for it.
  FILE* pipe = popen("/bin/sh ./CXMAINT.BAT", "re");
  if (!pipe) return 0;
  char buffer[4096];
  while (std::fread(buffer, 1, sizeof buffer, pipe) > 0) {
  }
  (void)pclose(pipe);  // the command file's own status is not the gateway's
  return 0;
}

QmRc main_refuse_message(CxeCtx* ctx, uint32_t entry) {
  // The statuses carry host 8-bit text; a text that cannot be converted
  // goes back empty rather than not at all.
  const char* text = text_of(ctx, entry);
  const size_t room = 4 * (std::strlen(text) + 1);
  std::string host8(room <= 0xFFFF ? room : 0xFFFF, '\0');
  uint16_t in = CX_LEN_TO_NUL;
  uint16_t out = static_cast<uint16_t>(host8.size());
  if (QmxltNativeTo6(text, &in, reinterpret_cast<uint8_t*>(host8.data()), &out) != 0) host8.assign(1, '\0');
  CxeAddr cursor;
  CxeAddrInit(&cursor);
  QmRc rc = CxeSelFirstDest(ctx, CXE_SEL_ALL, 0xFF, 4, nullptr, &cursor);
  while (rc == 0) {
    for (rc = CxeGetFirstUser(&cursor); rc == 0; rc = CxeGetNextUser(&cursor))
      (void)CxeRetUserStatus(ctx, cursor.destNumber, cursor.userNumber, CXE_STAT_FAILED, host8.c_str(),
                             cursor.userExtra);  // the message is refused whatever one status does
    if (rc == CXE_NO_MORE) rc = CxeSelNextDest(&cursor);
  }
  CxeAddrFree(&cursor);
  return 0;
}

void main_mail_admins(CxeCtx* ctx, uint16_t level, uint32_t subject, uint32_t text) {
  (void)CxeSendMailMF(ctx, nullptr, level, text_of(ctx, subject), text_of(ctx, text),
                      0);  // the mailer logs its trouble
}
