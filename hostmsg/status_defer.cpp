// The deferred copy: when a message is closed, the recipients deferred as a
// whole and the users deferred one by one travel on in a copy of the message
// put into the deferred-delivery queue, so that each is tried again once.
#include <cstring>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmdst.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "engine/trace.h"
#include "hostmsg/addr.h"
#include "hostmsg/delay.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/msgfile_private.h"
#include "hostmsg/recipients.h"
#include "hostmsg/status.h"
#include "hostmsg/status_private.h"
#include "tolvane_strings.h"

namespace {

constexpr char TAG[] = "CXEADLIB";
constexpr unsigned COPY_WRITE_FLAGS = 0x4402;
constexpr uint16_t F_DEST_NO = 72, F_USER_STATUS = 131;
constexpr uint32_t USER_TRIED_AGAIN = 0, USER_NOT_AGAIN = 4;

QmdlList* list_of(const QmfField* rec, uint16_t id) {
  const QmfField* f = rec ? QmfLocateField(id, rec) : nullptr;
  if (!f) return nullptr;
  if (f->vkind == QMF_OBJECT) return QmdlFromObject(static_cast<const QmfObjectHead*>(f->value.p));
  if (f->vkind == QMF_REF) return static_cast<QmdlList*>(f->value.p);
  return nullptr;
}

// Puts a list's position back when the settling is done.
struct KeepPos {
  QmdlList* list;
  QmdlPos pos;
  explicit KeepPos(QmdlList* l) : list(l), pos(QmdlGetPos(l)) {}
  ~KeepPos() { (void)QmdlSetPos(list, pos); }  // a position whose element is gone stays unset
  KeepPos(const KeepPos&) = delete;
  KeepPos& operator=(const KeepPos&) = delete;
};

// The texts of an element: domain, post office, then the address list.
struct ElemTexts {
  const uint16_t* domain;
  const uint16_t* postOffice;
  const uint16_t* list;  // null when the element has no third text
};
ElemTexts texts_of(const CxeRecipElem* e) {
  ElemTexts t{};
  const uint16_t* p = e->texts;
  t.domain = p;
  p += ws6Units(p) + 1;
  t.postOffice = p;
  p += ws6Units(p) + 1;
  t.list = *p ? p : nullptr;
  return t;
}

// The copy's recipient record for one element.
QmRc add_recipient_record(MtMsg copy, const CxeRecipElem* e) {
  const ElemTexts t = texts_of(e);
  QmfField* r = nullptr;
  QmRc rc = QmfAddFieldNum(&r, 3001, 7, 0, e->index, 2) ? CXE_FILE_ERROR : 0;
  if (rc == 0) rc = add_ws6_field(&r, 3004, 7, t.domain) ? CXE_OUT_OF_MEMORY : 0;
  if (rc == 0) rc = add_ws6_field(&r, 3003, 7, t.postOffice) ? CXE_OUT_OF_MEMORY : 0;
  if (rc == 0 && t.list) rc = add_list_field(&r, 3002, t.list) ? CXE_OUT_OF_MEMORY : 0;
  if (rc == 0 && mt_MsgAddRecipientQMF(copy, r) != 0) rc = CXE_FILE_ERROR;
  mt_FreeRecipientQMF(r);
  return rc;
}

// The current message's attributes, origin and destination on the copy; one
// the message does not have is left out.
QmRc copy_addressing(MtMsg from, MtMsg to) {
  MtAttributes attr{};
  QmRc got = mt_MsgGetAttributes(from, &attr);
  if (got == 0 && mt_MsgSetAttributes(to, &attr) != 0) return CXE_FILE_ERROR;
  if (got != 0 && got != QM_MT_NO_MORE) return CXE_FILE_ERROR;
  MtOriginInfo o{};
  got = mt_MsgGetOriginInfo(from, &o);
  QmRc rc = got == 0               ? (mt_MsgSetOriginInfo(to, &o) ? CXE_FILE_ERROR : 0)
            : got == QM_MT_NO_MORE ? 0
                                   : CXE_FILE_ERROR;
  _QmmmFree(o.block);
  if (rc) return rc;
  MtDestInfo d{};
  got = mt_MsgGetDestInfo(from, &d);
  rc = got == 0 ? (mt_MsgSetDestInfo(to, &d) ? CXE_FILE_ERROR : 0) : got == QM_MT_NO_MORE ? 0 : CXE_FILE_ERROR;
  _QmmmFree(d.block);
  return rc;
}

// The copy's held-queue file of the entry, for deleting it.
QmRc held_file_of(CxeCtx* ctx, const CxeHoldEntry& entry, char* path_r) {
  const char* dir = ctx->state->paths.qfilesDir;
  char name[CXE_PATH_MAX];
  if (!dir || QmioExtractName(entry.path, name) != 0) return CXE_OUT_OF_MEMORY;
  return QmioPathModify(path_r, dir, nullptr, name) ? CXE_OUT_OF_MEMORY : 0;
}

// Writes the finished copy into the held-queue directory and queues its
// entry: the file is there before any take can see the entry.
QmRc queue_copy(CxeCtx* ctx, MtMsg copy, CxeHoldEntry* entry, bool* written_r) {
  CxeState* s = ctx->state;
  if (QmRc rc = cxe_msg_write_unique(ctx, s->paths.qfilesDir, copy, entry->path)) {
    cxe_log_file_error(ctx, rc);
    return CXE_FILE_ERROR;
  }
  *written_r = true;
  void* block = nullptr;
  uint32_t stored = 0;
  if (cxe_hold_entry_write(entry, &block, &stored) != 0) return CXE_OUT_OF_MEMORY;
  // The entry is 242 + n bytes; without extra data the reader takes 242
  // as "none" like the 243 of a deferred message.
  const uint32_t length = static_cast<uint32_t>(CXE_HOLD_ENTRY_HEAD + entry->extraLength);
  QmRc put = QM_IO_ERROR;
  {
    CxeSemGuard hold(s->threads.deferSem);
    if (s->threads.deferQueue)
      put = QmdstDfrPut(static_cast<QmdstQueue>(s->threads.deferQueue),
                        CxClockNowUtc() + static_cast<int64_t>(ctx->msg.deferSeconds), block, length);
  }
  _QmmmFree(block);
  return put ? CXE_FILE_ERROR : 0;
}

}  // namespace

