// Finding correlated messages again: the message record of the current
// message, the next record number, a foreign-id record's texts, and the
// identity of the host message behind an Internet message id.
#include <cstring>

#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "hostmsg/correlation_private.h"
#include "hostmsg/msgfile.h"

namespace {

// Largest text area of an identity: its offsets are 16-bit.
constexpr size_t IDENTITY_AREA_MAX = 0xFFFE;

// Reads one record by number into the request's answers: 0 with the record,
// CXE_NOT_FOUND (entry 199), or the read's failure (entry 196).
QmRc read_by_number(CxeCtx* ctx, TmbRops* rops, uint32_t recno, GedNode** record_r) {
  *record_r = nullptr;
  // The request may still hold the key and answer of an earlier search, as it does in
  // CxeCorrQmoFromFgId, so it is cleared before the record-number mode, the number and a count of
  // one are set. Nodes taken from the earlier answer must not be used after this call.
  if (TmbRopsReset(&rops, 0) || TmbRopsSet(rops, TMB_ROPS_MODE, TMB_MODE_RECNO) ||
      TmbRopsSet(rops, TMB_ROPS_RECNO, recno) || TmbRopsSet(rops, TMB_ROPS_COUNT, 1))
    return CXE_OUT_OF_MEMORY;
  QmRc rc = TmbRecRead(corr_db(ctx), 0, CXE_CORR_CONTAINER, rops);
  // A search that merely finds nothing passes corr_is_answer and is told apart below by its hit
  // count. What stops here is a real read failure, returned with its own code.
  if (!corr_is_answer(rc)) {
    corr_log(ctx, 2, STR_CORR_READ_FAILED, rc);
    return rc;
  }
  if (TmbRopsHits(rops) == 0 || !TmbRopsAnswer(rops)) {
    corr_log(ctx, 0, STR_CORR_NO_RECORD);
    return CXE_NOT_FOUND;
  }
  *record_r = TmbRopsAnswer(rops);
  return 0;
}

// The length in bytes of a text node (without its terminator), or a failure.
QmRc text_bytes(const GedNode* n, bool wide, size_t* bytes_r) {
  size_t len = 0;
  // Called without a buffer, the getters report the length alone. Any failure of theirs goes on as
  // CXE_OUT_OF_MEMORY, the code this file also gives for a field of the wrong kind.
  QmRc rc = wide ? GedGetWDSTR(n, nullptr, 0, &len) : GedGetNATIVE(n, nullptr, 0, &len);
  *bytes_r = len;
  return rc ? CXE_OUT_OF_MEMORY : 0;
}

// Builds the identity from a message record into a new block.
QmRc build_identity(const GedNode* msg, uint32_t fgn_recno, CxeMsgIdentity** identity_r) {
  // One row for each text of the identity, in the order they lie in the area behind the structure.
  // The first pass finds the nodes and measures them, the second writes them. Both use the same
  // `bytes`, which keeps the offsets in step with the space allocated.
  struct Text {
    uint16_t tag;
    uint16_t CxeMsgIdentity::*offset;
    int form;  // 0 host 16-bit text, 1 element list (bytes), 2 native text
    const GedNode* node = nullptr;
    size_t bytes = 0;  // room in the area, terminators included
  };
  Text texts[] = {{CXE_CORR_F_DOMAIN, &CxeMsgIdentity::domainOffset, 0},
                  {CXE_CORR_F_PO, &CxeMsgIdentity::postOfficeOffset, 0},
                  {CXE_CORR_F_USER, &CxeMsgIdentity::userIdOffset, 0},
                  {CXE_CORR_F_ROUTE, &CxeMsgIdentity::routeOffset, 1},
                  {CXE_CORR_F_MSGID, &CxeMsgIdentity::msgIdOffset, 2}};
  size_t area = 0;
  for (Text& t : texts) {
    t.node = GedFindChild(msg, t.tag);
    if (!t.node) continue;
    size_t len = 0;
    if (t.form == 1) {
      // A list of 7 stored bytes counts as 6 whole ones plus 4, so 10 bytes: six are copied later
      // and four stay zero as the closing element. A value that is not bytes ends the build before
      // anything is allocated.
      if (GedValKind(t.node) != GED_BYTES) return CXE_OUT_OF_MEMORY;
      // Whole units, and a closing empty element even if the stored list
      // lost its own.
      len = (GedValLen(t.node) & ~size_t{1}) + 4;
    } else {
      if (QmRc rc = text_bytes(t.node, t.form == 0, &len)) return rc;
      // Room for the terminator in the text's own unit: three 16-bit characters measure 6 bytes
      // and take 8, while three native bytes take 4.
      len += t.form == 0 ? 2 : 1;
    }
    // Starts the text at an even offset, so that 16-bit units stay aligned even after a text of
    // odd size: 5 becomes 6, 6 stays 6. The writing pass must round in the same way, or it would
    // run past the measured area.
    area = (area + 1) & ~size_t{1};
    t.bytes = len;
    area += len;
  }
  // Checked before the allocation, since the offsets are narrowed to uint16_t below and a larger
  // area would make them wrap.
  if (area > IDENTITY_AREA_MAX) return CXE_OUT_OF_MEMORY;
  const size_t total = sizeof(CxeMsgIdentity) + area;
  auto* id = static_cast<CxeMsgIdentity*>(_QmmmAlloc(total));
  if (!id) return CXE_OUT_OF_MEMORY;
  // The zero fill is needed for more than tidiness: the closing element of the route list and the
  // padding between texts are not written by anything else.
  std::memset(id, 0, total);
  unsigned char* base = cxe_identity_area(id);
  size_t at = 0;
  for (const Text& t : texts) {
    if (!t.node) {
      // Marks a text the record lacks. A text that is present but empty gets a real offset
      // instead, leading to its terminator, so readers can tell the two apart.
      id->*t.offset = CXE_IDENTITY_NONE;
      continue;
    }
    at = (at + 1) & ~size_t{1};
    id->*t.offset = static_cast<uint16_t>(at);
    size_t got = 0;
    QmRc rc = 0;
    if (t.form == 0) {
      rc = GedGetWDSTR(t.node, reinterpret_cast<uint16_t*>(base + at), t.bytes, &got);
    } else if (t.form == 2) {
      rc = GedGetNATIVE(t.node, reinterpret_cast<char*>(base + at), t.bytes, &got);
    } else {
      std::memcpy(base + at, GedValPtr(t.node), GedValLen(t.node) & ~size_t{1});
    }
    if (rc) {
      // The block has not been handed out yet, so it has to be freed here. *identity_r is assigned
      // at the very end and keeps the caller's value on failure.
      _QmmmFree(id);
      return CXE_OUT_OF_MEMORY;
    }
    at += t.bytes;
  }
  // A missing number reads as 0, and the casts below keep the low 16 or 8 bits.
  auto num = [&](uint16_t tag) -> uint32_t {
    const GedNode* n = GedFindChild(msg, tag);
    return n ? GedGetWUDWORD(n) : 0;
  };
  id->number106 = static_cast<uint16_t>(num(CXE_CORR_F_106));
  id->number109 = static_cast<uint16_t>(num(CXE_CORR_F_109));
  id->statusRequest = static_cast<uint8_t>(num(CXE_CORR_F_STATUS_REQ));
  id->ruleFlags = static_cast<uint8_t>(num(CXE_CORR_F_RULE_FLAGS));
  // Because a missing field also gives 0, this flag is what separates absent rule flags from flags
  // stored as 0.
  id->ruleFlagsPresent = GedFindChild(msg, CXE_CORR_F_RULE_FLAGS) ? 1 : 0;
  id->corrRecord = fgn_recno;
  *identity_r = id;
  return 0;
}

}  // namespace

