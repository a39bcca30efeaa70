// Recording a message in the correlation store: its message record (one
// store transaction per message), the recipients and foreign id of each
// copy, and the end that commits or aborts.
#include <cstring>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "hostmsg/addr.h"
#include "hostmsg/correlation_private.h"
#include "hostmsg/inaddr.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/recipients.h"

namespace {

// (host field id, record field tag), ended by a 0 id.
struct FieldMap {
  uint16_t field;
  uint16_t tag;
};
constexpr FieldMap OUT_ENVELOPE_MAP[] = {
    {107, CXE_CORR_F_DOMAIN}, {110, CXE_CORR_F_PO}, {104, CXE_CORR_F_ROUTE}, {0, 0}};
constexpr FieldMap OUT_MESSAGE_MAP[] = {{114, CXE_CORR_F_USER},
                                        {106, CXE_CORR_F_106},
                                        {109, CXE_CORR_F_109},
                                        {111, CXE_CORR_F_MSGID},
                                        {115, CXE_CORR_F_STATUS_REQ},
                                        {32, CXE_CORR_F_RULE_FLAGS},
                                        {0, 0}};
constexpr FieldMap IN_MAP[] = {{106, CXE_CORR_F_106}, {109, CXE_CORR_F_109}, {111, CXE_CORR_F_MSGID}, {0, 0}};

constexpr uint16_t FIELD_ITEM_KIND_MAIL = 3;

bool is_text_tag(uint16_t tag) {
  return tag == CXE_CORR_F_DOMAIN || tag == CXE_CORR_F_PO || tag == CXE_CORR_F_USER || tag == CXE_CORR_F_ROUTE ||
         tag == CXE_CORR_F_MSGID;
}

// Whether a text or list field holds a pointer whose value ends inside its
// block (the block's length is trusted only when it is given).
bool text_value_ok(const QmfField* f, uint16_t tag) {
  if ((f->vkind != QMF_BLOCK && f->vkind != QMF_REF) || !f->value.p) return false;
  if (f->length == 0) return true;
  if (tag == CXE_CORR_F_MSGID) return std::memchr(f->value.p, 0, f->length) != nullptr;
  const auto* w = static_cast<const uint16_t*>(f->value.p);
  const size_t units = f->length / 2;
  if (tag != CXE_CORR_F_ROUTE) {
    for (size_t i = 0; i < units; ++i)
      if (w[i] == 0) return true;
    return false;
  }
  // A list ends with an empty element: two zero units in a row, or a zero first.
  for (size_t i = 0; i < units; ++i)
    if (w[i] == 0 && (i == 0 || w[i - 1] == 0)) return true;
  return false;
}

// The fields of the map that the record holds.
QmRc add_mapped(GedPool* pool, GedNode* root, const QmfField* record, const FieldMap* map) {
  for (; map->field; ++map) {
    const QmfField* f = QmfLocateField(map->field, record);
    if (!f) continue;
    QmRc rc;
    if (is_text_tag(map->tag)) {
      if (!text_value_ok(f, map->tag)) continue;  // no text: the field is absent
      rc = corr_add_field(pool, root, map->tag, f->value.p, 0);
    } else {
      rc = corr_add_num(pool, root, map->tag, f->value.u);
    }
    if (rc) return rc;
  }
  return 0;
}

void drop_handle(CxeCorrHandle** holder) {
  CxeCorrHandle* h = *holder;
  *holder = nullptr;
  if (!h) return;
  if (h->trans) (void)TmbTransAbort(h->trans);  // nothing of the message stays
  _QmmmFree(h);
}

// Beg of either direction: builds the message record and adds it inside a
// new transaction.
QmRc begin_message(CxeCtx* ctx, CxeCorrHandle** holder, bool outbound) {
  const CxeCurrentMsg& m = ctx->msg;
  if (outbound && (m.msgClass == CXE_CLASS_STATUS || m.msgClass == CXE_CLASS_ADMIN_OTHER)) return 0;
  CorrPool pool;
  if (QmRc rc = pool.init(512)) return rc;
  GedNode* root = GedNodeCreate(pool.pool, CXE_CORR_REC_MESSAGE);
  if (!root || !m.message) return CXE_OUT_OF_MEMORY;
  // Without its three identity fields a message could never be found again,
  // and would share one record with every other such message.
  for (uint16_t id : {CXE_FLD_106, CXE_FLD_109, CXE_FLD_111_MSGID})
    if (!QmfLocateField(id, m.message)) return 0;
  const char* direction = outbound ? CXE_CORR_OUT : CXE_CORR_IN;
  if (outbound) {
    const QmfField* kind = QmfLocateField(CXE_FLD_ITEM_TYPE, m.message);
    if (kind && (kind->value.u & 0xFFFF) != FIELD_ITEM_KIND_MAIL) return 0;
    if (!m.envelope) return CXE_OUT_OF_MEMORY;
    if (QmRc rc = add_mapped(pool.pool, root, m.envelope, OUT_ENVELOPE_MAP)) return rc;
    if (QmRc rc = add_mapped(pool.pool, root, m.message, OUT_MESSAGE_MAP)) return rc;
  } else if (QmRc rc = add_mapped(pool.pool, root, m.message, IN_MAP)) {
    return rc;
  }
  if (QmRc rc = corr_add_field(pool.pool, root, CXE_CORR_F_DIRECTION, direction,
                               static_cast<uint32_t>(std::strlen(direction))))
    return rc;
  if (QmRc rc = corr_add_num(pool.pool, root, CXE_CORR_F_CREATED, static_cast<uint32_t>(CxClockNowUtc())))
    return rc;

  auto* h = static_cast<CxeCorrHandle*>(_QmmmAlloc(sizeof(CxeCorrHandle)));
  if (!h) return CXE_OUT_OF_MEMORY;
  std::memset(h, 0, sizeof *h);
  *holder = h;
  QmRc rc = corr_trans_begin(ctx, &h->trans);
  if (rc) {
    h->trans = nullptr;
    corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, rc);
    drop_handle(holder);
    return rc;
  }
  uint32_t recno = 0;
  rc = TmbRecordAdd(corr_db(ctx), 0, CXE_CORR_CONTAINER, &recno, root, 0);
  if (rc == 0) {
    h->msgRecord = recno;
    h->reserved = recno + 1;
  } else if (rc == QM_DB_DUPKEY && outbound) {
    // Converted again: the new copies join the message's record.
    rc = CxeCorrQmoDrnFromQmMsg(ctx, CXE_CORR_OUT, &h->msgRecord, &h->reserved);
    if (rc) corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, rc);
  } else if (rc == QM_DB_DUPKEY) {
    corr_log(ctx, 2, STR_CORR_IN_EXISTS);
  } else {
    corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, rc);
  }
  if (rc) {
    drop_handle(holder);
    return rc;
  }
  h->nextFree = h->reserved + 1;
  return 0;
}

