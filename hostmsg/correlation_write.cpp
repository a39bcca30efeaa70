// Recording a message in the correlation store: its message record (one
// store transaction per message), the recipients and foreign id of each
// copy, and the end that commits or aborts.
#include <cstring>
#include <memory>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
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

void keep_user_id(void* arg, uint16_t dest, uint16_t user, const uint16_t* name) {
  auto* ids = static_cast<std::unordered_map<uint32_t, CorrPending::UserId>*>(arg);
  auto [it, fresh] = ids->try_emplace(static_cast<uint32_t>(dest) << 16 | user);
  if (!fresh || !name) return;  // the first user of a number is the one a lookup finds
  it->second.named = true;
  it->second.name.assign(name, name + ws6Units(name) + 1);
}

// The recipient's host user id (null when the directory has none), looked
// up once for the whole message.
QmRc out_user_id(CxeCtx* ctx, CorrPending* p, uint16_t dest, uint16_t user, uint16_t** user_id) {
  *user_id = nullptr;
  if (p->usersRead == 0) p->usersRead = CxeEachOutUser(ctx, keep_user_id, &p->userIds) == 0 ? 1 : 2;
  if (p->usersRead != 1) return CxeFindOutUserId(ctx, dest, user, user_id);
  const auto it = p->userIds.find(static_cast<uint32_t>(dest) << 16 | user);
  if (it == p->userIds.end() || !it->second.named) return CXE_NOT_FOUND;
  const std::vector<uint16_t>& name = it->second.name;
  *user_id = static_cast<uint16_t*>(_QmmmAlloc(name.size() * 2));
  if (!*user_id) return CXE_OUT_OF_MEMORY;
  std::memcpy(*user_id, name.data(), name.size() * 2);
  return 0;
}

void drop_handle(CxeCorrHandle** holder) {
  CxeCorrHandle* h = *holder;
  *holder = nullptr;
  if (!h) return;
  std::unique_ptr<CorrPending> owned(h->pending);  // nothing of the message was written
  _QmmmFree(h);
}

// Beg of either direction: builds the message record; the store is not
// touched but to see whether an inbound message is recorded already.
QmRc begin_message(CxeCtx* ctx, CxeCorrHandle** holder, bool outbound) {
  const CxeCurrentMsg& m = ctx->msg;
  if (outbound && (m.msgClass == CXE_CLASS_STATUS || m.msgClass == CXE_CLASS_ADMIN_OTHER)) return 0;
  auto p = std::make_unique<CorrPending>();
  p->outbound = outbound;
  if (QmRc rc = p->pool.init(CORR_PENDING_POOL_BLOCK)) return rc;
  GedPool* pool = p->pool.pool;
  GedNode* root = GedNodeCreate(pool, CXE_CORR_REC_MESSAGE);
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
    if (QmRc rc = add_mapped(pool, root, m.envelope, OUT_ENVELOPE_MAP)) return rc;
    if (QmRc rc = add_mapped(pool, root, m.message, OUT_MESSAGE_MAP)) return rc;
  } else if (QmRc rc = add_mapped(pool, root, m.message, IN_MAP)) {
    return rc;
  }
  if (QmRc rc = corr_add_field(pool, root, CXE_CORR_F_DIRECTION, direction,
                               static_cast<uint32_t>(std::strlen(direction))))
    return rc;
  if (QmRc rc = corr_add_num(pool, root, CXE_CORR_F_CREATED, static_cast<uint32_t>(CxClockNowUtc()))) return rc;
  p->message = root;
  if (!outbound) {
    // A message recorded already is refused here, as its insert at End would
    // be; a peer recording it meanwhile is caught by that insert.
    CorrRops rops;
    if (QmRc rc = rops.init(512)) return rc;
    uint32_t found = 0;
    const QmRc rc = corr_find_message(ctx, CXE_CORR_IN, rops.rops, &found, true);
    if (rc == 0) {
      corr_log(ctx, 2, STR_CORR_IN_EXISTS);
      return QM_DB_DUPKEY;
    }
    if (rc != CXE_NOT_FOUND) return rc;
  }
  auto* h = static_cast<CxeCorrHandle*>(_QmmmAlloc(sizeof(CxeCorrHandle)));
  if (!h) return CXE_OUT_OF_MEMORY;
  h->pending = p.release();
  *holder = h;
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
  CorrPending* p = h->pending;
  GedPool* pool = p->pool.pool;
  GedNode* root = GedNodeCreate(pool, CXE_CORR_REC_RECIPIENT);
  QmRc rc = root ? 0 : CXE_OUT_OF_MEMORY;
  if (rc == 0 && length) rc = corr_add_field(pool, root, CXE_CORR_F_ADDRESS, address, length);
  if (rc == 0) rc = corr_add_num(pool, root, CXE_CORR_F_DEST, dest);
  if (rc == 0) rc = corr_add_num(pool, root, CXE_CORR_F_USERNO, user);
  uint16_t* user_id = nullptr;
  if (rc == 0) {
    // A recipient the directory does not know is stored without its id.
    const QmRc found =
        outbound ? out_user_id(ctx, p, dest, user, &user_id) : get_collected_user(ctx, dest, user, &user_id);
    if (found == 0 && user_id) rc = corr_add_field(pool, root, CXE_CORR_F_USERID, user_id, 0);
  }
  _QmmmFree(user_id);
  if (rc == 0) p->rows.push_back({CXE_CORR_REC_RECIPIENT, root});
  corr_log_memory(ctx, rc);
  return trace(rc);
}