QmRc corr_ref_list(TmbRops* rops, uint16_t occurrence, uint32_t** numbers_r) {
  *numbers_r = nullptr;
  uint16_t seen = 0;
  for (GedNode* n = TmbRopsAnswer(rops); n; n = GedSib(n)) {
    // `seen` counts reference lists alone, because the tag test comes first and skips the
    // increment for other nodes. For occurrence 2 the first list raises it to 1 and is passed
    // over, and the second matches.
    if (GedTag(n) != TMB_REFLIST_TAG || ++seen != occurrence) continue;
    // Callers copy the first number without checking a length, so a list too short for one number
    // is refused here. The pointer handed back leads into the request's answer and lasts no longer
    // than that answer.
    if (GedValKind(n) != GED_BYTES || GedValLen(n) < sizeof(uint32_t)) return CXE_OUT_OF_MEMORY;
    *numbers_r = static_cast<uint32_t*>(const_cast<void*>(GedValPtr(n)));
    return 0;
  }
  return CXE_NOT_FOUND;
}

// Returns a pointer into the record itself, not a copy, so it must be used or copied before the
// request is reset or freed. A value longer than the 16-bit length can express is reported cut:
// 70000 bytes give 65535.
const unsigned char* corr_field_bytes(const GedNode* record, uint16_t tag, uint16_t* length_r) {
  *length_r = 0;
  const GedNode* n = GedFindChild(record, tag);
  if (!n || GedValKind(n) != GED_BYTES) return nullptr;
  *length_r = static_cast<uint16_t>(GedValLen(n) > 0xFFFF ? 0xFFFF : GedValLen(n));
  return static_cast<const unsigned char*>(GedValPtr(n));
}

