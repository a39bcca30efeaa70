// Creating host status messages: the status about a recipient of the
// current message, the statuses for the recipients of an earlier outbound
// message whose Internet delivery failed, and the writing and sending of one
// status message to the host sender's post office.
#include <algorithm>
#include <cstring>

#include "cxenv1a/exports.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmcom.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "cxenv1a/tmb.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/trace.h"
#include "hostmsg/addr.h"
#include "hostmsg/correlation.h"
#include "hostmsg/inaddr.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/status.h"
#include "hostmsg/status_private.h"
#include "tolvane_strings.h"

namespace {

// The smallest size of a status block. With 12 bytes of numbers in front and one NUL behind, texts
// of up to 32 bytes fit without making the block longer.
constexpr size_t STATUS_BLOCK_BYTES = 45;
// The status block: u32 time, u32 bits, u32 text handle (always 0: an
// address of this process means nothing to the host that reads the message),
// then the text itself with its NUL. A text longer than the 45 bytes leave
// room for makes the block longer; readers look only at the first words.
constexpr size_t STATUS_TEXT_AT = 12;
// Field lengths are 16 bits wide. The longest text kept is 65522 bytes, so that 12 + 65522 + 1 is
// exactly 65535 and the cast to uint16_t in build_record loses nothing; a longer text is cut.
constexpr size_t STATUS_TEXT_MAX = 0xFFFF - STATUS_TEXT_AT - 1;
// Only the first two bytes are filled, with one of the item kinds below; the rest stay zero.
constexpr size_t ITEM_KIND_BLOCK_BYTES = 13;
constexpr uint16_t ITEM_KIND_STATUS = 156;
constexpr uint16_t ITEM_KIND_USER_STATUS = 159;
constexpr unsigned WRITE_FLAGS = 0x4412;
// The parts of MtOriginInfo that address_message fills. The message-id bit is taken out again
// there when the identity has no id.
constexpr uint32_t ORIGIN_FLAGS = MT_ORIGIN_TEXT | MT_ORIGIN_PO | MT_ORIGIN_DOMAIN | MT_ORIGIN_MSGID |
                                  MT_ORIGIN_N109 | MT_ORIGIN_N106 | MT_ORIGIN_W72;  // 0xFD
// The identity stores its offsets in 16 bits, so the text area is kept small enough for each
// offset to survive the cast in identity_of_current.
constexpr size_t IDENTITY_AREA_MAX = 0xFFFE;

// Bits a status-request flag lets through.
constexpr uint32_t ALWAYS_ALLOWED = 0x0A802008;
// One row lets its bits through when the request has at least one of the row's flags.
struct FlagBits {
  uint8_t flags;
  uint32_t bits;
};
// The rows add up. Flags 0x09 match the first and third rows, so ALWAYS_ALLOWED 0x0A802008 grows
// to 0x0AC16088. Either bit of 0x06 is enough for 0x20.
constexpr FlagBits REQUEST_FLAGS[] = {{0x01, 0x400080}, {0x06, 0x20}, {0x08, 0x14000}};

const uint16_t* text16(const CxeMsgIdentity* id, uint16_t offset) {
  return static_cast<const uint16_t*>(cxe_identity_text(id, offset));
}

// Null comes back both for a null source and for a failed allocation, so a caller must compare
// with the source to tell the two apart, as add_sender_packets does.
uint16_t* dup16(const uint16_t* t) {
  if (!t) return nullptr;
  const size_t bytes = static_cast<size_t>(ws6_len(t)) * 2 + 2;
  auto* c = static_cast<uint16_t*>(_QmmmAlloc(bytes));
  if (c) std::memcpy(c, t, bytes);
  return c;
}

// Copies the whole list with its closing empty element; null has the same two meanings as in
// dup16.
uint16_t* dup_list(const uint16_t* list) {
  if (!list) return nullptr;
  const size_t bytes = static_cast<size_t>(ws6_list_len(list)) * 2 + 2;
  auto* c = static_cast<uint16_t*>(_QmmmAlloc(bytes));
  if (c) std::memcpy(c, list, bytes);
  return c;
}

// The status record, field by field.
QmRc build_record(CxeCtx* ctx, const CxeMsgIdentity* id, uint16_t dest, uint16_t user, uint16_t** user_id,
                  uint32_t bits, const char* text, uint32_t time, uint32_t extra, QmfField** rec) {
  (void)ctx;
  // Each add runs only while rc is 0. After a failure the fields added so far stay in *rec, and
  // GenerateStatus frees them.
  QmRc rc = 0;
  if (extra) rc = QmfAddFieldNum(rec, 47, 7, 0, extra, 4);
  if (rc == 0) rc = QmfAddFieldNum(rec, 76, 7, 0, 1, 4);
  const char* msg_id = static_cast<const char*>(cxe_identity_text(id, id->msgIdOffset));
  if (rc == 0 && msg_id) rc = add_native_field(rec, CXE_FLD_111_MSGID, 7, msg_id);
  if (rc == 0) rc = QmfAddFieldNum(rec, CXE_FLD_109, 7, 0, id->number109, 2);
  // The presence mark keeps a message without field 32 apart from one whose field 32 is 0; only
  // the second gets the field here.
  if (rc == 0 && id->ruleFlagsPresent == 1) rc = QmfAddFieldNum(rec, 32, 7, 0, id->ruleFlags, 1);
  if (rc == 0) rc = QmfAddFieldNum(rec, CXE_FLD_106, 7, 0, id->number106, 2);
  if (rc == 0) rc = QmfAddFieldNum(rec, CXE_FLD_72_DEST_NO, 7, 0, dest, 2);
  if (rc == 0 && user) rc = QmfAddFieldNum(rec, 129, 7, 0, user, 2);
  if (rc == 0 && user_id && *user_id) {
    // The record takes the text over.
    rc = QmfAddFieldBlock(rec, 128, static_cast<uint16_t>(ws6_len(*user_id) * 2), 7, 0, *user_id);
    // Cleared only after a successful add. On failure the caller still owns the id, and since
    // callers free their variable afterwards in either case, leaving the pointer set here would
    // free the block twice.
    if (rc == 0) *user_id = nullptr;
  }
  if (rc == 0) rc = QmfAddFieldNum(rec, CXE_FLD_131_STATUS, 5, 0, 0, 4);
  if (rc == 0) rc = QmfAddFieldNum(rec, CXE_FLD_131_STATUS, 4, 0, bits, 4);
  if (rc == 0) {
    const size_t text_len = text ? std::min(std::strlen(text), STATUS_TEXT_MAX) : 0;
    // A 10-byte text needs 23 bytes and still gets the 45-byte minimum; a 40-byte text gets 12 +
    // 40 + 1 = 53.
    const size_t bytes = std::max(STATUS_BLOCK_BYTES, STATUS_TEXT_AT + text_len + 1);
    auto* block = static_cast<unsigned char*>(_QmmmAlloc(bytes));
    if (!block) return CXE_OUT_OF_MEMORY;
    // The zero fill supplies the text handle at bytes 8 to 11, the closing NUL and the padding,
    // none of which is written later.
    std::memset(block, 0, bytes);
    std::memcpy(block, &time, 4);
    std::memcpy(block + 4, &bits, 4);
    if (text_len) std::memcpy(block + STATUS_TEXT_AT, text, text_len);
    rc = QmfAddFieldBlock(rec, CXE_FLD_STATUS_BLOCK, static_cast<uint16_t>(bytes), 1, 0, block);
    // A block that was not added does not belong to the record, so it has to be freed here.
    if (rc) _QmmmFree(block);
  }
  if (rc == 0) rc = QmfAddFieldNum(rec, CXE_FLD_103_FLAGS, 7, 0, 0, 4);
  return rc;
}

// The sender's destination and user packets of the body.
void add_sender_packets(CxeCtx* ctx, const CxeMsgIdentity* id, CxeAddr* addr, QmfField** rec, QmRc* rc) {
  // These pointers belong to the identity, while addr is released by CxeAddrFree in
  // GenerateStatus, so addr gets copies of its own.
  const uint16_t* route = text16(id, id->routeOffset);
  const uint16_t* po = text16(id, id->postOfficeOffset);
  const uint16_t* domain = text16(id, id->domainOffset);
  addr->foreignParts = dup_list(route);
  addr->postOffice = dup16(po);
  addr->domain = dup16(domain);
  addr->userId = dup16(domain);
  // Route and post office may be absent, so a null copy counts as a failure only when there was a
  // source. The domain must exist: GenerateStatus stops with CXE_NO_MORE before this call when it
  // does not.
  if ((route && !addr->foreignParts) || (po && !addr->postOffice) || !addr->domain || !addr->userId) {
    *rc = CXE_OUT_OF_MEMORY;
    // Copies already made stay in addr and go with it in the caller's cleanup.
    return;
  }
  addr->deliver = 0;
  addr->recipType = 0;
  // CxeAddRecipient gets no record argument and works on the context's message, so the status
  // record takes that place for the call. *rec is read back afterwards because the head of the
  // record may have changed.
  QmfField* saved = ctx->msg.message;
  ctx->msg.message = *rec;
  // A status goes out whether or not its body got the sender's packets.
  (void)CxeAddRecipient(ctx, nullptr, addr, nullptr);
  *rec = ctx->msg.message;
  // Without this the context would go on pointing at the status record, which GenerateStatus
  // frees.
  ctx->msg.message = saved;
  (void)CxeEndRecipient(rec, 0, addr, nullptr);
}

// Sets the attributes, origin and destination, then adds the original sender as the only
// recipient. It returns at the first failure and leaves msg to the caller, which closes it unsent.
QmRc address_message(CxeCtx* ctx, MtMsg msg, const CxeMsgIdentity* id, uint16_t dest) {
  const CxeConfigState& c = ctx->state->config;
  MtAttributes attr{};
  attr.a = 7;
  attr.b = 5;
  if (QmRc rc = mt_MsgSetAttributes(msg, &attr)) return rc;
  MtOriginInfo o{};
  o.flags = ORIGIN_FLAGS;
  o.text = MailServerName;
  o.po = c.gatewayPo;
  o.domain = c.gatewayDomain;
  o.number109 = id->number109;
  o.number106 = id->number106;
  o.word72 = dest;
  uint16_t* msg_id = nullptr;
  if (const char* native = static_cast<const char*>(cxe_identity_text(id, id->msgIdOffset))) {
    msg_id = native_to_ws6_dup(native);
    if (!msg_id) return CXE_OUT_OF_MEMORY;
    o.msg_id = msg_id;
  } else {
    o.flags &= ~MT_ORIGIN_MSGID;  // an identity without a message id leaves the slot empty
  }
  QmRc rc = mt_MsgSetOriginInfo(msg, &o);
  // Freed before rc is looked at, so both outcomes release the converted id.
  _QmmmFree(msg_id);
  if (rc) return rc;
  MtDestInfo d{nullptr, 3, MailServerName, 100};
  if ((rc = mt_MsgSetDestInfo(msg, &d))) return rc;
  const uint16_t* route = text16(id, id->routeOffset);
  const uint16_t* po = text16(id, id->postOfficeOffset);
  QmfField* r = nullptr;
  if (route) rc = add_list_field(&r, 3002, route);
  if (rc == 0 && po) rc = add_ws6_field(&r, 3003, 7, po);
  if (rc == 0) rc = add_ws6_field(&r, 3004, 7, text16(id, id->domainOffset));
  if (rc == 0) rc = QmfAddFieldNum(&r, 3001, 7, 0, 1, 2);
  if (rc == 0) rc = mt_MsgAddRecipientQMF(msg, r);
  // The recipient record is released whether or not the fields or the message call succeeded.
  mt_FreeRecipientQMF(r);
  return rc;
}

// The identity of the current message (with its sender from the envelope).
QmRc identity_of_current(CxeCtx* ctx, CxeMsgIdentity** id_r) {
  *id_r = nullptr;
  const QmfField* m = ctx->msg.message;
  const QmfField* e = ctx->msg.envelope;
  const QmfField* f111 = QmfLocateField(CXE_FLD_111_MSGID, m);
  const QmfField* f107 = QmfLocateField(CXE_FLD_107_DOMAIN, e);
  // The message id and the sender's domain are required; post office and route are optional. A
  // field that is present but has no value pointer is answered as out of memory below.
  if (!f111 || !f107) return CXE_ARGUMENT_ERROR;
  const QmfField* f110 = QmfLocateField(CXE_FLD_110_PO, e);
  const QmfField* f104 = QmfLocateField(CXE_FLD_104_FOREIGN, e);
  if (!f111->value.p || !f107->value.p || (f110 && !f110->value.p) || (f104 && !f104->value.p))
    return CXE_OUT_OF_MEMORY;
  const auto* domain = static_cast<const uint16_t*>(f107->value.p);
  const auto* po = f110 ? static_cast<const uint16_t*>(f110->value.p) : nullptr;
  const auto* route = f104 ? static_cast<const uint16_t*>(f104->value.p) : nullptr;
  const auto* msg_id = static_cast<const char*>(f111->value.p);
  const size_t dl = static_cast<size_t>(ws6_len(domain)) * 2 + 2;
  const size_t pl = po ? static_cast<size_t>(ws6_len(po)) * 2 + 2 : 0;
  const size_t rl = route ? static_cast<size_t>(ws6_list_len(route)) * 2 + 2 : 0;
  const size_t ml = std::strlen(msg_id) + 1;
  // The sizes include terminators. A 3-character domain, a 2-character post office, no route and
  // an 8-character message id give 8 + 6 + 0 + 9 = 23 bytes.
  const size_t area = dl + pl + rl + ml;
  if (area > IDENTITY_AREA_MAX) return CXE_OUT_OF_MEMORY;
  // The structure and its texts share one block, so CxeStatReturn releases everything with a
  // single free.
  auto* id = static_cast<CxeMsgIdentity*>(_QmmmAlloc(sizeof(CxeMsgIdentity) + area));
  if (!id) return CXE_OUT_OF_MEMORY;
  std::memset(id, 0, sizeof(CxeMsgIdentity) + area);
  unsigned char* base = cxe_identity_area(id);
  size_t at = 0;
  // Appends one part and records where it starts. An absent part gets CXE_IDENTITY_NONE and takes
  // no space.
  auto put = [&](uint16_t* offset, const void* bytes, size_t n) {
    if (!bytes) {
      *offset = CXE_IDENTITY_NONE;
      return;
    }
    *offset = static_cast<uint16_t>(at);
    std::memcpy(base + at, bytes, n);
    at += n;
  };
  // The 16-bit texts go first because their sizes are even, which keeps their offsets even; the
  // byte text of the message id may have an odd size and goes last. In the example above the
  // offsets are 0, 8, none and 14.
  put(&id->domainOffset, domain, dl);
  put(&id->postOfficeOffset, po, pl);
  put(&id->routeOffset, route, rl);
  put(&id->msgIdOffset, msg_id, ml);
  // The recipient's user id is not part of this identity; it travels separately through the
  // user_id argument.
  id->userIdOffset = CXE_IDENTITY_NONE;
  const QmfField* f106 = QmfLocateField(CXE_FLD_106, m);
  const QmfField* f109 = QmfLocateField(CXE_FLD_109, m);
  const QmfField* f32 = QmfLocateField(32, m);
  const QmfField* f115 = QmfLocateField(CXE_FLD_115_STATUS_LEVEL, m);
  id->number106 = f106 ? static_cast<uint16_t>(f106->value.u) : 0;
  id->number109 = f109 ? static_cast<uint16_t>(f109->value.u) : 0;
  id->ruleFlags = f32 ? static_cast<uint8_t>(f32->value.u) : 0;
  id->ruleFlagsPresent = f32 ? 1 : 0;
  id->statusRequest = f115 ? static_cast<uint8_t>(f115->value.u) : 0;
  *id_r = id;
  return 0;
}

}  // namespace

