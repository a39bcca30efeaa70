// Administration messages: the tasks of a message from the host's
// administration service, executed on the main thread, each answered with
// a status in reply messages of at most 25 tasks, and the statistics report
// summed over this process and its peers. Only the administration service
// itself or a configured administrator may send them.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "cxenv1a/clock.h"
#include "cxenv1a/exports.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmas.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/strings.h"
#include "hostmsg/addr.h"
#include "hostmsg/adminmail.h"
#include "hostmsg/commands.h"
#include "hostmsg/msgfile.h"
#include "tolvane_strings.h"

namespace {

// Tasks in one reply message.
constexpr uint32_t REPLY_CAPACITY = 25;

// One reply message to the administration service.
struct TaskMsg {
  QmasSession* session = nullptr;
  MtMsg transport = nullptr;
  QmasMsg* admin = nullptr;
  uint32_t count = 0;
  uint32_t capacity = REPLY_CAPACITY;
  bool lentSession = false;
  const uint16_t* targetDomain = nullptr;  // borrowed; the gateway's domain when null
};

void log_170(CxeCtx* ctx) { (void)CxeLogMsg(ctx, 2, cxe_string(ctx->state->strings, STR_NO_CMD_DIRECTORY)); }

QmRc out_of_memory(CxeCtx* ctx) {
  log_170(ctx);
  return CXE_OUT_OF_MEMORY;
}

MtSession* main_session(CxeCtx* ctx) { return static_cast<MtSession*>(ctx->state->startup.mainTransportSession); }

QmRc create_task_msg(CxeCtx* ctx, TaskMsg* h, uint32_t capacity) {
  CxeState* s = ctx->state;
  uint32_t auth = s->config.domainAuth;
  if (h->targetDomain) (void)get_domain_auth(ctx, h->targetDomain, &auth);  // a failed look-up keeps the default
  h->count = 0;
  h->capacity = capacity;
  if (mt_MsgCreate(main_session(ctx), &h->transport, 0, 0, 0, 0)) return out_of_memory(ctx);
  if (!h->session) {
    if (QmasSessionOpen(main_session(ctx), s->paths.workDir, &h->session)) return out_of_memory(ctx);
    h->lentSession = false;
  }
  if (QmasMsgCreate(h->session, &h->admin) || QmasSetAuthentication(h->admin, &auth)) return out_of_memory(ctx);
  return 0;
}

// Addresses and sends the reply; the transport message is consumed.
QmRc send_task_msg(CxeCtx* ctx, TaskMsg* h) {
  CxeState* s = ctx->state;
  const CxeConfigState& cfg = s->config;
  QmRc rc = 0;
  if (QmRc w = QmasMsgWrite(h->admin, h->transport)) {
    if (w == 0x8101) {
      rc = out_of_memory(ctx);
    } else {
      (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_ADMIN_REPLY_FAILED), w);
      rc = CXE_FILE_ERROR;
    }
  }
  MtDestInfo dest{nullptr, 3, ADServerName, 200};
  MtAttributes attr{3, 2, 0, 0, {}};
  MtOriginInfo origin{};
  origin.flags = MT_ORIGIN_PO | MT_ORIGIN_DOMAIN;
  origin.po = cfg.gatewayPo;
  origin.domain = cfg.gatewayDomain;
  if (rc == 0 && (mt_MsgSetDestInfo(h->transport, &dest) || mt_MsgSetAttributes(h->transport, &attr) ||
                  mt_MsgSetOriginInfo(h->transport, &origin)))
    rc = out_of_memory(ctx);
  QmfField* recipient = nullptr;
  const uint16_t* domain = h->targetDomain ? h->targetDomain : cfg.gatewayDomain;
  if (rc == 0 && (QmfAddFieldCopy(&recipient, 3004, QmWS6StrLen(domain) + 2, 7, 0, domain) ||
                  QmfAddFieldCopy(&recipient, 3003, QmWS6StrLen(DomainHostName) + 2, 7, 0, DomainHostName)))
    rc = out_of_memory(ctx);
  if (rc == 0) {
    if (QmRc a = mt_MsgAddRecipientQMF(h->transport, recipient)) {
      if (a == 0x8101) {
        rc = out_of_memory(ctx);
      } else {
        (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_ADMIN_REPLY_FAILED), a);
        rc = CXE_FILE_ERROR;
      }
    }
  }
  mt_FreeRecipientQMF(recipient);
  if (rc == 0) {
    rc = mt_MsgSendId(&h->transport, 0);  // consumes it
  } else {
    (void)mt_MsgClose(h->transport);  // unsent
  }
  h->transport = nullptr;
  (void)QmasMsgClose(h->admin);  // only frees
  h->admin = nullptr;
  return rc;
}