QmRc corr_copy_bytes(const unsigned char* bytes, uint16_t length, unsigned char** copy_r) {
  *copy_r = nullptr;
  if (!bytes || length == 0) return 0;
  // The copy belongs to the caller and outlives the request the bytes came from. Five bytes take a
  // block of six, and the extra zero is not part of the length the callers report.
  auto* c = static_cast<unsigned char*>(_QmmmAlloc(static_cast<size_t>(length) + 1));
  if (!c) return CXE_OUT_OF_MEMORY;
  std::memcpy(c, bytes, length);
  c[length] = 0;
  *copy_r = c;
  return 0;
}

// Searches by the two numbers, the message id and the direction together, so the same id going the
// other way does not match. The caller provides an initialised request. The answer remains in it
// afterwards, which is why a caller that searches again resets it first.
QmRc corr_find_message(CxeCtx* ctx, const char* direction, TmbRops* rops, uint32_t* recno_r, bool quiet) {
  *recno_r = 0;
  const QmfField* record = ctx->msg.message;
  if (!record) return CXE_OUT_OF_MEMORY;
  const QmfField* f109 = QmfLocateField(CXE_FLD_109, record);
  const QmfField* f106 = QmfLocateField(CXE_FLD_106, record);
  const QmfField* f111 = QmfLocateField(CXE_FLD_111_MSGID, record);
  // Without all three fields no key can be built, which counts as an ordinary miss and is not
  // logged. A message id of the wrong kind or without a pointer is an error instead, as the next
  // test shows.
  if (!f109 || !f106 || !f111) return CXE_NOT_FOUND;
  if ((f111->vkind != QMF_BLOCK && f111->vkind != QMF_REF) || !f111->value.p) return CXE_OUT_OF_MEMORY;
  CorrPool pool;
  if (QmRc rc = pool.init(512)) return rc;
  GedNode* key = GedNodeCreate(pool.pool, 0);
  if (!key) return CXE_OUT_OF_MEMORY;
  if (QmRc rc = corr_add_num(pool.pool, key, CXE_CORR_F_109, f109->value.u)) return rc;
  if (QmRc rc = corr_add_num(pool.pool, key, CXE_CORR_F_106, f106->value.u)) return rc;
  if (QmRc rc = corr_add_field(pool.pool, key, CXE_CORR_F_MSGID, f111->value.p, 0)) return rc;
  if (QmRc rc = corr_add_field(pool.pool, key, CXE_CORR_F_DIRECTION, direction,
                               static_cast<uint32_t>(std::strlen(direction))))
    return rc;
  if (TmbRopsSet(rops, TMB_ROPS_KEY, GedChild(key)) || TmbRopsSet(rops, TMB_ROPS_MODE, TMB_MODE_KEY))
    return CXE_OUT_OF_MEMORY;
  QmRc rc = TmbIxRefList(corr_db(ctx), 0, CXE_CORR_IX_MESSAGE, rops);
  if (!corr_is_answer(rc)) {
    corr_log(ctx, 2, STR_CORR_READ_FAILED, rc);
    return rc;
  }
  if (TmbRopsHits(rops) == 0) {
    if (!quiet) corr_log(ctx, 0, STR_CORR_NO_MSG_RECORD);
    return CXE_NOT_FOUND;
  }
  uint32_t* numbers = nullptr;
  if (QmRc r = corr_ref_list(rops, 1, &numbers)) return r;
  std::memcpy(recno_r, numbers, sizeof *recno_r);
  // Zero ends a list of numbers, so a first number of zero means an empty list and is reported as
  // a miss.
  return *recno_r ? 0 : CXE_NOT_FOUND;
}