QmRc beg(CxeCtx* ctx, CxeCorrHandle** holder, bool outbound, const char* name) {
  if (holder) *holder = nullptr;
  if (!corr_guard(ctx)) return 0;
  CorrTrace trace(ctx, name);
  if (!holder) return trace(CXE_ARGUMENT_ERROR);
  QmRc rc = begin_message(ctx, holder, outbound);
  corr_log_memory(ctx, rc);
  return trace(rc);
}

QmRc add_recip(CxeCtx* ctx, CxeCorrHandle* h, uint16_t dest, uint16_t user, const void* address, uint16_t length,
               bool outbound, const char* name) {
  if (!corr_guard(ctx)) return 0;
  CorrTrace trace(ctx, name);
  if (!h) return trace(0);
  CorrPool pool;
  if (QmRc rc = pool.init(256)) return trace(rc);
  GedNode* root = GedNodeCreate(pool.pool, CXE_CORR_REC_RECIPIENT);
  QmRc rc = root ? 0 : CXE_OUT_OF_MEMORY;
  if (rc == 0 && length) rc = corr_add_field(pool.pool, root, CXE_CORR_F_ADDRESS, address, length);
  if (rc == 0) rc = corr_add_num(pool.pool, root, CXE_CORR_F_DEST, dest);
  if (rc == 0) rc = corr_add_num(pool.pool, root, CXE_CORR_F_USERNO, user);
  uint16_t* user_id = nullptr;
  if (rc == 0) {
    // A recipient the directory does not know is stored without its id.
    const QmRc found =
        outbound ? CxeFindOutUserId(ctx, dest, user, &user_id) : get_collected_user(ctx, dest, user, &user_id);
    if (found == 0 && user_id) rc = corr_add_field(pool.pool, root, CXE_CORR_F_USERID, user_id, 0);
  }
  _QmmmFree(user_id);
  if (rc == 0) rc = corr_add_num(pool.pool, root, CXE_CORR_F_FGNPTR, h->reserved);
  if (rc == 0) {
    uint32_t recno = h->nextFree++;
    rc = TmbRecordAdd(corr_db(ctx), 0, CXE_CORR_CONTAINER, &recno, root, 0);
    if (rc) corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, rc);
  }
  corr_log_memory(ctx, rc);
  return trace(rc);
}