QmRc add_fgn(CxeCtx* ctx, CxeCorrHandle* h, const void* id, uint16_t length, const void* text2, uint16_t length2,
             const void* text3, uint16_t length3, bool outbound, const char* name) {
  if (!corr_guard(ctx)) return 0;
  CorrTrace trace(ctx, name);
  if (!h) return trace(0);
  CorrPending* p = h->pending;
  GedPool* pool = p->pool.pool;
  GedNode* root = GedNodeCreate(pool, CXE_CORR_REC_FOREIGN);
  const char* direction = outbound ? CXE_CORR_OUT : CXE_CORR_IN;
  QmRc rc = root ? 0 : CXE_OUT_OF_MEMORY;
  if (rc == 0 && length) rc = corr_add_field(pool, root, CXE_CORR_F_FGNID, id, length);
  if (rc == 0)
    rc =
        corr_add_field(pool, root, CXE_CORR_F_DIRECTION, direction, static_cast<uint32_t>(std::strlen(direction)));
  if (rc == 0 && !outbound && length2) rc = corr_add_field(pool, root, CXE_CORR_F_TEXT2, text2, length2);
  if (rc == 0 && !outbound && length3) rc = corr_add_field(pool, root, CXE_CORR_F_TEXT3, text3, length3);
  if (rc == 0) p->rows.push_back({CXE_CORR_REC_FOREIGN, root});
  corr_log_memory(ctx, rc);
  return trace(rc);
}

// Adds one gathered record with its pointer (the record's last field, as it
// always was) under that number (0: the number the store gives next).
QmRc add_row(CxeCtx* ctx, CorrPending* p, const CorrPending::Row& row, uint32_t pointer, uint32_t* recno) {
  const bool foreign = row.kind == CXE_CORR_REC_FOREIGN;
  QmRc rc = corr_add_num(p->pool.pool, row.root, foreign ? CXE_CORR_F_MSGPTR : CXE_CORR_F_FGNPTR, pointer);
  if (rc) return rc;
  rc = TmbRecordAdd(corr_db(ctx), 0, CXE_CORR_CONTAINER, recno, row.root, 0);
  if (rc == QM_DB_DUPKEY && foreign) {
    corr_log(ctx, 2, STR_CORR_FGN_EXISTS);
  } else if (rc) {
    corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, rc);
  }
  return rc;
}

// Writes the gathered records inside the open transaction, numbered as the
// store gives them: the message record, then for each copy its foreign-id
// record, its recipients on the numbers after it. A message converted again
// joins its record, and its first copy takes the number the store gives
// next.
QmRc write_pending(CxeCtx* ctx, CorrPending* p) {
  uint32_t msg_record = 0;
  QmRc rc = TmbRecordAdd(corr_db(ctx), 0, CXE_CORR_CONTAINER, &msg_record, p->message, 0);
  uint32_t reserved = msg_record + 1;
  bool numbered = true;
  if (rc == QM_DB_DUPKEY && p->outbound) {
    rc = CxeCorrQmoDrnFromQmMsg(ctx, CXE_CORR_OUT, &msg_record, nullptr);
    if (rc) corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, rc);
    numbered = false;
  } else if (rc == QM_DB_DUPKEY) {
    corr_log(ctx, 2, STR_CORR_IN_EXISTS);
  } else if (rc) {
    corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, rc);
  }
  if (rc) return rc;
  const std::vector<CorrPending::Row>& rows = p->rows;
  for (size_t first = 0; first < rows.size();) {
    // One copy: its recipients, then its foreign id (none after the last).
    size_t id = first;
    while (id < rows.size() && rows[id].kind != CXE_CORR_REC_FOREIGN) ++id;
    const bool has_id = id < rows.size();
    if (has_id) {
      uint32_t recno = numbered ? reserved : 0;
      if ((rc = add_row(ctx, p, rows[id], msg_record, &recno))) return rc;
      reserved = recno;
    } else if (!numbered && (rc = CxeCorrGetHighDrn(ctx, &reserved))) {
      corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, rc);
      return rc;
    }
    numbered = true;
    uint32_t next_free = reserved + 1;
    for (size_t i = first; i < id; ++i) {
      uint32_t recno = next_free++;
      if ((rc = add_row(ctx, p, rows[i], reserved, &recno))) return rc;
    }
    reserved = next_free;
    first = has_id ? id + 1 : id;
  }
  return 0;
}

QmRc end(CxeCtx* ctx, CxeCorrHandle** holder, int commit, const char* name) {
  if (!holder || !*holder) return 0;
  CorrTrace trace(ctx, name);
  CxeCorrHandle* h = *holder;
  QmRc rc = 0;
  if (commit && corr_guard(ctx)) {
    CorrWriteTurn turn;
    TmbTrans* trans = nullptr;
    rc = turn.take(ctx);
    if (rc == 0) rc = corr_trans_begin(ctx, &trans);
    if (rc) {
      corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, rc);
    } else if ((rc = write_pending(ctx, h->pending)) != 0) {
      (void)TmbTransAbort(trans);  // the failure is the answer; nothing of the message stays
    } else if ((rc = TmbTransCommit(trans)) != 0) {
      corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, rc);
    }
  }
  corr_log_memory(ctx, rc);
  drop_handle(holder);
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