// Ends the holder: an unsent reply discarded, an own session closed.
void free_task_msg(TaskMsg* h) {
  if (h->admin) (void)QmasMsgClose(h->admin);
  if (h->transport) (void)mt_MsgClose(h->transport);
  if (h->session && !h->lentSession) (void)QmasSessionClose(h->session);
  *h = TaskMsg{};
}

QmRc append_status(CxeCtx* ctx, TaskMsg* h, const QmasTask& reply) {
  if (!h->admin) {
    if (QmRc rc = create_task_msg(ctx, h, REPLY_CAPACITY)) return rc;
  } else if (h->count >= h->capacity) {
    if (QmRc rc = send_task_msg(ctx, h)) return rc;
    if (QmRc rc = create_task_msg(ctx, h, h->capacity)) return rc;
  }
  if (QmasTaskCreate(h->admin, &reply)) return out_of_memory(ctx);
  ++h->count;
  return 0;
}

uint16_t status_of(QmRc result) {
  if (result == 0 || result == CXE_REBOOT) return 0;
  return result == CXE_AS_TASK_UNSUPPORTED ? 2 : 1;
}

// The 6021 report: this process's values plus the peers', one 11-byte field
// each, in the order the administration service reads them.
QmRc status_report(CxeCtx* ctx, TaskMsg* h, const CxePeerStats& peers) {
  CxeCountView v{};
  cxe_count_read(ctx, &v);
  auto c = [&](int e) { return v.counter[e]; };
  auto w = [&](int e) { return v.sum[e]; };
  auto p = [&](int i) { return static_cast<uint32_t>(peers.sums[i]); };
  const int64_t now = CxClockNowUtc();
  const int64_t start = std::min<int64_t>(v.statsStart, peers.earliestStart);
  const struct {
    uint16_t id;
    uint32_t value;
  } fields[] = {
      {50184, static_cast<uint32_t>(now)},
      {50127, c(0) + p(CXE_PS_C0)},
      {50142, c(1) + p(CXE_PS_C1)},
      {50141, c(2) + p(CXE_PS_C2)},
      {50129, c(3) + c(7) + p(CXE_PS_C3) + p(CXE_PS_C7)},
      {50128, w(3) + w(7) + p(CXE_PS_W3) + p(CXE_PS_W7)},
      {50131, c(4) + c(8) + p(CXE_PS_C4) + p(CXE_PS_C8)},
      {50130, w(4) + w(8) + p(CXE_PS_W4) + p(CXE_PS_W8)},
      {50146, c(5) + p(CXE_PS_C5)},
      {50147, w(5) + p(CXE_PS_W5)},
      {50133, c(6) + p(CXE_PS_C6)},
      {50132, w(6) + p(CXE_PS_W6)},
      {50135, c(11) + c(13) + p(CXE_PS_C11) + p(CXE_PS_C13)},
      {50134, w(11) + w(13) + p(CXE_PS_W11) + p(CXE_PS_W13)},
      {50148, c(12) + c(14) + p(CXE_PS_C12) + p(CXE_PS_C14)},
      {50149, w(12) + w(14) + p(CXE_PS_W12) + p(CXE_PS_W14)},
      {50136, static_cast<uint32_t>(now > start ? now - start : 0)},
  };
  if (QmRc rc = create_task_msg(ctx, h, REPLY_CAPACITY)) return rc;
  QmfField* record = nullptr;
  QmRc rc = 0;
  for (const auto& f : fields)
    if (rc == 0 && QmfAddFieldNum(&record, f.id, 0, 0, f.value, 4)) rc = CXE_OUT_OF_MEMORY;
  QmasReportTask data{0, record};
  QmasTask task{QMAS_TASK_REPORT, sizeof data, 0, nullptr, &data, {}};
  if (rc == 0 && QmasTaskCreate(h->admin, &task)) rc = CXE_OUT_OF_MEMORY;
  QmfFreeField(record);
  if (rc) {
    log_170(ctx);
    (void)mt_MsgClose(h->transport);
    h->transport = nullptr;
    (void)QmasMsgClose(h->admin);
    h->admin = nullptr;
    return CXE_OUT_OF_MEMORY;
  }
  return send_task_msg(ctx, h);
}