QmRc check_user_list(CxeCtx* ctx, const CxeRecipElem* elem) {
  const QmfField* message = ctx->msg.message;
  if (!message) return CXE_OUT_OF_MEMORY;
  if (!QmfLocateField(QME_PKT_DEST, message)) return CXE_ARGUMENT_ERROR;
  QmdlList* dests = list_of(message, QME_PKT_DEST);
  if (!dests) return CXE_OUT_OF_MEMORY;
  KeepPos keep_dests(dests);
  QmdlList* users = nullptr;
  bool found = false;
  for (void* e = QmdlGet(dests, QMDL_FIRST); e && !found; e = found ? nullptr : QmdlGet(dests, QMDL_NEXT)) {
    QmfField* rec = nullptr;
    const QmRc rc = QmeGetStructFields(e, QME_PKT_DEST, &rec);
    _QmmmFree(e);
    if (rc) return rc;
    const QmfField* no = QmfLocateField(F_DEST_NO, rec);
    if (no && no->vkind == QMF_NUM && no->value.u == elem->index) {
      found = true;
      const bool has_users = QmfLocateField(QME_PKT_USER, rec) != nullptr;
      users = list_of(rec, QME_PKT_USER);  // the list lives on; the decoded record does not own it
      QmfFreeField(rec, 0x100);
      if (!has_users) return CXE_ARGUMENT_ERROR;
      if (!users) return CXE_OUT_OF_MEMORY;
    } else {
      QmfFreeField(rec, 0x100);
    }
  }
  if (!found) return CXE_ARGUMENT_ERROR;
  KeepPos keep_users(users);
  QmRc answer = 0;
  for (void* e = QmdlGet(users, QMDL_FIRST); e; e = QmdlGet(users, QMDL_NEXT)) {
    QmfField* rec = nullptr;
    QmRc rc = QmeGetStructFields(e, QME_PKT_USER, &rec);
    _QmmmFree(e);
    if (rc) return rc;
    QmfField* f = QmfLocateField(F_USER_STATUS, rec);
    if (f && f->vkind == QMF_NUM) {
      if (f->value.u == CXE_USER_DEFERRED) answer = CXE_DEFERRED;
      f->value.u = f->value.u == CXE_USER_DEFERRED ? USER_TRIED_AGAIN : USER_NOT_AGAIN;
    } else if (QmfAddFieldNum(&rec, F_USER_STATUS, 1, 0, USER_NOT_AGAIN, 4) != 0) {
      rc = CXE_API_ERROR;
    }
    void* block = nullptr;
    if (rc == 0 && QmePutStructFields(QME_PKT_USER, rec, &block) != 0) rc = CXE_API_ERROR;
    if (rc == 0 && QmdlReplace(users, block, _QmmmSize(block)) != 0) rc = CXE_API_ERROR;
    if (block) _QmmmFree(block);
    QmfFreeField(rec, 0x100);
    if (rc) return rc;
  }
  return answer;
}