QmRc CxeCorrQmoDrnFromQmMsg(CxeCtx* ctx, const char* direction, uint32_t* recno_r, uint32_t* reserved_r) {
  // Cleared ahead of the guard, so the outputs hold 0 even when correlation is off and the call
  // returns early.
  if (recno_r) *recno_r = 0;
  if (reserved_r) *reserved_r = 0;
  if (!corr_guard(ctx)) return CXE_NOT_FOUND;
  CorrTrace trace(ctx, "CxeCorrQmoDrnFromQmMsg");
  if (!recno_r || !direction) return trace(CXE_ARGUMENT_ERROR);
  CorrRops rops;
  if (QmRc rc = rops.init(512)) return trace(rc);
  QmRc rc = corr_find_message(ctx, direction, rops.rops, recno_r);
  // The second number is optional and costs an add and a delete in the store, so it is fetched
  // just when asked for and after the message was found.
  if (rc == 0 && reserved_r) rc = CxeCorrGetHighDrn(ctx, reserved_r);
  corr_log_memory(ctx, rc);
  return trace(rc);
}

QmRc CxeCorrFgnDrnFromQmMsg(CxeCtx* ctx, const char* direction, uint32_t* recno_r) {
  if (recno_r) *recno_r = 0;
  if (!corr_guard(ctx)) return CXE_NOT_FOUND;
  CorrTrace trace(ctx, "CxeCorrFgnDrnFromQmMsg");
  if (!recno_r || !direction) return trace(CXE_ARGUMENT_ERROR);
  CorrRops rops;
  CorrPool pool;
  if (QmRc rc = rops.init(512)) return trace(rc);
  if (QmRc rc = pool.init(256)) return trace(rc);
  uint32_t msg = 0;
  // Two searches share one request: the first gives the message's record number, which then
  // becomes the key of the second, over foreign-id records pointing to that message. The reset
  // between them drops the first key and answer.
  QmRc rc = corr_find_message(ctx, direction, rops.rops, &msg);
  GedNode* key = rc ? nullptr : GedNodeCreate(pool.pool, 0);
  if (rc == 0 && !key) rc = CXE_OUT_OF_MEMORY;
  if (rc == 0) rc = corr_add_num(pool.pool, key, CXE_CORR_F_MSGPTR, msg);
  if (rc == 0 && (TmbRopsReset(&rops.rops, 0) || TmbRopsSet(rops.rops, TMB_ROPS_KEY, GedChild(key))))
    rc = CXE_OUT_OF_MEMORY;
  if (rc == 0) {
    rc = TmbIxRefList(corr_db(ctx), 0, CXE_CORR_IX_FGN_OF_MSG, rops.rops);
    if (!corr_is_answer(rc)) {
      corr_log(ctx, 2, STR_CORR_READ_FAILED, rc);
    } else if (TmbRopsHits(rops.rops) == 0) {
      corr_log(ctx, 0, STR_CORR_NO_RECORD);
      rc = CXE_NOT_FOUND;
    } else {
      uint32_t* numbers = nullptr;
      rc = corr_ref_list(rops.rops, 1, &numbers);
      // Takes the first number of the first list; further foreign ids of the same message are
      // reached through the CxeCorrGetFgn calls.
      if (rc == 0) std::memcpy(recno_r, numbers, sizeof *recno_r);
    }
  }
  // Logs nothing unless memory ran out. Failed reads and misses were already logged where they
  // happened, so they do not appear twice.
  corr_log_memory(ctx, rc);
  return trace(rc);
}