// The message saved into a new work file and handed on as a problem file;
// the transport message is closed and cleared.
QmRc to_problem_file(CxeCtx* ctx) {
  char dir[CXE_PATH_MAX];
  char path[CXE_PATH_MAX];
  auto msg = static_cast<MtMsg>(ctx->msg.transportMsg);
  QmRc rc = CxeGetWorkDir(ctx, dir);
  if (rc == 0) rc = CxeUniqueName(ctx, dir, path);
  if (rc == 0) rc = mt_MsgToFileMsgClose(&msg, path, 0, 0);
  if (msg) (void)mt_MsgClose(msg);
  ctx->msg.transportMsg = nullptr;  // the tick loop closes nothing a second time
  if (rc) return rc;
  return CxeProblemFile(ctx, nullptr, nullptr, path, 1);
}

// True for the administration service itself or a configured administrator
// (domain, post office and the origin text as user id).
bool origin_allowed(CxeCtx* ctx, const MtOriginInfo& o) {
  if (!(o.flags & MT_ORIGIN_TEXT) || !o.text) return false;
  if (ws6_cmp(o.text, ADServerName) == 0) return true;
  QmlstList* list = ctx->state->config.adminList;
  if (!list || !(o.flags & MT_ORIGIN_PO) || !(o.flags & MT_ORIGIN_DOMAIN)) return false;
  bool found = false;
  for (void* p = QmlstFirst(list); p;) {
    const auto* item = static_cast<const CxeAdminItem*>(p);
    found = found || (ws6_cmp_null_safe(item->domain, o.domain) == 0 && ws6_cmp_null_safe(item->po, o.po) == 0 &&
                      ws6_cmp_null_safe(item->user, o.text) == 0);
    void* next = QmlstNext(list, p);
    QmlstRelease(list, p);
    p = next;
  }
  return found;
}

std::string origin_text(const MtOriginInfo& o) {
  auto part = [](uint32_t flag, uint32_t flags, const uint16_t* t) {
    return (flags & flag) && t ? CxHostToUtf8(t) : std::string("-");
  };
  return part(MT_ORIGIN_DOMAIN, o.flags, o.domain) + "." + part(MT_ORIGIN_PO, o.flags, o.po) + "(" +
         part(MT_ORIGIN_TEXT, o.flags, o.text) + ")";
}

// Holds the administration session and body of one message.
struct AdminRead {
  QmasSession* session = nullptr;
  QmasBody* body = nullptr;
  void close() {
    if (body) (void)QmasBodyClose(body);  // only frees
    if (session) (void)QmasSessionClose(session);
    body = nullptr;
    session = nullptr;
  }
  ~AdminRead() { close(); }
};

}  // namespace