QmRc add_fgn(CxeCtx* ctx, CxeCorrHandle* h, const void* id, uint16_t length, const void* text2, uint16_t length2,
             const void* text3, uint16_t length3, bool outbound, const char* name) {
  if (!corr_guard(ctx)) return 0;
  CorrTrace trace(ctx, name);
  if (!h) return trace(0);
  CorrPool pool;
  if (QmRc rc = pool.init(256)) return trace(rc);
  GedNode* root = GedNodeCreate(pool.pool, CXE_CORR_REC_FOREIGN);
  const char* direction = outbound ? CXE_CORR_OUT : CXE_CORR_IN;
  QmRc rc = root ? 0 : CXE_OUT_OF_MEMORY;
  if (rc == 0 && length) rc = corr_add_field(pool.pool, root, CXE_CORR_F_FGNID, id, length);
  if (rc == 0)
    rc = corr_add_field(pool.pool, root, CXE_CORR_F_DIRECTION, direction,
                        static_cast<uint32_t>(std::strlen(direction)));
  if (rc == 0 && !outbound && length2) rc = corr_add_field(pool.pool, root, CXE_CORR_F_TEXT2, text2, length2);
  if (rc == 0 && !outbound && length3) rc = corr_add_field(pool.pool, root, CXE_CORR_F_TEXT3, text3, length3);
  if (rc == 0) rc = corr_add_num(pool.pool, root, CXE_CORR_F_MSGPTR, h->msgRecord);
  if (rc == 0) {
    uint32_t recno = h->reserved;
    rc = TmbRecordAdd(corr_db(ctx), 0, CXE_CORR_CONTAINER, &recno, root, 0);
    if (rc == 0) {
      h->reserved = h->nextFree++;
    } else if (rc == QM_DB_DUPKEY) {
      corr_log(ctx, 2, STR_CORR_FGN_EXISTS);
    } else {
      corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, rc);
    }
  }
  corr_log_memory(ctx, rc);
  return trace(rc);
}

QmRc end(CxeCtx* ctx, CxeCorrHandle** holder, int commit, const char* name) {
  if (!holder || !*holder) return 0;
  CorrTrace trace(ctx, name);
  CxeCorrHandle* h = *holder;
  *holder = nullptr;
  QmRc rc = commit ? TmbTransCommit(h->trans) : TmbTransAbort(h->trans);
  if (rc) corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, rc);
  _QmmmFree(h);
  return trace(rc);
}

}  // namespace

QmRc CxeCorrOutBeg(CxeCtx* ctx, CxeCorrHandle** holder) { return beg(ctx, holder, true, "CxeCorrOutBeg"); }

QmRc CxeCorrOutAddRecip(CxeCtx* ctx, CxeCorrHandle* handle, uint16_t dest, uint16_t user, const void* address,
                        uint16_t length) {
  return add_recip(ctx, handle, dest, user, address, length, true, "CxeCorrOutAddRecip");
}

QmRc CxeCorrOutAddPassAddr(CxeCtx* ctx, CxeCorrHandle* handle, const void* address, uint16_t length) {
  if (!corr_guard(ctx)) return 0;
  CorrTrace trace(ctx, "CxeCorrOutAddPassAddr");
  const uint16_t cls = ctx->msg.msgClass;
  if (!handle || cls == CXE_CLASS_STATUS || cls == CXE_CLASS_ADMIN_OTHER) return trace(0);
  QmdlList* list = nullptr;
  QmRc rc = 0;
  for (void* e = recip_list_first(ctx, &list); e; e = recip_list_next(list)) {
    const auto* elem = static_cast<const CxeRecipElem*>(e);
    if (rc == 0 && elem->state == CXE_RECIP_PASS_GROUP)
      rc = CxeCorrOutAddRecip(ctx, handle, elem->index, 0, address, length);
    _QmmmFree(e);
    if (rc) break;
  }
  return trace(rc);
}

QmRc CxeCorrOutAddFgnMsgId(CxeCtx* ctx, CxeCorrHandle* handle, const void* id, uint16_t length) {
  return add_fgn(ctx, handle, id, length, nullptr, 0, nullptr, 0, true, "CxeCorrOutAddFgnMsgId");
}

QmRc CxeCorrOutEnd(CxeCtx* ctx, CxeCorrHandle** holder, int commit) {
  return end(ctx, holder, commit, "CxeCorrOutEnd");
}

QmRc CxeCorrInBeg(CxeCtx* ctx, CxeCorrHandle** holder) { return beg(ctx, holder, false, "CxeCorrInBeg"); }

QmRc CxeCorrInAddRecip(CxeCtx* ctx, CxeCorrHandle* handle, uint16_t dest, uint16_t user, const void* address,
                       uint16_t length) {
  return add_recip(ctx, handle, dest, user, address, length, false, "CxeCorrInAddRecip");
}

QmRc CxeCorrInAddFgnMsgId(CxeCtx* ctx, CxeCorrHandle* handle, const void* id, uint16_t length, const void* text2,
                          uint16_t length2, const void* text3, uint16_t length3) {
  return add_fgn(ctx, handle, id, length, text2, length2, text3, length3, false, "CxeCorrInAddFgnMsgId");
}

QmRc CxeCorrInEnd(CxeCtx* ctx, CxeCorrHandle** holder, int commit) {
  return end(ctx, holder, commit, "CxeCorrInEnd");
}