// Writes the record as the body of msg through a session opened for this one call. The steps are
// chained on rc, and the cleanup copes with a chain that stopped halfway by testing session and
// env.
QmRc stat_encode_body(CxeCtx* ctx, MtMsg msg, QmfField** rec, unsigned flags, const void* kind_block) {
  char work[QMIO_PATH_MAX];
  if (CxeGetWorkDir(ctx, work) != 0) return CXE_OUT_OF_MEMORY;
  QmcomEnv* env = nullptr;
  QmcomSession* session = nullptr;
  QmcomMessage* encoded = nullptr;
  QmRc rc = QmcomInit(6, &env);
  if (rc == 0) rc = QmcomOpen(env, 0, &session);
  if (rc == 0) rc = QmcomConfigureMessage(&encoded, QMCOM_CONFIG_MESSAGE, msg);
  if (rc == 0) rc = QmcomBegin(session);
  if (rc == 0) {
    const uint32_t auth = ctx->state->config.domainAuth;
    rc = QmeTransWriteTransEcl(0, encoded, flags, rec, kind_block, work, &auth);
  }
  // Released whatever the write answered.
  (void)QmcomConfigureMessage(&encoded, QMCOM_CONFIG_MESSAGE, nullptr);  // only frees
  if (session) {
    (void)QmcomAbort(session);  // nothing is pending
    (void)QmcomClose(session);  // only frees
  }
  if (env) (void)QmcomExit(env);  // only frees
  return rc;
}