QmRc add_defer_recip(CxeCtx* ctx, const CxeRecipElem* elem, MtMsg* copy, CxeHoldEntry* entry) {
  CxeCurrentMsg& m = ctx->msg;
  if (!*copy) {
    *entry = CxeHoldEntry{};
    if (m.deferExtra) {
      const size_t n = _QmmmSize(m.deferExtra);
      if (n > 0xFFFF - CXE_HOLD_ENTRY_HEAD) return CXE_OUT_OF_MEMORY;
      entry->extraLength = static_cast<uint16_t>(n);
      entry->extra = static_cast<const unsigned char*>(m.deferExtra);
    }
    const char* dir = ctx->state->paths.qfilesDir;
    char work[CXE_PATH_MAX];
    if (!dir || !m.message || !m.transportMsg || CxeGetWorkDir(ctx, work) != 0) return CXE_OUT_OF_MEMORY;
    // The name is only a first choice: the write takes the next free one.
    if (CxeUniqueName(ctx, dir, entry->path) != 0) return CXE_OUT_OF_MEMORY;
    MtMsg made = nullptr;
    if (mt_FileCreate(entry->path, &made, 0, 0, 0, 0, 0) != 0) return CXE_FILE_ERROR;
    // The body is the current message record, its user statuses settled.
    QmRc rc = stat_encode_body(ctx, made, &m.message, COPY_WRITE_FLAGS, nullptr);
    if (rc == 0) rc = copy_addressing(static_cast<MtMsg>(m.transportMsg), made);
    if (rc) {
      (void)mt_MsgCloseDelete(&made, 0, 1);  // nothing of it was written
      return rc;
    }
    *copy = made;
  }
  return add_recipient_record(*copy, elem);
}

QmRc CxeCheckQmMsg(CxeCtx* ctx) {
  if (!ctx) return CXE_ARGUMENT_ERROR;
  CxeState* s = ctx->state;
  const uint16_t cls = ctx->msg.msgClass;
  if (cls == CXE_CLASS_STATUS || cls == CXE_CLASS_STATUS_OTHER || cls == CXE_CLASS_ADMIN) return 0;
  if (s->traceOn) CxeTraceEnter(ctx, TAG, "CxeCheckQmMsg");
  // Every marked destination is settled before the copy's body is encoded,
  // so the copy holds every user's final status.
  std::vector<void*> deferred;
  QmdlList* list = nullptr;
  QmRc rc = 0;
  for (void* e = recip_list_first(ctx, &list); e; e = recip_list_next(list)) {
    const auto* elem = static_cast<const CxeRecipElem*>(e);
    bool keep = elem->state == CXE_RECIP_DEFERRED;
    if (elem->state == CXE_RECIP_MARKED) {
      const QmRc r = check_user_list(ctx, elem);
      keep = r == CXE_DEFERRED;
      if (r && !keep) rc = r;
    }
    if (keep) {
      deferred.push_back(e);
    } else {
      _QmmmFree(e);
    }
    if (rc) break;
  }
  MtMsg copy = nullptr;
  CxeHoldEntry entry{};
  bool written = false;
  for (size_t i = 0; rc == 0 && i < deferred.size(); ++i)
    rc = add_defer_recip(ctx, static_cast<const CxeRecipElem*>(deferred[i]), &copy, &entry);
  if (rc == 0 && copy) rc = queue_copy(ctx, copy, &entry, &written);
  if (copy) (void)mt_MsgCloseDelete(&copy, 0, 1);  // written already, or given up below
  if (rc && !deferred.empty()) {
    // The deferred users would be lost: their senders hear of it instead.
    (void)CxeRetMsgStatus(ctx, CXE_STAT_CANNOT_SERVE, cxe_string(s->strings, STR_DEFER_COPY_FAILED));
    char path[CXE_PATH_MAX];
    if (written) {
      if (QmRc held = held_file_of(ctx, entry, path)) {
        rc = held;
      } else {
        (void)QmioDelete(path);  // the entry was refused: nothing takes the file
      }
    }
  }
  for (void* e : deferred) _QmmmFree(e);
  if (s->traceOn) CxeTraceExit(ctx, TAG, "CxeCheckQmMsg", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}
