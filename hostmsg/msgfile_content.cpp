// Reading a taken host message: the envelope (recipients, hop count,
// origin), the message record or the status record, the class, the
// status-level filter and the last try.
#include <cstring>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmcom.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "hostmsg/addr.h"
#include "hostmsg/adminmail.h"
#include "hostmsg/delay.h"
#include "hostmsg/links.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/msgfile_private.h"
#include "hostmsg/status.h"
#include "services/snmp/snmp.h"
#include "tolvane_strings.h"

namespace {

// Transport destination types.
constexpr uint16_t DEST_ORDINARY = 100;
constexpr uint16_t DEST_ADMIN = 200;
constexpr uint16_t DEST_FLAGGED = 0x8000;
// Read flags of the body: forks into work files, and on the last try.
constexpr unsigned READ_FLAGS = 0x4502;
constexpr unsigned READ_FLAGS_LAST_TRY = 0x142;
// An item of this type is passed over.
constexpr uint32_t ITEM_TYPE_SKIPPED = 135;
constexpr uint16_t ITEM_KIND_STATUS_A = 156;
constexpr uint16_t ITEM_KIND_STATUS_B = 159;

const QmfField* text_field(const QmfField* rec, uint16_t id) {
  const QmfField* f = QmfLocateField(id, rec);
  if (!f || (f->vkind != QMF_BLOCK && f->vkind != QMF_REF) || !f->value.p) return nullptr;
  return f;
}

// Units of a host 16-bit text field (without terminator), within its block.
size_t units_of(const QmfField* f) {
  if (!f) return 0;
  const auto* w = static_cast<const uint16_t*>(f->value.p);
  const size_t limit = f->vkind == QMF_BLOCK ? _QmmmSize(f->value.p) / 2 : f->length / 2 + 1;
  size_t n = 0;
  while (n < limit && w[n]) ++n;
  return n;
}

// Units of an element list field up to and including its last element's
// terminator, within its block.
size_t list_units_of(const QmfField* f) {
  if (!f) return 0;
  const auto* w = static_cast<const uint16_t*>(f->value.p);
  const size_t limit = f->vkind == QMF_BLOCK ? _QmmmSize(f->value.p) / 2 : f->length / 2;
  size_t n = 0;
  while (n < limit && w[n]) {
    while (n < limit && w[n]) ++n;
    if (n < limit) ++n;  // the element's terminator
  }
  return n;
}

// A recipient element in a block sized for its three texts.
QmRc insert_recipient(QmdlList* list, const QmfField* r) {
  const QmfField* idx = QmfLocateField(3001, r);
  const QmfField* dom = text_field(r, 3004);
  const QmfField* po = text_field(r, 3003);
  const QmfField* addr = text_field(r, 3002);
  const size_t nd = units_of(dom), np = units_of(po), na = list_units_of(addr);
  // index, state, domain + 0, post office + 0, address list + its end.
  const size_t units = 2 + nd + 1 + np + 1 + (na ? na : 1) + 1;
  if (units * 2 > QMDL_ELEMENT_MAX) return CXE_OUT_OF_MEMORY;
  auto* e = static_cast<uint16_t*>(_QmmmAlloc(units * 2));
  if (!e) return CXE_OUT_OF_MEMORY;
  std::memset(e, 0, units * 2);
  e[0] = idx && idx->vkind == QMF_NUM ? static_cast<uint16_t>(idx->value.u & 0xFFFF) : 0;
  e[1] = CXE_RECIP_OPEN;
  uint16_t* p = e + 2;
  if (nd) std::memcpy(p, dom->value.p, nd * 2);
  p += nd + 1;
  if (np) std::memcpy(p, po->value.p, np * 2);
  p += np + 1;
  if (na) std::memcpy(p, addr->value.p, na * 2);
  const QmRc rc = QmdlInsert(list, 0, units * 2, e);
  _QmmmFree(e);
  return rc ? CXE_OUT_OF_MEMORY : 0;
}

QmRc add_text_copy(QmfField** rec, uint16_t id, const uint16_t* w, uint16_t bytes) {
  if (!w) return 0;
  return QmfAddFieldCopy(rec, id, static_cast<uint16_t>(bytes + 2), 0, 0, w) ? CXE_OUT_OF_MEMORY : 0;
}

// Steps 2-4: the envelope record. *gateway_r is set when a recipient of an
// administration message is the gateway.
QmRc read_envelope(CxeCtx* ctx, MtMsg msg, uint16_t type, bool* gateway_r, MtOriginInfo* origin) {
  CxeCurrentMsg& m = ctx->msg;
  *gateway_r = false;
  QmdlList* list = nullptr;
  if (QmdlListCreate(&list, 30, 1, recip_list_cmp)) return CXE_OUT_OF_MEMORY;
  QmRc rc = 0;
  (void)mt_MsgRewindRecipients(msg);  // a fresh message starts at its first recipient
  for (;;) {
    QmfField* r = nullptr;
    if (mt_MsgGetRecipientQMF(msg, &r) != 0) break;
    rc = insert_recipient(list, r);
    if (rc == 0 && type == DEST_ADMIN && !*gateway_r && recip_is_gateway(ctx, r)) *gateway_r = true;
    mt_FreeRecipientQMF(r);
    if (rc) break;
  }
  QmfField* env = nullptr;
  if (rc == 0 && QmfAddFieldObject(&env, CXE_FLD_RECIPIENTS, 0, 0, QmdlObject(list)) != 0) rc = CXE_OUT_OF_MEMORY;
  if (rc) {
    QmdlDestroy(&list);
    QmfFreeField(env);
    return rc;
  }
  uint16_t hops = 0;
  if (mt_MsgGetLifeCount(msg, &hops) == 0 && QmfAddFieldNum(&env, CXE_FLD_LIFE_COUNT, 1, 0, hops, 2) != 0)
    rc = CXE_OUT_OF_MEMORY;
  *origin = MtOriginInfo{};
  if (rc == 0 && mt_MsgGetOriginInfo(msg, origin) == 0) {
    const MtOriginInfo& o = *origin;
    if (o.flags & MT_ORIGIN_TEXT) rc = add_text_copy(&env, CXE_FLD_ORIGIN_TEXT, o.text, QmWS6StrLen(o.text));
    if (rc == 0 && (o.flags & MT_ORIGIN_ROUTE) && o.route)
      rc = add_text_copy(&env, CXE_FLD_104_FOREIGN, o.route, Qmes6StrLen(o.route));
    if (rc == 0 && (o.flags & MT_ORIGIN_PO)) rc = add_text_copy(&env, CXE_FLD_110_PO, o.po, QmWS6StrLen(o.po));
    if (rc == 0 && (o.flags & MT_ORIGIN_DOMAIN))
      rc = add_text_copy(&env, CXE_FLD_107_DOMAIN, o.domain, QmWS6StrLen(o.domain));
    if (rc == 0 && (o.flags & MT_ORIGIN_MSGID))
      rc = add_text_copy(&env, CXE_FLD_111_MSGID, o.msg_id, QmWS6StrLen(o.msg_id));
    if (rc == 0 && (o.flags & MT_ORIGIN_N109) && QmfAddFieldNum(&env, CXE_FLD_109, 1, 0, o.number109, 2))
      rc = CXE_OUT_OF_MEMORY;
    if (rc == 0 && (o.flags & MT_ORIGIN_N106) && QmfAddFieldNum(&env, CXE_FLD_106, 1, 0, o.number106, 2))
      rc = CXE_OUT_OF_MEMORY;
  }
  m.envelope = env;  // owned by the current message from here on, also on failure
  return rc;
}

// Step 6: the record of a status message; CXE_OK_NO_FILES when its origin
// gives no status word.
QmRc read_status(CxeCtx* ctx, const MtOriginInfo& o, uint32_t* bits) {
  CxeCurrentMsg& m = ctx->msg;
  *bits = CXE_STATUS_TAKEN;
  QmfField* rec = nullptr;
  if (QmfAddFieldNum(&rec, CXE_FLD_131_STATUS, 1, 0, CXE_STATUS_TAKEN, 2)) return CXE_OUT_OF_MEMORY;
  m.message = rec;
  if (!(o.flags & MT_ORIGIN_W72) || o.word72 == 0) return CXE_OK_NO_FILES;
  if (QmfAddFieldNum(&m.message, CXE_FLD_76_CLASS, 1, 0, 0, 4) ||
      QmfAddFieldNum(&m.message, CXE_FLD_72_DEST_NO, 1, 0, o.word72, 2))
    return CXE_OUT_OF_MEMORY;
  if ((o.flags & MT_ORIGIN_MSGID) && o.msg_id) {
    const size_t room = QmWS6StrLen(o.msg_id) + 10u;
    auto* native = static_cast<char*>(_QmmmAlloc(room));
    if (!native) return CXE_OUT_OF_MEMORY;
    uint16_t in = static_cast<uint16_t>(QmWS6StrLen(o.msg_id) + 2);
    uint16_t out = static_cast<uint16_t>(room);
    QmRc rc = QmxltW6ToNative(o.msg_id, &in, native, &out);
    if (rc == 0 && QmfAddFieldBlock(&m.message, CXE_FLD_111_MSGID, out, 1, 0, native)) rc = CXE_OUT_OF_MEMORY;
    if (rc) {
      _QmmmFree(native);
      return CXE_OUT_OF_MEMORY;
    }
  }
  if ((o.flags & MT_ORIGIN_N109) && QmfAddFieldNum(&m.message, CXE_FLD_109, 1, 0, o.number109, 2))
    return CXE_OUT_OF_MEMORY;
  if ((o.flags & MT_ORIGIN_N106) && QmfAddFieldNum(&m.message, CXE_FLD_106, 1, 0, o.number106, 2))
    return CXE_OUT_OF_MEMORY;
  return 0;
}

void drop_if_zero(QmfField* rec, uint16_t id) {
  QmfField* f = QmfLocateField(id, rec);
  if (f && f->vkind == QMF_NUM && f->value.u == 0) f->id = QMF_DROPPED;
}

// Sets the open message aside as a problem file and closes it as done: a
// held message is its hold file (copied as it is), any other is written
// into a new work file first. 0 or the failing step's code, logged.
QmRc give_up(CxeCtx* ctx) {
  CxeCurrentMsg& m = ctx->msg;
  QmRc rc = 0;
  if (m.fromHold) {
    rc = CxeProblemFile(ctx, nullptr, nullptr, m.holdPath, 0);  // the close deletes it
  } else {
    char dir[CXE_PATH_MAX];
    char path[CXE_PATH_MAX];
    rc = CxeGetWorkDir(ctx, dir);
    if (rc == 0) rc = cxe_msg_write_unique(ctx, dir, m.transportMsg, path);
    if (rc == 0) rc = CxeProblemFile(ctx, nullptr, nullptr, path, 1);
  }
  if (rc) {
    cxe_log_file_error(ctx, rc);
    return rc;  // the message stays where it was
  }
  CxeCloseMsgFile(ctx, nullptr, 1);
  return 0;
}

// Step 7 for type 100: the body read through the encoder. A read failure
// ends the message here.
QmRc read_body(CxeCtx* ctx, uint32_t* bits, bool* handled) {
  CxeState* s = ctx->state;
  CxeCurrentMsg& m = ctx->msg;
  *handled = false;
  char work[CXE_PATH_MAX];
  QmRc rc = CxeGetWorkDir(ctx, work);
  if (rc) return rc;
  QmcomEnv* env = nullptr;
  QmcomSession* session = nullptr;
  QmcomMessage* encoded = nullptr;
  QmfField* rec = nullptr;
  uint16_t kind = 0;
  rc = QmcomInit(QMCOM_READ, &env);
  if (rc == 0) rc = QmcomOpen(env, 0, &session);
  if (rc == 0) rc = QmcomConfigureMessage(&encoded, QMCOM_CONFIG_MESSAGE, static_cast<MtMsg>(m.transportMsg));
  if (rc == 0) rc = QmcomBegin(session);
  for (int items = 0; rc == 0; ++items) {
    rc = QmeTransReadTransEcl(0, encoded, work, m.lastTry ? READ_FLAGS_LAST_TRY : READ_FLAGS, &rec, &kind, 0);
    if (rc) break;
    const QmfField* type = QmfLocateField(CXE_FLD_ITEM_TYPE, rec);
    if (!type || type->vkind != QMF_NUM || type->value.u != ITEM_TYPE_SKIPPED) break;
    char buffer[CXE_PATH_MAX];
    att_delete_files(ctx, rec, buffer);
    QmfFreeField(rec);
    rec = nullptr;
  }
  if (encoded) (void)QmcomConfigureMessage(&encoded, QMCOM_CONFIG_MESSAGE, nullptr);  // only frees
  if (session) {
    (void)QmcomAbort(session);  // nothing is pending after a read
    (void)QmcomClose(session);  // only frees
  }
  if (env) (void)QmcomExit(env);  // only frees
  if (rc) {
    const QmRc result = rc == QM_MT_BODY_UNREADABLE ? static_cast<QmRc>(CXE_NO_FILES) : rc;
    (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_MSG_BODY_UNREADABLE));
    if (QmRc step = give_up(ctx)) return step;  // logged; the message is deferred
    *handled = true;
    cxe_log_file_error(ctx, result);
    return result;
  }
  m.message = rec;
  const QmfField* f3 = QmfLocateField(CXE_FLD_STATUS_BLOCK, rec);
  if ((kind == ITEM_KIND_STATUS_A || kind == ITEM_KIND_STATUS_B) && f3) {
    if ((f3->vkind != QMF_BLOCK && f3->vkind != QMF_REF) || !f3->value.p || f3->length < 8)
      return CXE_OUT_OF_MEMORY;
    std::memcpy(bits, static_cast<const unsigned char*>(f3->value.p) + 4, 4);
  } else {
    (void)read_field76_level(rec, &m.msgClass);  // always 0
  }
  if ((rc = att_resolve_files(ctx, m.message, work))) return rc;
  drop_if_zero(m.message, CXE_FLD_55);
  drop_if_zero(m.message, CXE_FLD_DELAY);
  return 0;
}