QmRc add_list_field(QmfField** record, uint16_t id, const uint16_t* list) {
  const size_t bytes = static_cast<size_t>(ws6_list_len(list)) * 2 + 2;
  // Tested before the cast below, which would otherwise store a shortened length for a long list.
  if (bytes > 0xFFFF) return CXE_OUT_OF_MEMORY;
  uint16_t* copy = dup_list(list);
  if (!copy) return CXE_OUT_OF_MEMORY;
  QmRc rc = QmfAddFieldBlock(record, id, static_cast<uint16_t>(bytes), 7, 0, copy);
  // The record takes the copy over only on success.
  if (rc) _QmmmFree(copy);
  return rc;
}

QmRc GenerateStatus(CxeCtx* ctx, const CxeMsgIdentity* id, uint16_t dest, uint16_t user, uint16_t** user_id,
                    uint32_t bits, const char* text, uint32_t time, uint32_t extra) {
  StatTrace trace(ctx, "GenerateStatus");
  CxeAddr addr;
  // Done before the first step that can fail, because CxeAddrFree runs on every path.
  CxeAddrInit(&addr);
  MtMsg msg = nullptr;
  QmfField* rec = nullptr;
  QmRc rc = CxeGetTransportSession(ctx);
  if (rc == 0) rc = mt_MsgCreate(static_cast<MtSession*>(ctx->transportSession), &msg, 0, 0, 0, 0);
  // Must come before build_record, which reads the identity without a test of its own.
  if (rc == 0 && !id) rc = CXE_OUT_OF_MEMORY;
  if (rc == 0) rc = build_record(ctx, id, dest, user, user_id, bits, text, time, extra, &rec);
  // The record is already built here, so the user id may have been taken over even though
  // CXE_NO_MORE is returned and nothing is sent.
  if (rc == 0 && id->domainOffset == CXE_IDENTITY_NONE) rc = CXE_NO_MORE;
  if (rc == 0) add_sender_packets(ctx, id, &addr, &rec, &rc);
  if (rc == 0) {
    unsigned char kind_block[ITEM_KIND_BLOCK_BYTES] = {};
    // A user number of 0 means the status concerns the whole destination, which selects the plain
    // kind.
    const uint16_t kind = user ? ITEM_KIND_USER_STATUS : ITEM_KIND_STATUS;
    std::memcpy(kind_block, &kind, 2);
    rc = stat_encode_body(ctx, msg, &rec, WRITE_FLAGS, kind_block);
  }
  if (rc == 0) rc = address_message(ctx, msg, id, dest);
  CxeAddrFree(&addr);
  if (msg) {
    // Only a message that passed every step is sent.
    if (rc == 0) {
      rc = mt_MsgSendId(&msg, 0);
    } else {
      (void)mt_MsgClose(msg);  // never sent: nothing of it stays
    }
  }
  QmfFreeField(rec, 0x200);
  stat_log_memory(ctx, rc);
  return trace(rc);
}