QmRc CxeCorrGetHighDrn(CxeCtx* ctx, uint32_t* number_r) {
  if (number_r) *number_r = 0;
  if (!corr_guard(ctx)) return CXE_NOT_FOUND;
  CorrTrace trace(ctx, "CxeCorrGetHighDrn");
  if (!number_r) return trace(CXE_ARGUMENT_ERROR);
  CorrPool pool;
  if (QmRc rc = pool.init(256)) return trace(rc);
  // The next number is learned by trying: a small message record with just a direction is added,
  // the store assigns its number, and the record is deleted again. The call therefore writes to
  // the store, although its result is merely a number.
  GedNode* probe = GedNodeCreate(pool.pool, CXE_CORR_REC_MESSAGE);
  if (!probe) return trace(CXE_OUT_OF_MEMORY);
  if (QmRc rc = corr_add_field(pool.pool, probe, CXE_CORR_F_DIRECTION, CXE_CORR_OUT, 3)) return trace(rc);
  uint32_t recno = 0;
  QmRc rc = TmbRecordAdd(corr_db(ctx), 0, CXE_CORR_CONTAINER, &recno, probe, 0);
  if (rc == 0) rc = TmbRecordDelete(corr_db(ctx), 0, CXE_CORR_CONTAINER, recno, 0);
  // The number is handed out after both steps succeed; otherwise the caller keeps the 0 set at the
  // start. Nothing here reserves it for a later add.
  if (rc) {
    corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, rc);
    return trace(rc);
  }
  *number_r = recno;
  return trace(0);
}

QmRc CxeCorrInfoFromInfo(CxeCtx* ctx, uint32_t recno, unsigned char** text1, uint16_t* len1, unsigned char** text2,
                         uint16_t* len2, unsigned char** text3, uint16_t* len3) {
  unsigned char** texts[] = {text1, text2, text3};
  uint16_t* lens[] = {len1, len2, len3};
  for (int i = 0; i < 3; ++i) {
    if (texts[i]) *texts[i] = nullptr;
    if (lens[i]) *lens[i] = 0;
  }
  if (!corr_guard(ctx)) return CXE_NOT_FOUND;
  CorrTrace trace(ctx, "CxeCorrInfoFromInfo");
  CorrRops rops;
  if (QmRc rc = rops.init(512)) return trace(rc);
  GedNode* rec = nullptr;
  if (QmRc rc = read_by_number(ctx, rops.rops, recno, &rec)) return trace(rc);
  const uint16_t tags[] = {CXE_CORR_F_FGNID, CXE_CORR_F_TEXT2, CXE_CORR_F_TEXT3};
  for (int i = 0; i < 3; ++i) {
    // A null text pointer means the caller does not want that text, and its length then stays 0. A
    // wanted text the record lacks gives null and 0 and is no failure.
    if (!texts[i]) continue;
    uint16_t len = 0;
    const unsigned char* bytes = corr_field_bytes(rec, tags[i], &len);
    if (QmRc rc = corr_copy_bytes(bytes, len, texts[i])) {
      // Either all wanted texts are delivered or none: copies made in earlier rounds are freed and
      // their pointers cleared, so the caller has nothing to release after a failure.
      for (int j = 0; j < i; ++j)
        if (texts[j]) {
          _QmmmFree(*texts[j]);
          *texts[j] = nullptr;
        }
      corr_log_memory(ctx, rc);
      return trace(rc);
    }
    if (lens[i]) *lens[i] = *texts[i] ? len : 0;
  }
  return trace(0);
}