// Step 8: the status-level filter and the class of a status message.
QmRc filter_status(CxeCtx* ctx, uint32_t bits, bool* closed) {
  CxeState* s = ctx->state;
  *closed = false;
  const uint16_t level = s->config.statusLevel;
  if (cxe_status_level_filter(level, bits) == 0) {
    static constexpr uint32_t LEVEL_NAMES[4] = {STR_STATUS_LEVEL_0, STR_STATUS_LEVEL_1, STR_STATUS_LEVEL_2,
                                                STR_STATUS_LEVEL_3};
    (void)CxeLogMsg(ctx, 1, cxe_string(s->strings, STR_STATUS_DROPPED),
                    cxe_string(s->strings, LEVEL_NAMES[level < 4 ? level : 3]));
    CxeCloseMsgFile(ctx, nullptr, 1);
    *closed = true;
    return CXE_OK_NO_FILES;
  }
  if (!ctx->msg.envelope) return CXE_OK_NO_FILES;
  QmdlList* list = nullptr;
  void* first = recip_list_first(ctx, &list);
  if (!first) return CXE_ARGUMENT_ERROR;
  uint8_t kind = 0;
  const QmRc rc = g_ident_dest(ctx, &first, &kind, nullptr, nullptr, nullptr);
  _QmmmFree(first);
  if (rc) return rc;
  if (kind & 0x01) {
    ctx->msg.msgClass = CXE_CLASS_STATUS;
  } else if (s->desc.acceptClass8 == 1) {
    ctx->msg.msgClass = CXE_CLASS_STATUS_OTHER;
  } else {
    return CXE_OK_NO_FILES;
  }
  return 0;
}

}  // namespace