QmRc CxeStatReturn(CxeCtx* ctx, uint16_t dest, uint16_t user, uint16_t** user_id, uint32_t bits, const char* text,
                   uint32_t extra) {
  StatTrace trace(ctx, "CxeStatReturn");
  if (!ctx->msg.message || !ctx->msg.envelope) return trace(CXE_ARGUMENT_ERROR);
  // A message without field 115 is not filtered: all requested bits go out.
  if (const QmfField* f115 = QmfLocateField(CXE_FLD_115_STATUS_LEVEL, ctx->msg.message)) {
    uint32_t allowed = ALWAYS_ALLOWED;
    for (const FlagBits& fb : REQUEST_FLAGS)
      if (f115->value.u & fb.flags) allowed |= fb.bits;
    bits &= allowed;
    // With flags 0x08 the allowed bits are 0x0A816008, so a status of 0x400080 is left with
    // nothing and ends here as a success. The user id then stays with the caller.
    if (bits == 0) return trace(0);
  }
  const uint32_t now = QmdateGetGMT(static_cast<QmdateZone>(ctx->state->config.timeZone));
  CxeMsgIdentity* id = nullptr;
  if (QmRc rc = identity_of_current(ctx, &id)) {
    stat_log_memory(ctx, rc);
    return trace(rc);
  }
  QmRc rc = GenerateStatus(ctx, id, dest, user, user_id, bits, text, now, extra);
  _QmmmFree(id);
  return trace(rc == CXE_NO_MORE ? QmRc{0} : rc);
}