QmRc CxeCmdMgr(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  auto msg = static_cast<MtMsg>(ctx->msg.transportMsg);
  MtOriginInfo origin{};
  if (!msg || mt_MsgGetOriginInfo(msg, &origin) != 0) origin = MtOriginInfo{};
  struct OriginBlock {
    void* p;
    ~OriginBlock() {
      if (p) _QmmmFree(p);
    }
  } origin_block{origin.block};
  if (!origin_allowed(ctx, origin)) {
    (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_ADMIN_MSG_REFUSED), origin_text(origin).c_str());
    // A stranger's message never stops the gateway, whatever becomes of it.
    (void)to_problem_file(ctx);
    return 0;
  }
  AdminRead in;
  if (!s->paths.workDir || QmasSessionOpen(main_session(ctx), s->paths.workDir, &in.session) ||
      QmasBodyOpen(in.session, msg, &in.body)) {
    log_170(ctx);
    return 0;
  }
  TaskMsg reply;
  reply.session = in.session;
  reply.lentSession = true;
  reply.targetDomain = (origin.flags & MT_ORIGIN_DOMAIN) ? origin.domain : nullptr;

  bool began = false;
  QmasTask task{};
  for (QmRc read = QmasTaskReadFirst(in.body, &task);; read = QmasTaskReadNext(in.body, &task)) {
    if (read == 0x8101) {
      log_170(ctx);
      continue;
    }
    if (read) break;
    QmRc result = 0;
    switch (task.number) {
      case QMAS_TASK_TEXT_A:
      case QMAS_TASK_TEXT_B:
      case QMAS_TASK_TEXT2: {
        if (!began) {
          result = s->desc.TaskBegin(ctx);
          began = result == 0;
        }
        if (!began) break;
        if (!task.data) {
          result = CXE_OUT_OF_MEMORY;
        } else if (task.number == QMAS_TASK_TEXT2) {
          const auto* d = static_cast<const QmasText2Task*>(task.data);
          result = s->desc.Task4114(ctx, d->word, const_cast<char*>(d->first), const_cast<char*>(d->second));
        } else {
          const auto* d = static_cast<const QmasTextTask*>(task.data);
          result = (task.number == QMAS_TASK_TEXT_A ? s->desc.Task4111 : s->desc.Task4112)(
              ctx, d->word, const_cast<char*>(d->text));
        }
        break;
      }
      case CXE_CMD_STATUS_REQUEST: {
        CxePeerStats peers{};
        sum_peer_stats(ctx, &peers);
        TaskMsg report;                            // a reply of its own, on its own session
        (void)status_report(ctx, &report, peers);  // its failure is logged; the status is 0
        free_task_msg(&report);
        break;
      }
      case CXE_CMD_RESET_STATS:
        send_peer_command(ctx, CXE_CMD_RESET_STATS);
        CxeCountReset(ctx);
        break;
      case CXE_CMD_RECONFIGURE:
      case CXE_CMD_RECONFIGURE_2: {
        send_peer_command(ctx, task.number);
        // The session and body live on the main transport session, which
        // the restart closes: both go first, and the message is done.
        free_task_msg(&reply);
        in.close();
        CxeCloseMsgFile(ctx, nullptr, 1);
        ctx->msg.transportMsg = nullptr;
        return cxe_reconfigure(ctx, 1);
      }
      default: {
        (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_COMMAND_UNKNOWN), static_cast<int32_t>(task.number));
        free_task_msg(&reply);
        in.close();
        return to_problem_file(ctx);
      }
    }
    QmasTask status{};
    const QmRc sent = QmasTaskSendStatus(&task, status_of(result), result, &status);
    if (sent == 0x8101) {
      log_170(ctx);
    } else if (sent == 0xD504) {
      (void)append_status(ctx, &reply, status);  // its failure is logged
      QmasTaskFree(&status);
    }
  }
  if (began) (void)s->desc.TaskEnd(ctx);              // the tasks are done whatever it says
  if (reply.admin) (void)send_task_msg(ctx, &reply);  // its failure is logged
  free_task_msg(&reply);
  return 0;
}