QmRc CxeOpenMsgContent(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  CxeCurrentMsg& m = ctx->msg;
  m.envelope = nullptr;
  m.message = nullptr;
  if (!m.transportMsg) return CXE_NO_FILES;
  MtMsg msg = static_cast<MtMsg>(m.transportMsg);
  MtDestInfo dest{};
  QmRc rc = mt_MsgGetDestInfo(msg, &dest);
  if (dest.block) _QmmmFree(dest.block);
  const uint16_t type = rc == 0 ? dest.type : 0;
  bool to_gateway = false;
  MtOriginInfo origin{};
  if (rc == 0) rc = read_envelope(ctx, msg, type, &to_gateway, &origin);
  uint32_t bits = 0;
  bool handled = false;  // the message was ended here
  uint16_t status_word = 0;
  if (rc == 0 && to_gateway) {
    m.msgClass = CXE_CLASS_ADMIN;
  } else if (rc == 0 && mt_MsgGetStatusXTD(msg, &status_word, 0, 0, 0) == 0 && status_word > 1) {
    rc = read_status(ctx, origin, &bits);
  } else if (rc == 0 && type == DEST_ORDINARY) {
    rc = read_body(ctx, &bits, &handled);
  } else if (rc == 0 && (type & DEST_FLAGGED)) {
    m.msgClass = CXE_CLASS_FLAGGED_DEST;
  } else if (rc == 0 && type == DEST_ADMIN) {
    m.msgClass = CXE_CLASS_ADMIN_OTHER;
  }
  if (origin.block) _QmmmFree(origin.block);
  if (rc == 0 && bits && m.msgClass != CXE_CLASS_ADMIN) rc = filter_status(ctx, bits, &handled);
  if (rc == 0 && m.lastTry && m.msgClass != CXE_CLASS_ADMIN) {
    (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_LAST_TRY));
    if (!bits) (void)CxeRetMsgStatus(ctx, CXE_STATUS_GIVEN_UP, cxe_string(s->strings, STR_LAST_TRY_STATUS));
    rc = give_up(ctx);
    if (rc == 0) {
      rc = CXE_OK_NO_FILES;
      handled = true;
    }
  }
  if (rc == 0 && m.message && s->desc.useSnmp && s->stats.set.sizeOutThreshold) {
    uint32_t total = 0;
    if (att_total_size(ctx, m.message, 0, &total) == 0 && total > s->stats.set.sizeOutThreshold)
      SnmpSendTrap(SNMP_TRAP_OUTBOUND_SIZE, total, s->stats.set.sizeOutThreshold);
  }
  if (rc == 0 && !m.message) {
    m.message = QmfAllocFields(0);
    if (!m.message) rc = CXE_OUT_OF_MEMORY;
  }
  if (rc == CXE_OK_NO_FILES && !handled && m.transportMsg) {
    // Nothing to do for it: done, not deferred into the held queue.
    CxeCloseMsgFile(ctx, nullptr, 1);
  } else if (rc != 0 && m.transportMsg && !handled) {
    m.deferSeconds = 0;
    if (m.deferExtra) _QmmmFree(m.deferExtra);
    m.deferExtra = nullptr;
    if (CxeDeferMessage(ctx) != 0) CxeCloseMsgFile(ctx, nullptr, 0);
  }
  if (rc == CXE_OUT_OF_MEMORY) {
    (void)CxeLogMsg(ctx, 3, cxe_string(s->strings, STR_NO_DIRECTORY));
  } else if (rc != 0 && rc != CXE_NO_FILES && rc != CXE_OK_NO_FILES) {
    (void)CxeLogMsg(ctx, 1, cxe_string(s->strings, STR_MSG_FILE_FAILED), static_cast<uint32_t>(rc));
  }
  return rc;
}