QmRc CxeStatCreateQmoAddAddr(CxeCtx* ctx, CxeStatWriter* writer, const void* address, uint16_t length,
                             uint32_t status_bits, uint32_t time, const char* text, CxeStatAddrCompare compare) {
  // A missing writer counts as nothing to do, since CxeStatCreateQmoBeg leaves it null when
  // correlation is unavailable.
  if (!writer || !stat_corr_available(ctx)) return 0;
  StatTrace trace(ctx, "CxeStatCreateQmoAddAddr");
  if (!writer->identity) {
    stat_log_memory(ctx, CXE_OUT_OF_MEMORY);
    return trace(CXE_OUT_OF_MEMORY);
  }
  GedPool* pool = nullptr;
  TmbRops* rops = nullptr;
  GedNode* cur = nullptr;
  uint16_t dest = 0, user = 0, len = 0;
  uint16_t* stored_id = nullptr;
  unsigned char* stored = nullptr;
  QmRc rc = CxeCorrGetFirstAddr(ctx, writer->identity->corrRecord, &pool, &rops, &cur, &dest, &user, &stored_id,
                                &stored, &len);
  while (rc == 0) {
    // A recipient stored without an address matches no failed address.
    bool hit = false;
    if (stored) {
      // Only an answer of exactly 1 is a match; other non-zero answers are not. Without a compare
      // function the lengths must be equal too, and two empty addresses match.
      hit = compare ? compare(stored, len, address, length) == 1
                    : len == length && (len == 0 || std::memcmp(stored, address, len) == 0);
    }
    // One message goes out for each matching recipient, and the walk continues after a match, so
    // an address stored several times gives several statuses.
    if (hit) rc = GenerateStatus(ctx, writer->identity, dest, user, &stored_id, status_bits, text, time, 0);
    _QmmmFree(stored_id);
    _QmmmFree(stored);
    // Both variables are reset so that the next round cannot free a block of this one again.
    stored_id = nullptr;
    stored = nullptr;
    // The first failure ends the walk, and later recipients get no status.
    if (rc) break;
    rc = CxeCorrGetNextAddr(ctx, &rops, &cur, &dest, &user, &stored_id, &stored, &len);
  }
  TmbRopsFree(&rops);
  GedPoolFree(&pool);
  // CXE_NO_MORE is the normal end of the walk, so the result is 0 even when no address matched.
  return trace(rc == CXE_NO_MORE ? QmRc{0} : rc);
}