// Goes from the foreign id and direction to one foreign-id record, from its message pointer to the
// message record, and from there to a newly allocated identity that the caller owns.
QmRc CxeCorrQmoFromFgId(CxeCtx* ctx, const char* direction, const void* id, uint16_t length,
                        CxeMsgIdentity** identity_r) {
  if (identity_r) *identity_r = nullptr;
  if (!corr_guard(ctx)) return CXE_NOT_FOUND;
  CorrTrace trace(ctx, "CxeCorrQmoFromFgId");
  if (!identity_r || !direction) return trace(CXE_ARGUMENT_ERROR);
  // An empty id is stored without field 13 and so never names one message.
  if (!id || length == 0) return trace(CXE_NOT_FOUND);
  CorrPool pool;
  CorrRops rops;
  if (QmRc rc = pool.init(512)) return trace(rc);
  if (QmRc rc = rops.init(512)) return trace(rc);
  GedNode* key = GedNodeCreate(pool.pool, 0);
  if (!key) return trace(CXE_OUT_OF_MEMORY);
  QmRc rc = corr_add_field(pool.pool, key, CXE_CORR_F_FGNID, id, length);
  if (rc == 0)
    rc = corr_add_field(pool.pool, key, CXE_CORR_F_DIRECTION, direction,
                        static_cast<uint32_t>(std::strlen(direction)));
  if (rc == 0 && (TmbRopsSet(rops.rops, TMB_ROPS_KEY, GedChild(key)) || TmbRopsSet(rops.rops, TMB_ROPS_COUNT, 1) ||
                  TmbRopsSet(rops.rops, TMB_ROPS_MODE, TMB_MODE_KEY)))
    rc = CXE_OUT_OF_MEMORY;
  if (rc) {
    corr_log_memory(ctx, rc);
    return trace(rc);
  }
  rc = TmbIxRead(corr_db(ctx), 0, CXE_CORR_IX_FGNID, rops.rops);
  if (!corr_is_answer(rc)) {
    corr_log(ctx, 2, STR_CORR_READ_FAILED, rc);
    return trace(rc);
  }
  const GedNode* fgn = TmbRopsAnswer(rops.rops);
  if (TmbRopsHits(rops.rops) == 0 || !fgn) {
    corr_log(ctx, 0, STR_CORR_NO_FGN_RECORD);
    return trace(CXE_NOT_FOUND);
  }
  // Must be read now: read_by_number below resets the same request, and `fgn` belongs to its
  // present answer.
  const uint32_t fgn_recno = GedGetDrn(fgn);
  uint32_t msg_recno = 0;
  const GedNode* ptr = GedFindChild(fgn, CXE_CORR_F_MSGPTR);
  // A foreign-id record that exists but leads to no message gets its own result code, so callers
  // can tell broken data from an unknown id.
  if (!ptr || GedGetRecPtr(ptr, &msg_recno) || msg_recno == 0) {
    corr_log(ctx, 2, STR_CORR_NO_MSG_POINTER);
    return trace(CXE_CORRELATION_DATA_NOT_FOUND);
  }
  GedNode* msg = nullptr;
  if ((rc = read_by_number(ctx, rops.rops, msg_recno, &msg))) return trace(rc);
  if (GedTag(msg) != CXE_CORR_REC_MESSAGE) {
    // A pointer to a record of another kind is as good as none.
    corr_log(ctx, 2, STR_CORR_NO_MSG_POINTER);
    return trace(CXE_CORRELATION_DATA_NOT_FOUND);
  }
  rc = build_identity(msg, fgn_recno, identity_r);
  corr_log_memory(ctx, rc);
  return trace(rc);
}
